// End-to-end tests of the user's own lists beside the real HalvaneQuindle.exe:
// my_allowed_hosts.txt takes names out of the shipped block, my_blocked_hosts.txt adds
// names to it, and a line that is not a host name refuses the update. The test stands
// in for the notification area, so that every notice can be read exactly.

#include "e2e_support.hpp"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>

namespace {

using namespace e2e_support;

const std::string BLOCKED_HEADING = "# Added from my_blocked_hosts.txt beside HalvaneQuindle.exe";
const std::wstring ALLOWED = L"my_allowed_hosts.txt";
const std::wstring BLOCKED = L"my_blocked_hosts.txt";

// Every line break (CR LF, lone CR, lone LF) as LF.
std::string with_lf(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            result += text[i];
        }
    }
    return result;
}

// The shipped block list with LF line ends.
std::string shipped_list() {
    const auto bytes = read_file(wine_path(HQ_RESOURCES) / L"ad_hosts.txt");
    if (!bytes) {
        throw std::runtime_error("missing shipped ad_hosts.txt");
    }
    return with_lf(*bytes);
}

// The text with one stretch taken out; throws when it is not there, so that a case
// cannot pass on a list that lacks what it takes out.
std::string without(std::string text, std::string_view part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos) {
        throw std::runtime_error("the shipped list lacks: " + std::string(part));
    }
    return text.erase(at, part.size());
}

std::wstring wide(std::string_view text) {
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
    return result;
}

// The system's text for an error, as the program quotes it.
std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return utf8(text);
}

bool is_notice(const TrayCall& call) {
    return (call.flags & NIF_INFO) != 0;
}

// The lines of the hosts file's block, without their CR LF.
std::vector<std::string> block_lines(std::string_view hosts_text) {
    std::vector<std::string> lines;
    const std::size_t start = hosts_text.find(START_MARKER + "\r\n");
    const std::size_t end = hosts_text.find(END_MARKER, start);
    if (start == std::string_view::npos || end == std::string_view::npos) {
        return lines;
    }
    for (std::size_t at = start + START_MARKER.size() + 2; at < end;) {
        const std::size_t line_end = hosts_text.find("\r\n", at);
        lines.emplace_back(hosts_text.substr(at, line_end - at));
        at = line_end + 2;
    }
    return lines;
}

// Every case's name starts with "e2e", which is how ctest picks them out.
class e2eUserLists : public ::testing::Test {
  protected:
    // Declared first so that it is put back last, after the program has gone.
    HostsFile hosts;
    StandInTray tray;
    ProgramFolder folder;
    IpconfigRecorder ipconfig;

    const std::string ordinary_hosts = "127.0.0.1 localhost\r\n# local names\r\n";
    const std::string kept_hosts = "127.0.0.1 localhost\r\n# local names";

    void SetUp() override {
        hosts.write(ordinary_hosts);
        set_write_time(HostsFile::path(), long_ago());
    }

    void expect_hosts_untouched() {
        EXPECT_EQ(hosts.read(), ordinary_hosts);
        EXPECT_TRUE(same_time(write_time(HostsFile::path()), long_ago()))
            << "the hosts file was rewritten";
    }

    // The program and the data files it ships with, as an install folder holds them.
    fs::path install() {
        const fs::path program = folder.add_program();
        folder.add_resource(L"ad_hosts.txt");
        folder.add_resource(L"cat.ico");
        return program;
    }

    std::string path_of(std::wstring_view name) const { return utf8((folder / name).native()); }

    // The log up to the user's lists, as every update writes it.
    std::vector<std::string> log_head() const {
        return {
            "Starting update_hosts...",
            "Reading ad list from: " + path_of(L"ad_hosts.txt"),
            "Read " + std::to_string(read_file(folder / L"ad_hosts.txt").value_or("").size()) +
                " bytes from ad list.",
        };
    }

    // What the update logs for one of the user's files that it read.
    std::vector<std::string> log_of_file(std::wstring_view name, std::string_view what) const {
        return {
            "Reading " + std::string(what) + " from: " + path_of(name),
            "Read " + std::to_string(read_file(folder / name).value_or("").size()) +
                " bytes from " + std::string(what) + ".",
        };
    }

    HWND wait_until_shown(const Process& program) {
        const HWND window = program.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE);
        EXPECT_NE(window, nullptr) << "no window of class HalvaneQuindle";
        return window;
    }

    void close(const Process& program, HWND window) {
        ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
        ASSERT_TRUE(program.wait_for_exit()) << "the program did not end after Close";
        EXPECT_EQ(program.exit_code(), 0u);
    }

    // Closes the program once its workers have ended, so that every notice they post is
    // in before it ends.
    void close_after_the_workers(const Process& program, HWND window) {
        ASSERT_TRUE(wait_until([&] { return program.thread_count() == 1 || !program.running(); }))
            << "the program's workers did not end";
        close(program, window);
    }
};

// ---------------------------------------------------------------------------------
// The block with the user's files

struct ListsRow {
    const char* name;
    std::optional<std::string> allowed; // the file's bytes; nothing: no such file
    std::optional<std::string> blocked;
    // The block list that goes into the hosts file, made from the shipped one (LF ends).
    std::function<std::string(const std::string&)> expected_list;
    std::vector<std::string> lines_left_out; // block lines the shipped list has, not this one
    std::vector<std::string> lines_added;    // block lines this one has, not the shipped list
};

void PrintTo(const ListsRow& row, std::ostream* out) {
    *out << row.name;
}

class UserLists : public e2eUserLists, public ::testing::WithParamInterface<ListsRow> {};

TEST_P(UserLists, MakeTheBlockAndCloseTakesItAllOut) {
    const ListsRow& row = GetParam();
    const fs::path program_path = install();
    if (row.allowed) {
        write_file(folder / ALLOWED, *row.allowed);
    }
    if (row.blocked) {
        write_file(folder / BLOCKED, *row.blocked);
    }
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }))
        << "debug log so far:\n"
        << folder.debug_log().value_or("(none)");
    std::vector<std::string> expected_log = log_head();
    if (row.allowed) {
        std::ranges::copy(log_of_file(ALLOWED, "allowed hosts"), std::back_inserter(expected_log));
    }
    if (row.blocked) {
        std::ranges::copy(log_of_file(BLOCKED, "blocked hosts"), std::back_inserter(expected_log));
    }
    expected_log.insert(expected_log.end(), {"Opening HOSTS_PATH: " + test_files::HOSTS_PATH_USED,
                                             "Writing new content to hosts...", "Flushing DNS...",
                                             "Update completed successfully."});
    EXPECT_EQ(folder.logged(), expected_log);

    const std::string shipped = shipped_list();
    const std::optional<std::string> installed = hosts.read();
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, hosts_with_block(kept_hosts, with_crlf(row.expected_list(shipped))));
    const std::vector<std::string> lines = block_lines(*installed);
    const std::vector<std::string> shipped_lines =
        block_lines(hosts_with_block("", with_crlf(shipped)));
    for (const std::string& line : row.lines_left_out) {
        EXPECT_NE(std::ranges::find(shipped_lines, line), shipped_lines.end())
            << "the shipped list lacks " << line;
        EXPECT_EQ(std::ranges::find(lines, line), lines.end()) << "still blocked: " << line;
    }
    for (const std::string& line : row.lines_added) {
        EXPECT_NE(std::ranges::find(lines, line), lines.end()) << "not blocked: " << line;
    }

    const auto notice = tray.wait_for(is_notice);
    ASSERT_TRUE(notice) << "no start notice";
    EXPECT_EQ(notice->info, L"Ad blocking active.");

    close(program, window);
    EXPECT_EQ(hosts.read(), ordinary_hosts) << "every line of the block goes out on Close";
}

const std::string AD_G_LINES = "\n0.0.0.0 ad-g.doubleclick.net\n:: ad-g.doubleclick.net\n";

std::string unchanged(const std::string& shipped) {
    return shipped;
}

std::string without_ad_g(const std::string& shipped) {
    return without(shipped, AD_G_LINES.substr(1));
}

std::string with_users_names(const std::string& shipped) {
    return shipped + "\n" + BLOCKED_HEADING +
           "\n0.0.0.0 tracker.example\n:: tracker.example\n0.0.0.0 pasted.example\n"
           ":: pasted.example\n0.0.0.0 also.example\n:: also.example\n";
}

INSTANTIATE_TEST_SUITE_P(
    e2e, UserLists,
    ::testing::Values(
        // With neither file, the block and the log are exactly what they were before.
        ListsRow{"NeitherFile", std::nullopt, std::nullopt, unchanged, {}, {}},
        ListsRow{"FilesWithOnlyCommentsAndBlankLines",
                 "\xEF\xBB\xBF# Names to let through\r\n\r\n",
                 "# Names to block\n   \n\t# nothing yet\n",
                 unchanged,
                 {},
                 {}},
        ListsRow{"AllowedNameThatTheListLacks",
                 "not-in-the-list.example\r\n",
                 std::nullopt,
                 unchanged,
                 {},
                 {}},
        // An allowed shipped name goes on both families; the names beside it stay.
        ListsRow{"AllowedShippedName",
                 "# breaks my newsletter links\r\nAD-G.DoubleClick.NET.\r\n",
                 std::nullopt,
                 without_ad_g,
                 {"0.0.0.0 ad-g.doubleclick.net", ":: ad-g.doubleclick.net"},
                 {"0.0.0.0 ad-apac.doubleclick.net", ":: ad-apac.doubleclick.net"}},
        // The user's names are blocked on both families, from bare lines and from a
        // pasted hosts line alike.
        ListsRow{"BlockedNames",
                 std::nullopt,
                 "Tracker.Example\r\n0.0.0.0 pasted.example also.example # from a list\r\n"
                 "tracker.example\r\n",
                 with_users_names,
                 {},
                 {"0.0.0.0 tracker.example", ":: tracker.example", "0.0.0.0 pasted.example",
                  ":: pasted.example", "0.0.0.0 also.example", ":: also.example"}},
        ListsRow{"BothFiles",
                 "ad-g.doubleclick.net\n",
                 "tracker.example\n127.0.0.1 pasted.example\n:: also.example\n",
                 [](const std::string& shipped) { return with_users_names(without_ad_g(shipped)); },
                 {"0.0.0.0 ad-g.doubleclick.net", ":: ad-g.doubleclick.net"},
                 {"0.0.0.0 tracker.example", ":: tracker.example", "0.0.0.0 pasted.example",
                  ":: pasted.example"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// A file that cannot be used refuses the update

enum class Obstacle { none, directory, held_exclusively };

struct BadRow {
    const char* name;
    std::optional<std::string> allowed;
    std::optional<std::string> blocked;
    Obstacle obstacle; // in place of, or on, the file named by `file`
    std::wstring file; // the file that is refused
    std::string what;  // "allowed hosts" or "blocked hosts"
    std::string reason;
};

void PrintTo(const BadRow& row, std::ostream* out) {
    *out << row.name;
}

class BadUserList : public e2eUserLists, public ::testing::WithParamInterface<BadRow> {};

TEST_P(BadUserList, RefusesTheUpdateNamingTheFileAndTheLine) {
    const BadRow& row = GetParam();
    const fs::path program_path = install();
    if (row.allowed) {
        write_file(folder / ALLOWED, *row.allowed);
    }
    if (row.blocked) {
        write_file(folder / BLOCKED, *row.blocked);
    }
    if (row.obstacle == Obstacle::directory) {
        fs::create_directory(folder / row.file);
    }
    std::optional<FileHold> hold;
    if (row.obstacle == Obstacle::held_exclusively) {
        hold.emplace(folder / row.file);
        ASSERT_TRUE(hold->held());
    }
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    const auto notice = tray.wait_for(is_notice);
    ASSERT_TRUE(notice) << "no error notice";
    const std::string file_name = utf8(row.file);
    EXPECT_EQ(notice->info, wide("Error reading " + file_name + ": " + row.reason));
    EXPECT_EQ(notice->info_title, PROGRAM_TITLE);
    ASSERT_TRUE(wait_until([&] { return program.thread_count() == 1; }))
        << "the update did not end";
    std::vector<std::string> expected_log = log_head();
    if (row.file == BLOCKED && row.allowed) {
        std::ranges::copy(log_of_file(ALLOWED, "allowed hosts"), std::back_inserter(expected_log));
    }
    expected_log.push_back("Reading " + row.what + " from: " + path_of(row.file));
    expected_log.push_back("Error reading " + row.what + ": " + path_of(row.file) + ": " +
                           row.reason);
    EXPECT_EQ(folder.logged(), expected_log);
    expect_hosts_untouched();
    EXPECT_TRUE(ipconfig.runs().empty()) << "a flush ran without a change";
    hold.reset();

    close_after_the_workers(program, window);
    EXPECT_EQ(notices(tray.calls()),
              std::vector{wide("Error reading " + file_name + ": " + row.reason)})
        << "only the error is shown: nothing blocks";
    expect_hosts_untouched();
}

const std::string NOT_A_NAME = " is not a host name: ";
const std::string NOT_ASCII =
    "it has a character outside ASCII; write an international name in its xn-- form";

INSTANTIATE_TEST_SUITE_P(
    e2e, BadUserList,
    ::testing::Values(
        BadRow{"NoteWithoutHash", std::nullopt,
               "ads.example\r\n# fine\r\nbad.example because it tracks\r\n", Obstacle::none,
               BLOCKED, "blocked hosts",
               "line 3: bad.example because ...: more than one name without a blocking address "
               "ahead of them; write one name a line, and \"#\" ahead of a note"},
        BadRow{"Redirect", std::nullopt, "6.6.6.6 mybank.example\r\n", Obstacle::none, BLOCKED,
               "blocked hosts",
               "line 1: 6.6.6.6 is not a blocking address (0.0.0.0, 127.0.0.1, :: or ::1) or a "
               "host name"},
        BadRow{"NameThatIsNotAscii", "ads.example\ncaf\xC3\xA9.example\n", std::nullopt,
               Obstacle::none, ALLOWED, "allowed hosts",
               "line 2: caf\xC3\xA9.example" + NOT_A_NAME + NOT_ASCII},
        BadRow{"UrlAfterAGoodAllowedFile", "ads.example\n", "https://ads.example/\n",
               Obstacle::none, BLOCKED, "blocked hosts",
               "line 1: https://ads.example/" + NOT_A_NAME +
                   "it holds \":\", which is not a letter, a digit, \"-\", \"_\" or \".\""},
        BadRow{"NotUtf8", "ads.example\n\xFF\n", std::nullopt, Obstacle::none, ALLOWED,
               "allowed hosts", "invalid UTF-8 at byte 12"},
        BadRow{"HeldOpenWithoutSharing", "ads.example\n", std::nullopt, Obstacle::held_exclusively,
               ALLOWED, "allowed hosts", system_text(ERROR_SHARING_VIOLATION)},
        BadRow{"DirectoryInItsPlace", std::nullopt, std::nullopt, Obstacle::directory, BLOCKED,
               "blocked hosts", system_text(ERROR_ACCESS_DENIED)}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
