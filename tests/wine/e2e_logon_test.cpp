// The program started as the logon task starts it. This runs in the prefix with Wine's
// null graphics driver, which has no notification area of its own, so that the test's
// stand-in is the first one to appear.

#include "e2e_support.hpp"

#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <iostream>

namespace {

using namespace e2e_support;

// The logon task's argument.
const wchar_t* const LOGON = L"--logon";

// At a logon the program can start before the notification area: it keeps trying
// to add its icon, without waiting for "TaskbarCreated".
TEST(e2eLogon, IconIsAddedOnceTheNotificationAreaAppears) {
    const HostsFile hosts;
    hosts.write("127.0.0.1 localhost\r\n");
    const ProgramFolder folder;
    const fs::path program_path = folder.add_program();
    folder.add_resource(L"ad_hosts.txt");
    Process program(program_path, LOGON);
    const HWND window = program.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE);
    ASSERT_NE(window, nullptr);
    // The program tries to add its icon once its window is made, before it serves its
    // messages: once it has answered one, that first try is over, and it failed, as
    // there was no notification area yet. Only a later try can reach the stand-in.
    DWORD_PTR answer = 0;
    ASSERT_NE(SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 60000, &answer), 0)
        << "the program did not answer: error " << GetLastError();

    const StandInTray tray;
    const auto added = tray.wait_for([](const TrayCall& call) { return call.message == NIM_ADD; });
    ASSERT_TRUE(added) << "the icon was never added";
    EXPECT_EQ(added->tip, L"Halvane Quindle");

    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
    ASSERT_TRUE(program.wait_for_exit());
    EXPECT_EQ(program.exit_code(), 0u);
}

// The machine's instance mutex as a running copy holds it: owned by Administrators,
// open to them and SYSTEM alone. Made from this process, which has no window of the
// program's: so it stands for a copy in another administrator's session.
HANDLE hold_instance_mutex() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                   .lpSecurityDescriptor = descriptor,
                                   .bInheritHandle = FALSE};
    const HANDLE mutex = CreateMutexW(&attributes, FALSE, L"Global\\HalvaneQuindle");
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    EXPECT_NE(mutex, nullptr);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the name is taken already";
    return mutex;
}

// The task's copy, in a second administrator's session while a copy runs elsewhere,
// must not wait on anyone: a box there would keep the task's instance running, and
// Task Scheduler would start no copy at any later logon. A box (or the wait for a first
// copy's window to signal) would keep this copy from ending on its own.
TEST(e2eLogon, CopyThatFindsAnotherRunningEndsAtOnceWithoutABoxAndLogsIt) {
    const HostsFile hosts;
    const std::string ordinary = "127.0.0.1 localhost\r\n";
    hosts.write(ordinary);
    set_write_time(HostsFile::path(), long_ago());
    const ProgramFolder folder;
    const fs::path program_path = folder.add_program();
    folder.add_resource(L"ad_hosts.txt");
    folder.add_resource(L"cat.ico");
    const IpconfigRecorder ipconfig;
    const HANDLE first_copy = hold_instance_mutex();
    ASSERT_NE(first_copy, nullptr);

    Process second(program_path, LOGON);
    const bool ended = second.wait_for_exit();
    const HWND box = second.find_window(L"#32770");
    CloseHandle(first_copy);
    ASSERT_TRUE(ended) << "the copy started at logon did not end"
                       << (box != nullptr ? ": it shows a box" : "");
    EXPECT_EQ(second.exit_code(), 0u);
    std::cout << "the copy started at logon ended after " << second.lifetime().count() << " ms\n";

    const auto log = read_file(folder / L"debug_log.txt");
    ASSERT_TRUE(log) << "nothing was logged";
    EXPECT_EQ(log_messages(*log), std::vector<std::string>{"Another copy is already running, so "
                                                           "this copy started at logon ends."});
    EXPECT_EQ(hosts.read(), ordinary);
    const auto written = write_time(HostsFile::path());
    const FILETIME before = long_ago();
    EXPECT_TRUE(written && CompareFileTime(&*written, &before) == 0) << "hosts was rewritten";
    EXPECT_TRUE(ipconfig.runs().empty()) << "the copy flushed the resolver cache";
}

} // namespace
