#include "app/win32_system.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace test_files;

struct Case {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(AnsiText, LeavesAsciiAsItIs) {
    const std::string cases[] = {
        "",
        "Crash Error: boom",
        "C:\\Program Files\\Halvane Quindle\\ad_hosts.txt: Access is denied.",
        "tabs\tand\r\nline breaks\n",
        std::string("a\0b", 3),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(app::to_ansi(text), text);
    }
}

TEST(AnsiText, UsesTheWindows1252CodePage) {
    ASSERT_EQ(GetACP(), 1252u) << "the test prefix's locale sets code page 1252";
    const Case cases[] = {
        {"a Latin letter", "caf\xC3\xA9", "caf\xE9"},
        {"the euro sign", "\xE2\x82\xAC 5", "\x80 5"},
        {"a character outside the code page", "\xE4\xB8\xAD", "?"},
        {"mixed", "\xC3\xA9\xE4\xB8\xAD\xC3\xA9", "\xE9?\xE9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(app::to_ansi(c.text), c.expected);
    }
}

class CrashLog : public ::testing::Test {
protected:
    const TemporaryDirectory directory;
    const fs::path path = directory.path() / L"crash_log.txt";
};

TEST_F(CrashLog, ReplacesAnEarlierLogWithTheErrorWithCrLfLineBreaks) {
    const Case cases[] = {
        {"one line", "boom", "Crash Error: boom"},
        {"an empty error", "", "Crash Error: "},
        {"LF", "first\nsecond\n", "Crash Error: first\r\nsecond\r\n"},
        {"CR LF stays one line break", "first\r\nsecond", "Crash Error: first\r\nsecond"},
        {"a lone CR", "first\rsecond", "Crash Error: first\r\nsecond"},
        {"empty lines", "a\n\r\n\rb", "Crash Error: a\r\n\r\n\r\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, std::string(500, 'x') + "\r\n");

        EXPECT_TRUE(app::write_crash_log(directory.path(), c.text));

        EXPECT_EQ(read_file(path), c.expected);
    }
}

TEST_F(CrashLog, WritesTheErrorInTheAnsiCodePage) {
    ASSERT_EQ(GetACP(), 1252u) << "the test prefix's locale sets code page 1252";
    EXPECT_TRUE(app::write_crash_log(directory.path(), "caf\xC3\xA9 \xE4\xB8\xAD\nend"));
    EXPECT_EQ(read_file(path), "Crash Error: caf\xE9 ?\r\nend");
}

TEST_F(CrashLog, FailsWhenTheFileCannotBeWritten) {
    {
        SCOPED_TRACE("a directory in its place");
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        EXPECT_FALSE(app::write_crash_log(directory.path(), "boom"));
        EXPECT_TRUE(is_folder(path));
        RemoveDirectoryW(path.c_str());
    }
    {
        SCOPED_TRACE("a folder that does not exist");
        const fs::path missing = directory.path() / L"missing";
        EXPECT_FALSE(app::write_crash_log(missing, "boom"));
        EXPECT_FALSE(present(missing));
    }
    {
        SCOPED_TRACE("a second name of another file");
        const fs::path other = directory.path() / L"other.txt";
        write_file(other, "another file's text");
        ASSERT_TRUE(make_hard_link(path, other)) << GetLastError();
        EXPECT_FALSE(app::write_crash_log(directory.path(), "boom"));
        EXPECT_EQ(read_file(other), "another file's text") << "emptied or written through the link";
        EXPECT_EQ(link_count(other), 2u);
        DeleteFileW(path.c_str());
        EXPECT_EQ(read_file(other), "another file's text");
        DeleteFileW(other.c_str());
    }
    {
        SCOPED_TRACE("held open without sharing");
        write_file(path, "earlier");
        ExclusiveLock lock(path);
        EXPECT_FALSE(app::write_crash_log(directory.path(), "boom"));
        lock.release();
        EXPECT_EQ(read_file(path), "earlier");
    }
}

} // namespace
