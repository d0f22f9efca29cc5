// The installer's request to close, by the machine's event Global\HalvaneQuindle.Close:
// the copy does what Close does, says so in its log, and the event is open to SYSTEM and
// Administrators alone.

#include "e2e_support.hpp"

#include <aclapi.h>
#include <shellapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace e2e_support;

const wchar_t* const CLOSE_EVENT = L"Global\\HalvaneQuindle.Close";
const std::string ORDINARY_HOSTS = "127.0.0.1 localhost\r\n";

// The event as the installer opens it: to set it and to take the request back.
HANDLE open_close_event() {
    return OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, CLOSE_EVENT);
}

std::wstring owner_and_access(HANDLE object) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    wchar_t* text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &text, nullptr);
    std::wstring result = text != nullptr ? text : L"(none)";
    LocalFree(text);
    LocalFree(descriptor);
    return result;
}

class e2eCloseRequest : public ::testing::Test {
  protected:
    HostsFile hosts;
    StandInTray tray;
    ProgramFolder folder;
    IpconfigRecorder ipconfig;

    void SetUp() override { hosts.write(ORDINARY_HOSTS); }
    void TearDown() override { IpconfigRecorder::wait_for_runs(); }

    fs::path install() {
        const fs::path program = folder.add_program();
        folder.add_resource(L"ad_hosts.txt");
        folder.add_resource(L"cat.ico");
        return program;
    }

    // Starts the program and waits until its block is in and its flush has begun. The
    // start's flush is the first after the earlier ones that sees the block: a Close's
    // flush, which the closed copy does not wait for, may be written down later still.
    void start_until_blocked(const Process& program, std::size_t flushes_before = 0) {
        ASSERT_NE(program.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE), nullptr);
        ASSERT_TRUE(wait_until([&] {
            const std::vector<IpconfigRun> runs = ipconfig.runs();
            return std::any_of(runs.begin() + std::min(flushes_before, runs.size()), runs.end(),
                               [](const IpconfigRun& run) { return run.hosts_had_block; });
        })) << "the start's flush never began";
        ASSERT_TRUE(has_block(hosts.read())) << "the start put no block in";
    }
};

// The installer sets the event: the block goes, the icon goes, the process ends with 0
// and its log says why. Once the installer has taken the request back, the next copy
// (the new version that the installer starts) runs and blocks.
TEST_F(e2eCloseRequest, SetEventClosesAsCloseDoesAndLogsIt) {
    const fs::path program_path = install();
    Process program(program_path, L"--logon");
    start_until_blocked(program);
    const HANDLE event = open_close_event();
    ASSERT_NE(event, nullptr) << "the running copy has no close event: error " << GetLastError();
    EXPECT_EQ(owner_and_access(event), L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)")
        << "the event is open to others than SYSTEM and Administrators";

    ASSERT_TRUE(SetEvent(event));
    const bool ended = program.wait_for_exit(10s);
    ResetEvent(event);
    ASSERT_TRUE(ended) << "the copy did not end within 10 s of the request";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ORDINARY_HOSTS);
    const auto calls = tray.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE)) << "the icon was left";
    EXPECT_TRUE(folder.has_logged("The installer asked the program to close."));

    const std::size_t flushes = ipconfig.runs().size();
    Process next(program_path, L"--logon");
    start_until_blocked(next, flushes);
    EXPECT_TRUE(next.running()) << "a copy started after the request was taken back ended";
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(next.wait_for_exit(10s)) << "the second copy did not answer the request";
    CloseHandle(event);
    EXPECT_EQ(hosts.read(), ORDINARY_HOSTS);
}

// A request that comes while the copy's start is still at work: the copy still ends
// with no block behind it.
TEST_F(e2eCloseRequest, RequestAtTheStartLeavesNoBlock) {
    const fs::path program_path = install();
    ipconfig.take(3s);
    Process program(program_path, L"--logon");
    ASSERT_TRUE(wait_until([] {
        const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, CLOSE_EVENT);
        if (event == nullptr) {
            return false;
        }
        SetEvent(event);
        CloseHandle(event);
        return true;
    })) << "the copy made no close event";
    ASSERT_TRUE(program.wait_for_exit(20s)) << "the copy did not end";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ORDINARY_HOSTS);
}

} // namespace
