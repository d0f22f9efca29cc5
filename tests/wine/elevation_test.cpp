#include "app/win32_system.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path system_program(const wchar_t* name) {
    wchar_t folder[MAX_PATH] = {};
    GetSystemDirectoryW(folder, MAX_PATH);
    return fs::path(folder) / name;
}

// Wine gives every process a token that holds Administrators, enabled: the program
// runs as an elevated one does, which every end-to-end test relies on.
TEST(IsAdmin, HoldsForAWineProcessByItsTokensMembership) {
    EXPECT_TRUE(app::is_admin());
}

// Every Wine process is an administrator's, so the shell starts the program at once,
// with no prompt: what can be shown is that the run is waited for and its status
// handed back. A status can only be read once the run has ended.
TEST(RunElevated, EndsWithTheStatusOfTheRunItWaitedFor) {
    const fs::path cmd = system_program(L"cmd.exe");
    for (const int status : {0, 1, 7}) {
        SCOPED_TRACE(::testing::Message() << "exit " << status);
        EXPECT_EQ(app::run_elevated(cmd, "/c exit " + std::to_string(status)), status);
    }
}

// The run gets the parameters as given and the program's own folder as its working
// directory, as the relaunch hands them on.
TEST(RunElevated, RunsTheProgramInItsFolderWithTheParameters) {
    const fs::path cmd = system_program(L"cmd.exe");
    const fs::path record = fs::temp_directory_path() / L"elevated run folder.txt";
    fs::remove(record);
    const std::string parameters = "/c cd > \"" + test_files::utf8(record.native()) + "\" & exit 5";

    EXPECT_EQ(app::run_elevated(cmd, parameters), 5);
    const std::optional<std::string> folder = test_files::read_file(record);
    ASSERT_TRUE(folder) << "the run wrote nothing";
    const std::string shown = folder->substr(0, folder->find_first_of("\r\n"));
    const std::string expected = test_files::utf8(cmd.parent_path().native());
    // Windows' names are the same in any case.
    EXPECT_EQ(
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, shown.c_str(), -1, expected.c_str(), -1),
        CSTR_EQUAL)
        << "the run's folder was " << shown << ", not " << expected;
    fs::remove(record);
}

// The normal start's request, with its owner window and COM, hands the parameters and
// the program's folder on as well.
TEST(RequestElevation, StartsTheProgramInItsFolderWithTheParameters) {
    const fs::path cmd = system_program(L"cmd.exe");
    const fs::path record = fs::temp_directory_path() / L"requested run folder.txt";
    fs::remove(record);
    const std::string parameters = "/c cd > \"" + test_files::utf8(record.native()) + "\"";

    EXPECT_EQ(app::request_elevation(cmd, parameters), std::nullopt);
    // The file is there once cmd has opened it, and whole once its line has ended.
    std::optional<std::string> folder;
    for (int i = 0; i < 6000 && !(folder && folder->find('\n') != std::string::npos); ++i) {
        Sleep(10);
        folder = test_files::read_file(record);
    }
    ASSERT_TRUE(folder && folder->find('\n') != std::string::npos) << "the program did not run";
    const std::string shown = folder->substr(0, folder->find_first_of("\r\n"));
    EXPECT_EQ(CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, shown.c_str(), -1,
                             test_files::utf8(cmd.parent_path().native()).c_str(), -1),
              CSTR_EQUAL)
        << "the run's folder was " << shown;
    fs::remove(record);
}

// A run that cannot be started has no status to hand back, and no box of the shell's
// waits for someone to close it (without SEE_MASK_FLAG_NO_UI this call never returned).
TEST(RunElevated, IsNothingWhenTheProgramCannotBeStarted) {
    const fs::path missing = fs::temp_directory_path() / L"no such program here.exe";
    fs::remove(missing);
    EXPECT_EQ(app::run_elevated(missing, ""), std::nullopt);
}

} // namespace
