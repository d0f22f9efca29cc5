#include "hosts/hosts.hpp"

#include "base/win32.hpp"
#include "hosts/block.hpp"
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// These tests work on the prefix's real hosts file; ctest runs each case in its own
// process, one at a time, and the fixture puts the file back afterwards.

namespace {

using namespace test_files;

const std::string START{hosts::START_MARKER};
const std::string END{hosts::END_MARKER};
const std::string HOSTS_TEXT = HOSTS_PATH_USED;

const std::string LIST = "0.0.0.0 ads.example\r\n0.0.0.0 track.example\r\n";
// What an update appends behind the kept text for LIST.
const std::string BLOCK =
    "\r\n\r\n" + START + "\r\n0.0.0.0 ads.example\r\n0.0.0.0 track.example\r\n\r\n" + END + "\r\n";
const std::string PLAIN_HOSTS = "127.0.0.1 localhost\r\n::1 localhost\r\n";

// restore_hosts stops every later update in the process; an update test that finds
// it has already run (the whole executable run in one go) cannot say anything.
bool restore_ran = false;

// The error that restore_hosts gave, or else its flush's; nothing when it took the block
// out or found none, and flushed.
std::optional<std::string> restore() {
    restore_ran = true;
    const hosts::RestoreResult result = hosts::restore_hosts();
    return result.error ? result.error : result.flush_error;
}

// What can stand in the way of reading or writing a file.
enum class Obstacle {
    none,
    missing,          // no file at all
    directory,        // a directory in the file's place
    held_exclusively, // open elsewhere without sharing: it cannot even be read
    held_for_reading, // open elsewhere for reading, sharing reading only: it cannot be replaced
    read_only,        // the read-only attribute set
    link,             // a symbolic link to a directory, LINK_TARGET, which holds one file
};

const fs::path LINK_TARGET = HOSTS_FILE.parent_path() / L"hosts-link-target";
const std::wstring LINKED_FILE = L"inside.txt";
const std::string LINKED_TEXT = "the link's target\r\n";

// The link of Obstacle::link is still a link to the same directory, which holds its one
// file as it was.
void expect_link_intact() {
    const DWORD attributes = GetFileAttributesW(HOSTS_FILE.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << "no longer a link";
    EXPECT_EQ(read_file(HOSTS_FILE / LINKED_FILE), LINKED_TEXT) << "the link points elsewhere";
    EXPECT_EQ(names_in(LINK_TARGET), (std::set<std::wstring>{L".", L"..", LINKED_FILE}));
    EXPECT_EQ(read_file(LINK_TARGET / LINKED_FILE), LINKED_TEXT);
}

// Puts the obstacle in place for as long as it lives. The file must hold its
// content already.
class Obstruction {
  public:
    Obstruction(const fs::path& path, Obstacle obstacle) : path_(path) {
        switch (obstacle) {
        case Obstacle::none:
            break;
        case Obstacle::missing:
            delete_path(path);
            break;
        case Obstacle::directory:
            delete_path(path);
            EXPECT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
            break;
        case Obstacle::held_exclusively:
            handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
            break;
        case Obstacle::held_for_reading:
            handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
            break;
        case Obstacle::read_only:
            EXPECT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
            break;
        case Obstacle::link:
            delete_path(path);
            EXPECT_TRUE(CreateDirectoryW(LINK_TARGET.c_str(), nullptr));
            write_file(LINK_TARGET / LINKED_FILE, LINKED_TEXT);
            make_linux_link(path, LINK_TARGET.filename().native());
            break;
        }
        obstacle_ = obstacle;
    }
    ~Obstruction() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        if (obstacle_ == Obstacle::read_only) {
            SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        if (obstacle_ == Obstacle::link) {
            remove_linux_link(path_);
            delete_path(LINK_TARGET / LINKED_FILE);
            delete_path(LINK_TARGET);
        }
    }
    Obstruction(const Obstruction&) = delete;
    Obstruction& operator=(const Obstruction&) = delete;

  private:
    fs::path path_;
    Obstacle obstacle_ = Obstacle::none;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The hosts file as it is on disk: its bytes (none when it cannot be opened), whether
// a directory stands there, and its last-write time.
struct FileState {
    std::optional<std::string> bytes;
    bool directory = false;
    std::uint64_t written = 0;

    static FileState of(const fs::path& path) {
        FileState state{read_file(path), is_folder(path), 0};
        if (state.bytes) {
            state.written = write_ticks(path);
        }
        return state;
    }
    bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& state, std::ostream* out) {
    *out << (state.directory ? "directory" : state.bytes ? "file" : "nothing");
    if (state.bytes) {
        *out << " " << ::testing::PrintToString(*state.bytes) << " written " << state.written;
    }
}

class HostsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_hosts_ = read_file(HOSTS_FILE);
        delete_path(ad_list_path);
        delete_path(log_path);
        etc_before_ = other_etc_names();
    }

    void TearDown() override {
        for (const std::wstring& name : names_in(HOSTS_FILE.parent_path())) {
            if (name.starts_with(TEMPORARY_HEAD)) {
                delete_path(HOSTS_FILE.parent_path() / name);
            }
        }
        SetFileAttributesW(HOSTS_FILE.c_str(), FILE_ATTRIBUTE_NORMAL);
        delete_path(HOSTS_FILE);
        if (saved_hosts_) {
            write_file(HOSTS_FILE, *saved_hosts_);
        }
        delete_path(ad_list_path);
        delete_path(log_path);
    }

    // How the names of the program's temporary files beside the hosts file begin.
    static constexpr std::wstring_view TEMPORARY_HEAD = L"hosts.halvane-";

    // The names in the etc folder besides the hosts file: a temporary file left
    // behind shows here.
    static std::set<std::wstring> other_etc_names() {
        std::set<std::wstring> names;
        for (const std::wstring& name : names_in(HOSTS_FILE.parent_path())) {
            if (name != L"hosts") {
                names.insert(name);
            }
        }
        return names;
    }

    // Each leftover is reported once, by the step that left it.
    void expect_nothing_left_in_etc() {
        const std::set<std::wstring> now = other_etc_names();
        EXPECT_EQ(now, etc_before_);
        etc_before_ = now;
    }

    static std::string hosts_bytes() { return read_file(HOSTS_FILE).value_or("<unreadable>"); }

    // The log lines up to "Opening HOSTS_PATH", for an ad list of the given size.
    std::vector<std::string> update_head(std::size_t list_size) const {
        return {
            "Starting update_hosts...",
            "Reading ad list from: " + utf8(ad_list_path.native()),
            "Read " + std::to_string(list_size) + " bytes from ad list.",
            "Opening HOSTS_PATH: " + HOSTS_TEXT,
        };
    }

    const fs::path ad_list_path = exe_directory() / L"ad_hosts.txt";
    const fs::path log_path = exe_directory() / L"debug_log.txt";
    // The program's files belong in the program directory, not the current one.
    ElsewhereCurrentDirectory elsewhere;

  private:
    std::optional<std::string> saved_hosts_;
    std::set<std::wstring> etc_before_;
};

std::vector<std::string> joined(std::vector<std::string> lines,
                                std::initializer_list<std::string> more) {
    lines.insert(lines.end(), more);
    return lines;
}

class HostsUpdate : public HostsFixture {
  protected:
    void SetUp() override {
        HostsFixture::SetUp();
        if (restore_ran) {
            GTEST_SKIP() << "restore_hosts already ran in this process";
        }
    }
};

TEST_F(HostsUpdate, InstallsTheBlockBehindTheKeptTextAndLogsEachStep) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        bool older_block;
    };
    const Case cases[] = {
        {"a file without a block", PLAIN_HOSTS, "127.0.0.1 localhost\r\n::1 localhost" + BLOCK,
         false},
        {"LF line ends", "127.0.0.1 localhost\n::1 localhost\n",
         "127.0.0.1 localhost\r\n::1 localhost" + BLOCK, false},
        {"an empty file", "", BLOCK, false},
        {"text that is not ASCII is kept", "# caf\xC3\xA9\r\n127.0.0.1 localhost\r\n",
         "# caf\xC3\xA9\r\n127.0.0.1 localhost" + BLOCK, false},
        {"an older block is replaced",
         PLAIN_HOSTS + "\r\n" + START + "\r\n0.0.0.0 old.example\r\n" + END + "\r\n",
         "127.0.0.1 localhost\r\n::1 localhost" + BLOCK, true},
        {"text behind an older block moves ahead of the new one",
         "A\r\n\r\n" + START + "\r\nold\r\n" + END + "\r\nB\r\n", "A\r\n\r\n\r\nB" + BLOCK, true},
        {"the file as an update left it", "127.0.0.1 localhost" + BLOCK,
         "127.0.0.1 localhost" + BLOCK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(HOSTS_FILE, c.before);
        write_file(ad_list_path, LIST);
        delete_path(log_path);

        EXPECT_TRUE(hosts::update_hosts());

        EXPECT_EQ(hosts_bytes(), c.after);
        std::vector<std::string> expected = update_head(LIST.size());
        if (c.older_block) {
            expected.push_back("Removing old block...");
        }
        expected.insert(expected.end(), {"Writing new content to hosts...", "Flushing DNS...",
                                         "Update completed successfully."});
        EXPECT_EQ(logged_messages(), expected);
        expect_nothing_left_in_etc();
        EXPECT_FALSE(present(elsewhere.path() / L"debug_log.txt"));
    }
}

TEST_F(HostsUpdate, TakesTheListAsItIsWithAnyLineEnds) {
    // A lone CR and LF each make a line; the count is of the bytes in the file.
    const std::string list = "0.0.0.0 a.example\n0.0.0.0 b.example\r0.0.0.0 c.example";
    write_file(HOSTS_FILE, PLAIN_HOSTS);
    write_file(ad_list_path, list);

    EXPECT_TRUE(hosts::update_hosts());

    EXPECT_EQ(hosts_bytes(), "127.0.0.1 localhost\r\n::1 localhost\r\n\r\n" + START +
                                 "\r\n0.0.0.0 a.example\r\n0.0.0.0 b.example\r\n0.0.0.0 c.example"
                                 "\r\n" +
                                 END + "\r\n");
    const std::vector<std::string> log = logged_messages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[2], "Read " + std::to_string(list.size()) + " bytes from ad list.");
}

TEST_F(HostsUpdate, LeavesTheHostsFileAloneWhenTheListCannotBeUsed) {
    const std::string list_path = utf8(ad_list_path.native());
    struct Case {
        const char* name;
        std::optional<std::string> list;
        Obstacle obstacle;
        // The log line after "Reading ad list from"; its start when the rest is not known.
        std::string third_line;
        bool exact;
    };
    const Case cases[] = {
        {"no list", std::nullopt, Obstacle::missing,
         "Error reading ad list: " + list_path + ": " + base::error_text(ERROR_FILE_NOT_FOUND),
         true},
        {"a directory in its place", std::nullopt, Obstacle::directory,
         "Error reading ad list: " + list_path + ": ", false},
        {"the list held open without sharing", LIST, Obstacle::held_exclusively,
         "Error reading ad list: " + list_path + ": " + base::error_text(ERROR_SHARING_VIOLATION),
         true},
        {"invalid UTF-8", "0.0.0.0 a\xFF.example\r\n", Obstacle::none,
         "Error reading ad list: ", false},
        {"an empty list", "", Obstacle::none, "Read 0 bytes from ad list.", true},
        {"an entry that does not block", "0.0.0.0 a.example\r\n6.6.6.6 bank.example\r\n",
         Obstacle::none,
         "Error reading ad list: " + list_path +
             ": line 2: 6.6.6.6 is not a blocking address (0.0.0.0, 127.0.0.1, :: or ::1)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(HOSTS_FILE, PLAIN_HOSTS);
        make_old(HOSTS_FILE);
        const FileState before = FileState::of(HOSTS_FILE);
        delete_path(log_path);
        delete_path(ad_list_path);
        if (c.list) {
            write_file(ad_list_path, *c.list);
        }
        bool updated = true;
        {
            const Obstruction obstruction(ad_list_path, c.obstacle);
            updated = hosts::update_hosts();
        }

        EXPECT_FALSE(updated);
        EXPECT_EQ(FileState::of(HOSTS_FILE), before);
        const std::vector<std::string> log = logged_messages();
        ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
        EXPECT_EQ(log[0], "Starting update_hosts...");
        EXPECT_EQ(log[1], "Reading ad list from: " + list_path);
        if (c.exact) {
            EXPECT_EQ(log[2], c.third_line);
        } else {
            EXPECT_EQ(log[2].rfind(c.third_line, 0), 0u) << log[2];
            EXPECT_GT(log[2].size(), c.third_line.size()) << "the error says what went wrong";
        }
        EXPECT_EQ(log[3], "New hosts content is empty/None.");
        delete_path(ad_list_path);
    }
}

TEST_F(HostsUpdate, LeavesTheHostsFileExactlyAsItWasWhenItCannotBeRewritten) {
    const std::string error_head = "Error updating hosts: " + HOSTS_TEXT + ": ";
    struct Case {
        const char* name;
        std::string before;
        Obstacle obstacle;
        // The last log line; its start when the system text is not known here.
        std::string error;
        bool exact;
        bool read_went_through;
    };
    const Case cases[] = {
        {"no hosts file", PLAIN_HOSTS, Obstacle::missing,
         error_head + base::error_text(ERROR_FILE_NOT_FOUND), true, false},
        {"a directory in its place", PLAIN_HOSTS, Obstacle::directory, error_head, false, false},
        {"held open without sharing", PLAIN_HOSTS, Obstacle::held_exclusively,
         error_head + base::error_text(ERROR_SHARING_VIOLATION), true, false},
        {"held open for reading: the replacement fails", PLAIN_HOSTS, Obstacle::held_for_reading,
         error_head, false, true},
        {"invalid UTF-8", "127.0.0.1 caf\xE9\r\n", Obstacle::none,
         error_head + "invalid UTF-8 at byte 13", true, false},
        {"read-only", PLAIN_HOSTS, Obstacle::read_only,
         error_head + "The hosts file is read-only; it is left alone.", true, true},
        {"a link", PLAIN_HOSTS, Obstacle::link,
         error_head + "The hosts file is a link (a reparse point); it is left alone.", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete_path(HOSTS_FILE);
        write_file(HOSTS_FILE, c.before);
        make_old(HOSTS_FILE);
        write_file(ad_list_path, LIST);
        delete_path(log_path);
        FileState before = FileState::of(HOSTS_FILE);
        bool updated = true;
        {
            const Obstruction obstruction(HOSTS_FILE, c.obstacle);
            if (c.obstacle == Obstacle::missing || c.obstacle == Obstacle::directory) {
                before = FileState::of(HOSTS_FILE);
            }
            updated = hosts::update_hosts();
            if (c.obstacle == Obstacle::link) {
                expect_link_intact();
            }
        }

        EXPECT_FALSE(updated);
        if (c.obstacle != Obstacle::link) {
            EXPECT_EQ(FileState::of(HOSTS_FILE), before);
        }
        expect_nothing_left_in_etc();
        std::vector<std::string> expected = update_head(LIST.size());
        if (c.read_went_through) {
            expected.push_back("Writing new content to hosts...");
        }
        const std::vector<std::string> log = logged_messages();
        ASSERT_EQ(log.size(), expected.size() + 1) << ::testing::PrintToString(log);
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.end() - 1), expected);
        if (c.exact) {
            EXPECT_EQ(log.back(), c.error);
        } else {
            EXPECT_EQ(log.back().rfind(c.error, 0), 0u) << log.back();
            EXPECT_GT(log.back().size(), c.error.size()) << "the system's text follows";
        }
        delete_path(HOSTS_FILE);
    }
}

class HostsRestore : public HostsFixture {};

TEST_F(HostsRestore, SucceedsWithoutCreatingAMissingFile) {
    delete_path(HOSTS_FILE);

    EXPECT_EQ(restore(), std::nullopt);

    EXPECT_FALSE(present(HOSTS_FILE));
    expect_nothing_left_in_etc();
    EXPECT_FALSE(present(log_path));
}

TEST_F(HostsRestore, SucceedsWithoutRewritingAFileThatHasNoBlock) {
    const std::string cases[] = {
        PLAIN_HOSTS,
        "127.0.0.1 localhost\n\n\n",
        "",
        "  \r\n\t",
        "\xEF\xBB\xBF# byte-order mark\r\n",
        "A\r\n" + START + "\r\nB\r\n",
        "A\r\n" + END + "\r\nB\r\n",
        END + "\r\nA\r\n" + START + "\r\n",
        "# caf\xE9 in Windows-1252, not UTF-8\r\n127.0.0.1 localhost\r\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        write_file(HOSTS_FILE, text);
        const std::uint64_t old = make_old(HOSTS_FILE);

        EXPECT_EQ(restore(), std::nullopt);

        EXPECT_EQ(hosts_bytes(), text);
        EXPECT_EQ(write_ticks(HOSTS_FILE), old) << "the file was rewritten";
        expect_nothing_left_in_etc();
        EXPECT_FALSE(present(log_path));
    }
}

TEST_F(HostsRestore, TakesTheBlockOutAndJoinsTheTextAroundIt) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"the file as an update left it", PLAIN_HOSTS.substr(0, PLAIN_HOSTS.size() - 2) + BLOCK,
         PLAIN_HOSTS},
        {"text behind the block", "A\r\n\r\n" + START + "\r\nx\r\n" + END + "\r\nB\r\n", "A\r\nB"},
        {"LF line ends", "a\nb\n\n" + START + "\nx\n" + END + "\n", "a\r\nb\r\n"},
        {"markers inside lines", "host1 " + START + " x " + END + " host2\r\n", "host1\r\nhost2"},
        {"two blocks", "A " + START + "x" + END + " B " + START + "y" + END + " C", "A\r\nB\r\nC"},
        {"only the block", START + "\r\nx\r\n" + END + "\r\n", "\r\n"},
        {"text that is not ASCII", "# caf\xC3\xA9\r\n\r\n" + START + "\r\nx\r\n" + END,
         "# caf\xC3\xA9\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(HOSTS_FILE, c.before);

        EXPECT_EQ(restore(), std::nullopt);

        EXPECT_EQ(hosts_bytes(), c.after);
        expect_nothing_left_in_etc();
        EXPECT_FALSE(present(log_path));
    }
}

TEST_F(HostsRestore, FailsAndLeavesTheFileAsItWasWhenTheBlockCannotBeTakenOut) {
    const std::string with_block = PLAIN_HOSTS + "\r\n" + START + "\r\nx\r\n" + END + "\r\n";
    struct Case {
        const char* name;
        std::string before;
        Obstacle obstacle;
    };
    const Case cases[] = {
        {"held open without sharing", with_block, Obstacle::held_exclusively},
        {"held open for reading: the replacement fails", with_block, Obstacle::held_for_reading},
        {"a directory in its place", with_block, Obstacle::directory},
        {"invalid UTF-8 beside a block", "127.0.0.1 caf\xE9\r\n" + with_block, Obstacle::none},
        {"read-only", with_block, Obstacle::read_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delete_path(HOSTS_FILE);
        write_file(HOSTS_FILE, c.before);
        const std::uint64_t old = make_old(HOSTS_FILE);
        std::optional<std::string> error;
        {
            const Obstruction obstruction(HOSTS_FILE, c.obstacle);
            error = restore();
        }

        ASSERT_TRUE(error) << "the restore reported success";
        // The error names the file and says what went wrong, for the notice of "Close".
        EXPECT_TRUE(error->starts_with(HOSTS_TEXT + ": ")) << *error;
        EXPECT_GT(error->size(), HOSTS_TEXT.size() + 2) << *error;
        if (c.obstacle == Obstacle::directory) {
            EXPECT_TRUE(is_folder(HOSTS_FILE));
            EXPECT_EQ(names_in(HOSTS_FILE).size(), 2u) << "only . and .. inside";
        } else {
            EXPECT_EQ(hosts_bytes(), c.before);
            EXPECT_EQ(write_ticks(HOSTS_FILE), old) << "the file was rewritten";
        }
        expect_nothing_left_in_etc();
        EXPECT_FALSE(present(log_path));
        delete_path(HOSTS_FILE);
    }
}

// Nothing is ever written through a link, so a link to a directory, which leads to no
// hosts file, holds no block to take out: the restore succeeds and leaves the link and
// what it leads to as they were, so that Close can end.
TEST_F(HostsRestore, FindsNothingToTakeOutBehindALinkToADirectory) {
    write_file(HOSTS_FILE, PLAIN_HOSTS);
    {
        const Obstruction obstruction(HOSTS_FILE, Obstacle::link);

        EXPECT_EQ(restore(), std::nullopt);

        expect_link_intact();
    }
    expect_nothing_left_in_etc();
    EXPECT_FALSE(present(log_path));
}

// What every rewrite does beyond the text: the file's attributes stay, and temporary
// files that an ended run of the program left beside it go.
class HostsRewrite : public HostsUpdate {
  protected:
    struct Rewrite {
        const char* name;
        std::function<bool()> run;
    };
    // An update, then the restore that takes its block out again.
    const std::vector<Rewrite> rewrites{
        {"an update",
         [] {
             return hosts::update_hosts();
         }},
        {"a restore",
         [] {
             return !restore();
         }},
    };
};

TEST_F(HostsRewrite, KeepsTheFilesAttributes) {
    const DWORD compared = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_READONLY;
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    write_file(HOSTS_FILE, PLAIN_HOSTS);
    write_file(ad_list_path, LIST);
    ASSERT_TRUE(SetFileAttributesW(HOSTS_FILE.c_str(), kept));
    for (const Rewrite& rewrite : rewrites) {
        SCOPED_TRACE(rewrite.name);

        EXPECT_TRUE(rewrite.run());

        EXPECT_EQ(GetFileAttributesW(HOSTS_FILE.c_str()) & compared, kept);
    }
    EXPECT_EQ(hosts_bytes(), PLAIN_HOSTS);
    expect_nothing_left_in_etc();
}

TEST_F(HostsRewrite, RemovesOnlyTheProgramsOwnLeftoverTemporaryFiles) {
    const fs::path etc = HOSTS_FILE.parent_path();
    // As a run of the program that was ended during a rewrite leaves them.
    const std::wstring leftovers[] = {L"hosts.halvane-4242-1.tmp", L"hosts.halvane-1-17.tmp"};
    // Names of other programs' files, and near misses of the program's pattern.
    const std::wstring others[] = {
        L"hosts.bak",
        L"rf123.tmp",
        L"hq1A2B.tmp",
        L"hosts.halvane-12.tmp",
        L"hosts.halvane--.tmp",
        L"hosts.halvane-1-2-3.tmp",
        L"hosts.halvane-x-1.tmp",
        L"hosts.halvane-1-2.tmp.bak",
        L"networks.halvane-1-2.tmp",
    };
    write_file(HOSTS_FILE, PLAIN_HOSTS);
    write_file(ad_list_path, LIST);
    for (const std::wstring& name : others) {
        write_file(etc / name, "not the program's\r\n");
    }
    for (const Rewrite& rewrite : rewrites) {
        SCOPED_TRACE(rewrite.name);
        for (const std::wstring& name : leftovers) {
            write_file(etc / name, "left by an ended run\r\n");
        }

        EXPECT_TRUE(rewrite.run());

        for (const std::wstring& name : leftovers) {
            EXPECT_FALSE(present(etc / name)) << utf8(name);
        }
        for (const std::wstring& name : others) {
            EXPECT_EQ(read_file(etc / name), "not the program's\r\n") << utf8(name);
        }
    }
    EXPECT_EQ(hosts_bytes(), PLAIN_HOSTS);
    for (const std::wstring& name : others) {
        delete_path(etc / name);
    }
    expect_nothing_left_in_etc();
}

// "Close" and a running update share one lock, and once "Close" has taken the block
// out no update may put it back.
class HostsLock : public HostsUpdate {};

TEST_F(HostsLock, AnUpdateAfterARestoreInstallsNothing) {
    write_file(HOSTS_FILE, "127.0.0.1 localhost" + BLOCK);
    write_file(ad_list_path, LIST);

    EXPECT_EQ(restore(), std::nullopt);
    EXPECT_FALSE(hosts::update_hosts());

    EXPECT_EQ(hosts_bytes(), "127.0.0.1 localhost\r\n");
    EXPECT_EQ(logged_messages(),
              joined(update_head(LIST.size()), {"Update skipped: the program is closing."}));
}

TEST_F(HostsLock, ARestoreThatFoundNoHostsFileStillStopsLaterUpdates) {
    delete_path(HOSTS_FILE);
    write_file(ad_list_path, LIST);

    EXPECT_EQ(restore(), std::nullopt);
    write_file(HOSTS_FILE, PLAIN_HOSTS);
    EXPECT_FALSE(hosts::update_hosts());

    EXPECT_EQ(hosts_bytes(), PLAIN_HOSTS);
    EXPECT_EQ(logged_messages().back(), "Update skipped: the program is closing.");
}

TEST_F(HostsLock, ARestoreAfterAnUpdateGivesBackTheOriginalFile) {
    const std::string original = "# the machine's own entries\r\n" + PLAIN_HOSTS;
    write_file(HOSTS_FILE, original);
    write_file(ad_list_path, LIST);

    ASSERT_TRUE(hosts::update_hosts());
    ASSERT_NE(hosts_bytes().find(START), std::string::npos);
    EXPECT_EQ(restore(), std::nullopt);

    EXPECT_EQ(hosts_bytes(), original);
    expect_nothing_left_in_etc();
}

TEST_F(HostsLock, ARestoreArrivingDuringAnUpdateLeavesNoBlock) {
    write_file(HOSTS_FILE, PLAIN_HOSTS);
    write_file(ad_list_path, LIST);

    // "Close" comes as the update turns to the hosts file, so that the two meet at
    // the file. (Started together, the restore always wins: the update reads its list
    // first.) Not synchronised with std::latch: its wait goes through libstdc++'s
    // atomic wait, which in this mingw-w64 GCC 12 build can miss the wake-up for good.
    std::atomic<bool> update_returned{false};
    bool updated = false;
    bool restored = false;
    std::thread updater([&] {
        updated = hosts::update_hosts();
        update_returned = true;
    });
    std::thread closer([&] {
        while (!update_returned &&
               read_file(log_path).value_or("").find("Opening HOSTS_PATH") == std::string::npos) {
            std::this_thread::yield();
        }
        restored = !restore();
    });
    updater.join();
    closer.join();

    RecordProperty("update_went_first", updated ? "yes" : "no");
    EXPECT_TRUE(restored);
    EXPECT_EQ(hosts_bytes(), PLAIN_HOSTS);
    // The restore comes before the update's rewrite, between the rewrite and its flush
    // (which runs without the locks), or after both.
    const std::string last = logged_messages().back();
    if (updated) {
        EXPECT_EQ(last, "Update completed successfully.");
    } else {
        EXPECT_TRUE(last == "Update skipped: the program is closing." ||
                    last == "Flush skipped: the program is closing.")
            << last;
    }
    expect_nothing_left_in_etc();
}

// Which file the program takes for the hosts file: the one in the resolver's folder.
TEST(HostsPath, IsInTheFolderThatDataBasePathNamesElseInTheSystemDirectory) {
    wchar_t system_root[MAX_PATH]{};
    ASSERT_GT(GetEnvironmentVariableW(L"SystemRoot", system_root, MAX_PATH), 0u);
    wchar_t system_directory[MAX_PATH]{};
    ASSERT_GT(GetSystemDirectoryW(system_directory, MAX_PATH), 0u);
    const fs::path usual = fs::path(system_directory) / L"drivers\\etc\\hosts";
    struct Case {
        const char* name;
        std::optional<std::wstring> value;
        DWORD type;
        fs::path expected;
    };
    const Case cases[] = {
        {"a folder", L"D:\\resolver", REG_SZ, L"D:\\resolver\\hosts"},
        {"with a trailing backslash", L"D:\\resolver\\", REG_SZ, L"D:\\resolver\\hosts"},
        {"environment strings expanded", L"%SystemRoot%\\elsewhere", REG_EXPAND_SZ,
         fs::path(system_root) / L"elsewhere\\hosts"},
        {"not set", std::nullopt, REG_SZ, usual},
        {"empty", L"", REG_SZ, usual},
    };
    {
        const DataBasePath unchanged(L"C:\\windows\\system32\\drivers\\etc");
        EXPECT_EQ(utf8(hosts::hosts_path().native()), HOSTS_PATH_USED) << "Wine's own value";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DataBasePath value(c.value, c.type);
        EXPECT_EQ(hosts::hosts_path(), c.expected);
    }
    const DataBasePath relative(L"etc");
    try {
        hosts::hosts_path();
        ADD_FAILURE() << "a relative folder was taken";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\DataBasePath: etc "
                  "is not a full path.");
    }
}

} // namespace
