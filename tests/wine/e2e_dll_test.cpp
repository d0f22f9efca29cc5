// The program loads DLLs from System32 only: a DLL of a system name planted beside the
// exe is never loaded. Runs in the prefix with Wine's null graphics driver.

#include "e2e_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace e2e_support;

// uxtheme.dll is no import of the exe (Windows protects those as known DLLs) but is
// loaded at run time, by user32 when the program makes its window. With Wine told to
// prefer a native uxtheme.dll, the search would find the planted one in the program's
// folder first, unless the program has limited the search to System32 (measured: it
// is loaded without SetDefaultDllDirectories). Wine loads imm32.dll, which Windows
// protects as a known DLL, before the program's first line, so that one tells nothing.
TEST(e2eDll, DllOfASystemNameBesideTheExeIsNotLoaded) {
    const HostsFile hosts;
    hosts.write("127.0.0.1 localhost\r\n");
    const ProgramFolder folder;
    const fs::path program_path = folder.add_program();
    folder.add_resource(L"ad_hosts.txt");
    fs::copy_file(wine_path(HQ_DLL_MARKER), folder / L"uxtheme.dll");
    const LoadOrder native_first(L"uxtheme", L"native,builtin");

    Process program(program_path);
    const HWND window = program.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
    ASSERT_TRUE(program.wait_for_exit());
    EXPECT_EQ(program.exit_code(), 0u);

    EXPECT_FALSE(fs::exists(folder / L"uxtheme.dll.loaded"))
        << "the program loaded uxtheme.dll from its own folder";
}

} // namespace
