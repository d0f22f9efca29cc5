#include "hosts/lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

// The two locks around a rewrite of the hosts file, with and without a limit, in one
// process: another thread stands in for the update worker or for another copy.

namespace {

using namespace std::chrono_literals;

const wchar_t* const SHARED_LOCK_NAME = L"Global\\HalvaneQuindle.HostsFile";

std::string lock_error(std::chrono::milliseconds limit) {
    try {
        hosts::lock_hosts_file(std::chrono::steady_clock::now() + limit);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "had the locks";
}

// Runs `hold` on a thread of its own until the test lets go.
class Holder {
  public:
    template <typename Hold> explicit Holder(Hold hold) {
        thread_ = std::thread([this, hold] {
            hold([this] {
                held_ = true;
                while (!release_) {
                    std::this_thread::sleep_for(1ms);
                }
            });
            held_ = true; // also when the hold failed, so that the test goes on to report it
        });
        while (!held_) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~Holder() {
        release_ = true;
        thread_.join();
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

  private:
    std::atomic<bool> held_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

// The first rewrite of this process makes the named mutex; both locks go again at once.
void make_shared_lock() {
    hosts::HostsFileLock first = hosts::lock_hosts_file();
    ASSERT_TRUE(first.across_processes);
}

// Another copy, for a Holder: its own handle to the named mutex, owned by a thread of
// its own.
const auto hold_as_another_copy = [](auto wait) {
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, SHARED_LOCK_NAME);
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
    wait();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
};

TEST(HostsFileLock, WithALimitGivesUpOnTheLockOfThisProcessNamingIt) {
    const Holder update([](auto wait) {
        const hosts::HostsFileLock lock = hosts::lock_hosts_file();
        wait();
    });
    EXPECT_EQ(lock_error(100ms),
              "The hosts file lock of this process: " + base::error_text(ERROR_TIMEOUT));
}

TEST(HostsFileLock, WithALimitGivesUpOnTheSharedLockNamingIt) {
    make_shared_lock();
    const Holder other_copy(hold_as_another_copy);

    EXPECT_EQ(lock_error(100ms),
              "Global\\HalvaneQuindle.HostsFile: " + base::error_text(ERROR_TIMEOUT));
}

TEST(HostsFileLock, AWaitForTheSharedLockEndsWhenToldToGiveUp) {
    make_shared_lock();
    const Holder other_copy(hold_as_another_copy);
    const base::UniqueHandle give_up =
        base::make_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(give_up);

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        SetEvent(give_up.get());
    });
    const hosts::HostsFileLock lock = hosts::lock_hosts_file(std::nullopt, give_up.get());
    closer.join();

    EXPECT_TRUE(lock.given_up);
    EXPECT_FALSE(lock.across_processes);
    EXPECT_TRUE(lock.in_process.owns_lock());
}

} // namespace
