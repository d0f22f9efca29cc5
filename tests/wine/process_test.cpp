#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/win32.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A pipe whose read end a child gets as its standard handles. While the write end is
// held here, a child that reads its input waits for ever.
struct Pipe {
    base::UniqueHandle read;
    base::UniqueHandle write;
};

Pipe inheritable_pipe() {
    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) {
        throw base::system_error("CreatePipe");
    }
    return {.read = base::make_handle(read), .write = base::make_handle(write)};
}

DWORD exit_status(HANDLE process) {
    DWORD status = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(process, &status));
    return status;
}

const auto cmd = [] {
    return base::system_directory() / L"cmd.exe";
};

TEST(WaitOrEnd, LeavesAProcessThatEndsWithinTheLimitItsOwnStatus) {
    const Pipe pipe = inheritable_pipe();
    const base::UniqueHandle process = base::start_hidden(cmd(), L"/c exit 3", pipe.read.get());
    EXPECT_TRUE(base::wait_or_end(process.get(), 60s));
    EXPECT_EQ(exit_status(process.get()), 3u);
}

TEST(WaitOrEnd, EndsAProcessThatIsStillRunningAtTheLimit) {
    const Pipe pipe = inheritable_pipe();
    const base::UniqueHandle process =
        base::start_hidden(cmd(), L"/c set /p line=", pipe.read.get());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(base::wait_or_end(process.get(), 500ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0) << "still running";
    EXPECT_EQ(exit_status(process.get()), static_cast<DWORD>(ERROR_TIMEOUT));
}

} // namespace
