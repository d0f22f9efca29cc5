#pragma once

#include "base/win32.hpp"

#include <memory>
#include <mutex>
#include <string>

// The locks around every read-modify-write of the hosts file: one in this process, so
// that "Close" and a running update never interleave, and the named mutex
// Global\HalvaneQuindle.HostsFile across every process of ours (the running program and
// a --cleanup started by an uninstaller).
namespace hosts {

struct MutexReleaser {
    void operator()(HANDLE mutex) const noexcept { ReleaseMutex(mutex); }
};
// A kernel mutex that this thread owns, released when the owner goes.
using OwnedMutex = std::unique_ptr<void, MutexReleaser>;

// Both locks around one read-modify-write, taken in this order; the shared one is
// released first.
struct HostsFileLock {
    std::unique_lock<std::mutex> in_process;
    OwnedMutex across_processes; // empty when this process has no shared lock
};

// Waits for both locks.
HostsFileLock lock_hosts_file();

// Why this process has no shared lock; empty when it has one.
const std::string& shared_lock_error();

} // namespace hosts
