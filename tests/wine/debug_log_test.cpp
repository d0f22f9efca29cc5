#include "diag/debug_log.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace test_files;

std::string local_time_text() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond);
    return text;
}

class DebugLog : public ::testing::Test {
protected:
    void SetUp() override { delete_path(log_path); }
    void TearDown() override { delete_path(log_path); }

    std::string log() const { return read_file(log_path).value_or("<no log>"); }

    const fs::path log_path = exe_directory() / L"debug_log.txt";
    // The log belongs in the program directory whatever the current directory is.
    ElsewhereCurrentDirectory elsewhere;
};

TEST_F(DebugLog, WritesOneLineWithTheLocalTimeBeforeTheMessage) {
    const std::string before = local_time_text();
    diag::log_debug("Starting update_hosts...");
    const std::string after = local_time_text();

    const std::string line = log();
    ASSERT_EQ(line.size(), 22 + std::string("Starting update_hosts...\r\n").size()) << line;
    EXPECT_EQ(line.front(), '[');
    EXPECT_EQ(line.substr(20), "] Starting update_hosts...\r\n");
    const std::string stamp = line.substr(1, 19);
    // Same layout as local_time_text, so the texts order as the times do.
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_FALSE(present(elsewhere.path() / L"debug_log.txt"));
}

TEST_F(DebugLog, AppendsToWhatIsThereAndLeavesTheFileClosed) {
    const std::string earlier = "[2001-01-01 12:00:00] earlier\r\n";
    write_file(log_path, earlier);
    diag::log_debug("first");
    diag::log_debug("second");

    EXPECT_EQ(log().rfind(earlier, 0), 0u) << log();
    EXPECT_EQ(logged_messages(), (std::vector<std::string>{"earlier", "first", "second"}));

    // No handle is kept between calls: the test can now have the file to itself.
    const HANDLE exclusive = CreateFileW(log_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
    CloseHandle(exclusive);
}

TEST_F(DebugLog, WritesEachLineFeedAsCrLfAndLeavesTheRestOfTheMessageAlone) {
    struct Case {
        const char* name;
        std::string message;
        std::string written;
    };
    const Case cases[] = {
        {"an empty message", "", ""},
        {"LF inside", "a\nb", "a\r\nb"},
        {"LF at the end", "end\n", "end\r\n"},
        {"CR LF gains a CR", "a\r\nb", "a\r\r\nb"},
        {"a lone CR stays", "a\rb", "a\rb"},
        {"UTF-8 goes in as it is", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\x88",
         "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\x88"},
        {"other control characters stay", std::string("tab\there\0nul", 12),
         std::string("tab\there\0nul", 12)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete_path(log_path);
        diag::log_debug(c.message);
        const std::string line = log();
        ASSERT_GE(line.size(), 22u) << line;
        EXPECT_EQ(line.substr(22), c.written + "\r\n");
    }
}

// Someone who may change the program's folder plants the log's name as a second
// name of a file of theirs (or the system's): the elevated program must not write it.
TEST_F(DebugLog, RefusesALogWithAnotherHardLinkAndWritesItOnceItIsTheOnlyName) {
    const fs::path other = exe_directory() / L"debug_log_other_name.txt";
    const std::string content = "[2001-01-01 12:00:00] another file\r\n";
    write_file(other, content);
    ASSERT_TRUE(make_hard_link(log_path, other)) << GetLastError();
    ASSERT_EQ(link_count(log_path), 2u);

    diag::log_debug("lost");

    EXPECT_EQ(read_file(other), content);
    EXPECT_EQ(link_count(other), 2u);

    // The same file with one name again is a plain log.
    delete_path(other);
    diag::log_debug("written");
    EXPECT_EQ(logged_messages(), (std::vector<std::string>{"another file", "written"}));
}

TEST_F(DebugLog, ReturnsQuietlyWhenTheLogCannotBeWritten) {
    {
        SCOPED_TRACE("a directory in the log's place");
        ASSERT_TRUE(CreateDirectoryW(log_path.c_str(), nullptr));
        diag::log_debug("lost");
        EXPECT_TRUE(is_folder(log_path));
        EXPECT_TRUE(names_in(log_path).size() == 2) << "only . and .. inside";
        RemoveDirectoryW(log_path.c_str());
    }
    {
        SCOPED_TRACE("the log held open without sharing");
        write_file(log_path, "kept\r\n");
        ExclusiveLock lock(log_path);
        diag::log_debug("lost");
        lock.release();
        EXPECT_EQ(log(), "kept\r\n");
    }
}

} // namespace
