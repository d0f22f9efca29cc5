#include "hosts/lock.hpp"

#include "base/admin_mutex.hpp"

#include <string_view>

namespace hosts {
namespace {

// Serialises every read-modify-write of the hosts file in this process.
std::mutex hosts_file_mutex;

// The lock that every process of ours holds around a read-modify-write of the hosts
// file: the running program and a --cleanup started by an uninstaller.
constexpr std::wstring_view SHARED_LOCK_NAME = L"Global\\HalvaneQuindle.HostsFile";

struct SharedLock {
    base::UniqueHandle mutex; // empty when the name could not be had
    std::string error;        // why not
};

// The shared lock, made or opened at the first rewrite of this process. When someone
// else took the name first, this process goes on with its own lock only: failing
// instead would let any standard user stop every update and every --cleanup by
// squatting on the name. The hosts file stays whole either way, since each rewrite is
// one rename; only a rewrite of another copy running at the same moment can then be
// lost.
const SharedLock& shared_lock() {
    static const SharedLock lock = []() -> SharedLock {
        try {
            return SharedLock{.mutex = base::create_admin_mutex(SHARED_LOCK_NAME).handle};
        } catch (const std::exception& error) {
            return SharedLock{.error = error.what()};
        }
    }();
    return lock;
}

// Waits for the shared lock; empty when this process has none.
OwnedMutex wait_for_shared_lock() {
    const HANDLE mutex = shared_lock().mutex.get();
    if (mutex == nullptr) {
        return nullptr;
    }
    switch (WaitForSingleObject(mutex, INFINITE)) {
    case WAIT_OBJECT_0:
    // Its last owner ended without releasing it. The hosts file is whole all the same:
    // it only ever changes by one rename.
    case WAIT_ABANDONED:
        return OwnedMutex(mutex);
    default:
        throw base::system_error(base::to_utf8(SHARED_LOCK_NAME));
    }
}

} // namespace

HostsFileLock lock_hosts_file() {
    HostsFileLock lock{.in_process = std::unique_lock(hosts_file_mutex)};
    lock.across_processes = wait_for_shared_lock();
    return lock;
}

const std::string& shared_lock_error() {
    return shared_lock().error;
}

} // namespace hosts
