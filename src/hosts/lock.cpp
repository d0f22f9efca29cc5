#include "hosts/lock.hpp"

#include "base/admin_mutex.hpp"

#include <string_view>

namespace hosts {
namespace {

// Serialises every read-modify-write of the hosts file in this process.
std::timed_mutex hosts_file_mutex;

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

std::unique_lock<std::timed_mutex> wait_for_in_process_lock(const Deadline& deadline) {
    if (!deadline) {
        return std::unique_lock(hosts_file_mutex);
    }
    std::unique_lock lock(hosts_file_mutex, *deadline);
    if (!lock) {
        throw base::system_error("The hosts file lock of this process", ERROR_TIMEOUT);
    }
    return lock;
}

// Waits for the shared lock; empty when this process has none, or when `give_up` was
// set first.
OwnedMutex wait_for_shared_lock(const Deadline& deadline, HANDLE give_up, bool& given_up) {
    const HANDLE mutex = shared_lock().mutex.get();
    if (mutex == nullptr) {
        return nullptr;
    }
    // The event first: when both are signalled, giving up wins and the mutex stays free.
    const HANDLE objects[] = {give_up, mutex};
    const DWORD count = give_up != nullptr ? 2 : 1;
    const HANDLE* waited = give_up != nullptr ? objects : objects + 1;
    const DWORD mutex_index = count - 1;
    const DWORD result = WaitForMultipleObjects(count, waited, FALSE, milliseconds_left(deadline));
    if (result == WAIT_OBJECT_0 + mutex_index ||
        // Its last owner ended without releasing it. The hosts file is whole all the same:
        // it only ever changes by one rename.
        result == WAIT_ABANDONED_0 + mutex_index) {
        return OwnedMutex(mutex);
    }
    if (give_up != nullptr && result == WAIT_OBJECT_0) {
        given_up = true;
        return nullptr;
    }
    throw base::system_error(base::to_utf8(SHARED_LOCK_NAME),
                             result == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError());
}

} // namespace

HostsFileLock lock_hosts_file(const Deadline& deadline, HANDLE give_up) {
    HostsFileLock lock{.in_process = wait_for_in_process_lock(deadline)};
    lock.across_processes = wait_for_shared_lock(deadline, give_up, lock.given_up);
    return lock;
}

const std::string& shared_lock_error() {
    return shared_lock().error;
}

} // namespace hosts
