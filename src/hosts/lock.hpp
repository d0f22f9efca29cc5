#pragma once

#include "base/win32.hpp"
#include "hosts/deadline.hpp"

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
    std::unique_lock<std::timed_mutex> in_process;
    OwnedMutex across_processes; // empty when this process has no shared lock, or gave up
    bool given_up = false;       // the wait for the shared lock ended by `give_up`
};

// Waits for both locks, until the deadline when one is given: both waits count against
// it. Throws when one is not had by then, naming it. An event `give_up` that is set
// while the wait for the shared lock goes on ends it at once, without that lock.
HostsFileLock lock_hosts_file(const Deadline& deadline = std::nullopt, HANDLE give_up = nullptr);

// Why this process has no shared lock; empty when it has one.
const std::string& shared_lock_error();

} // namespace hosts
