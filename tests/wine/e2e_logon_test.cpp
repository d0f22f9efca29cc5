// The program started before any notification area exists, as at a logon. This runs
// in the prefix with Wine's null graphics driver, which has no notification area of
// its own, so that the test's stand-in is the first one to appear.

#include "e2e_support.hpp"

#include <shellapi.h>

#include <gtest/gtest.h>

namespace {

using namespace e2e_support;

// At a logon the program can start before the notification area: it keeps trying
// to add its icon, without waiting for "TaskbarCreated".
TEST(e2eLogon, IconIsAddedOnceTheNotificationAreaAppears) {
    const HostsFile hosts;
    hosts.write("127.0.0.1 localhost\r\n");
    const ProgramFolder folder;
    const fs::path program_path = folder.add_program();
    folder.add_resource(L"ad_hosts.txt");
    Process program(program_path);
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

} // namespace
