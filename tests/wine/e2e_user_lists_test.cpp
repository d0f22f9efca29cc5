// End-to-end tests of the user's own lists beside the real HalvaneQuindle.exe:
// my_allowed_hosts.txt takes names out of the shipped block, my_blocked_hosts.txt adds
// names to it, and what is wrong with either costs only that, never the block. The test stands
// in for the notification area, so that every notice can be read exactly.

#include "e2e_support.hpp"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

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

    void SetUp() override { hosts.write(ordinary_hosts); }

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
        ASSERT_TRUE(program.wait_for_exit())
            << "the program did not end after Close; its debug log:\n"
            << folder.debug_log().value_or("(none)");
        EXPECT_EQ(program.exit_code(), 0u);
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
// What is wrong with a list costs that alone, and the block goes in

enum class Obstacle { none, directory, held_exclusively, held_by_an_editor };

struct FaultRow {
    const char* name;
    std::optional<std::string> allowed;
    std::optional<std::string> blocked;
    Obstacle obstacle; // in place of, or on, the file named by `file`
    std::wstring file;
    std::function<std::string(const std::string&)> expected_list;
    // The notices ahead of the start notice, in order, and the log's lines for the user's
    // files. In these and in the files, {allowed} and {blocked} stand for the files'
    // paths, {allowed bytes} and {blocked bytes} for their sizes, {computer} for the
    // computer's name.
    std::vector<std::string> notices;
    std::vector<std::string> log;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string computer_name() {
    wchar_t name[256];
    DWORD size = std::size(name);
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        throw std::runtime_error("GetComputerNameExW failed");
    }
    return utf8({name, size});
}

// The text as UTF-16 little-endian with its byte-order mark, as Windows PowerShell 5.1's
// Out-File and ">" write it. ASCII text only.
std::string out_file(std::string_view text) {
    std::string bytes = "\xFF\xFE";
    for (const char c : text) {
        bytes.append({c, '\0'});
    }
    return bytes;
}

class FaultyUserList : public e2eUserLists, public ::testing::WithParamInterface<FaultRow> {
  protected:
    std::string expanded(std::string text) const {
        for (const auto& [key, name] : {std::pair{"{allowed", ALLOWED}, {"{blocked", BLOCKED}}) {
            text = replaced(text, std::string(key) + " bytes}",
                            std::to_string(read_file(folder / name).value_or("").size()));
            text = replaced(text, std::string(key) + "}", path_of(name));
        }
        return replaced(text, "{computer}", computer_name());
    }
};

TEST_P(FaultyUserList, CostsOnlyWhatIsWrongAndTheBlockGoesIn) {
    const FaultRow& row = GetParam();
    const fs::path program_path = install();
    if (row.allowed) {
        write_file(folder / ALLOWED, expanded(*row.allowed));
    }
    if (row.blocked) {
        write_file(folder / BLOCKED, expanded(*row.blocked));
    }
    std::optional<FileHold> hold;
    if (row.obstacle == Obstacle::directory) {
        fs::create_directory(folder / row.file);
    } else if (row.obstacle == Obstacle::held_exclusively) {
        hold.emplace(folder / row.file);
    } else if (row.obstacle == Obstacle::held_by_an_editor) {
        hold.emplace(folder / row.file, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     GENERIC_READ | GENERIC_WRITE | DELETE);
    }
    ASSERT_TRUE(!hold || hold->held());
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }))
        << "debug log so far:\n"
        << folder.debug_log().value_or("(none)");
    hold.reset();
    std::vector<std::string> expected_log = log_head();
    for (const std::string& line : row.log) {
        expected_log.push_back(expanded(line));
    }
    expected_log.insert(expected_log.end(), {"Opening HOSTS_PATH: " + test_files::HOSTS_PATH_USED,
                                             "Writing new content to hosts...", "Flushing DNS...",
                                             "Update completed successfully."});
    EXPECT_EQ(folder.logged(), expected_log);
    EXPECT_EQ(hosts.read(),
              hosts_with_block(kept_hosts, with_crlf(row.expected_list(shipped_list()))));

    ASSERT_TRUE(tray.wait_for([](const TrayCall& call) {
        return is_notice(call) && call.info == L"Ad blocking active.";
    })) << "no start notice";
    std::vector<std::wstring> expected_notices;
    for (const std::string& notice : row.notices) {
        expected_notices.push_back(wide(expanded(notice)));
    }
    expected_notices.push_back(L"Ad blocking active.");
    EXPECT_EQ(notices(tray.calls()), expected_notices);

    close(program, window);
    EXPECT_EQ(hosts.read(), ordinary_hosts) << "every line of the block goes out on Close";
}

const std::string SEVERAL = ": more than one name without a blocking address ahead of them; "
                            "write one name a line, and \"#\" ahead of a note";

std::string with_tracker(const std::string& shipped) {
    return shipped + "\n" + BLOCKED_HEADING + "\n0.0.0.0 tracker.example\n:: tracker.example\n";
}

INSTANTIATE_TEST_SUITE_P(
    e2e, FaultyUserList,
    ::testing::Values(
        // One notice for each file: the first bad line, and how many were skipped.
        FaultRow{
            "BadLinesInEachFile",
            "ad-g.doubleclick.net\r\nad-g doubleclick\r\n",
            "tracker.example\r\nbad.example because it tracks\r\n# mine\r\nhttps://x.example/\r\n",
            Obstacle::none,
            L"",
            [](const std::string& shipped) { return with_tracker(without_ad_g(shipped)); },
            {"Skipped line 2 of my_allowed_hosts.txt: ad-g doubleclick" + SEVERAL,
             "Skipped 2 lines of my_blocked_hosts.txt; the first, line 2: bad.example "
             "because ..." +
                 SEVERAL},
            {"Reading allowed hosts from: {allowed}",
             "Read {allowed bytes} bytes from allowed hosts.",
             "Skipped line 2 of allowed hosts: ad-g doubleclick" + SEVERAL,
             "Reading blocked hosts from: {blocked}",
             "Read {blocked bytes} bytes from blocked hosts.",
             "Skipped line 2 of blocked hosts: bad.example because ..." + SEVERAL,
             "Skipped line 4 of blocked hosts: https://x.example/ is not a host name: it holds "
             "\":\", which is not a letter, a digit, \"-\", \"_\" or \".\""}},
        // The head of a public hosts file, the computer's own name and one of Microsoft's.
        FaultRow{"PastedHostsFile",
                 std::nullopt,
                 "127.0.0.1 localhost\r\n::1 localhost\r\n255.255.255.255 broadcasthost\r\n"
                 "fe80::1%lo0 localhost\r\n0.0.0.0 0.0.0.0\r\n0.0.0.0 {computer}\r\n"
                 "0.0.0.0 tracker.example\r\n0.0.0.0 www.microsoft.com\r\n",
                 Obstacle::none,
                 L"",
                 with_tracker,
                 {"Skipped line 8 of my_blocked_hosts.txt: www.microsoft.com is one of "
                  "Microsoft's names (under microsoft.com): Microsoft Defender resets a hosts "
                  "file that blocks them"},
                 {"Reading blocked hosts from: {blocked}",
                  "Read {blocked bytes} bytes from blocked hosts.",
                  "Skipped line 8 of blocked hosts: www.microsoft.com is one of Microsoft's names "
                  "(under microsoft.com): Microsoft Defender resets a hosts file that blocks them",
                  "Passed over in blocked hosts: 3 names of this machine, 2 entries on addresses "
                  "that do not block, 1 address where a name belongs."}},
        // A file that cannot be read is left out; the shipped list and the other file go in.
        FaultRow{
            "UnreadableBlockedFile",
            "ad-g.doubleclick.net\r\n",
            "tracker.example\r\n",
            Obstacle::held_exclusively,
            BLOCKED,
            without_ad_g,
            {"Error reading my_blocked_hosts.txt, so it is left out: " +
             system_text(ERROR_SHARING_VIOLATION)},
            {"Reading allowed hosts from: {allowed}",
             "Read {allowed bytes} bytes from allowed hosts.",
             "Reading blocked hosts from: {blocked}",
             "Error reading blocked hosts: {blocked}: " + system_text(ERROR_SHARING_VIOLATION)}},
        FaultRow{"UnreadableAllowedFile",
                 "ad-g.doubleclick.net\r\n",
                 "tracker.example\r\n",
                 Obstacle::held_exclusively,
                 ALLOWED,
                 with_tracker,
                 {"Error reading my_allowed_hosts.txt, so it is left out: " +
                  system_text(ERROR_SHARING_VIOLATION)},
                 {"Reading allowed hosts from: {allowed}",
                  "Error reading allowed hosts: {allowed}: " + system_text(ERROR_SHARING_VIOLATION),
                  "Reading blocked hosts from: {blocked}",
                  "Read {blocked bytes} bytes from blocked hosts."}},
        FaultRow{
            "FolderInPlaceOfTheBlockedFile",
            "ad-g.doubleclick.net\r\n",
            std::nullopt,
            Obstacle::directory,
            BLOCKED,
            without_ad_g,
            {"Error reading my_blocked_hosts.txt, so it is left out: it is a folder, not a file"},
            {"Reading allowed hosts from: {allowed}",
             "Read {allowed bytes} bytes from allowed hosts.",
             "Reading blocked hosts from: {blocked}",
             "Error reading blocked hosts: {blocked}: it is a folder, not a file"}},
        FaultRow{"LargerThanTwoMiB",
                 std::nullopt,
                 "tracker.example\r\n" + std::string(2 * 1024 * 1024, '#'),
                 Obstacle::none,
                 L"",
                 unchanged,
                 {"Error reading my_blocked_hosts.txt, so it is left out: it is larger than 2 MiB"},
                 {"Reading blocked hosts from: {blocked}",
                  "Error reading blocked hosts: {blocked}: it is larger than 2 MiB"}},
        // An editor or a sync client that holds the file open for writing keeps nothing out.
        FaultRow{"HeldOpenForWritingByAnEditor",
                 std::nullopt,
                 "tracker.example\r\n",
                 Obstacle::held_by_an_editor,
                 BLOCKED,
                 with_tracker,
                 {},
                 {"Reading blocked hosts from: {blocked}",
                  "Read {blocked bytes} bytes from blocked hosts."}},
        // Text as Windows writes it: PowerShell's UTF-16, an older Notepad's ANSI comment.
        FaultRow{"Utf16FromOutFileAndAnAnsiComment",
                 "# f\xFCr den Newsletter\r\nad-g.doubleclick.net # \xE9t\xE9\r\n",
                 out_file("Tracker.Example\r\n0.0.0.0 pasted.example also.example\r\n"),
                 Obstacle::none,
                 L"",
                 [](const std::string& shipped) { return with_users_names(without_ad_g(shipped)); },
                 {},
                 {"Reading allowed hosts from: {allowed}",
                  "Read {allowed bytes} bytes from allowed hosts.",
                  "Reading blocked hosts from: {blocked}",
                  "Read {blocked bytes} bytes from blocked hosts."}}),
    [](const auto& info) { return std::string(info.param.name); });

// The distinct names of a block list's entry lines.
std::size_t names_in(std::string_view list) {
    std::set<std::string> names;
    std::istringstream lines{std::string(list)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string field;
        for (fields >> field; fields >> field;) {
            names.insert(field);
        }
    }
    return names.size();
}

// The block holds at most 10,000 names, the shipped list's and the user's together.
TEST_F(e2eUserLists, e2eBlockedNamesPastTheLimitAreLeftOut) {
    const fs::path program_path = install();
    const std::string shipped = shipped_list();
    const std::size_t room = 10000 - names_in(shipped);
    std::string blocked;
    std::string expected = shipped + "\n" + BLOCKED_HEADING + "\n";
    for (std::size_t i = 0; i < 10000; ++i) {
        const std::string name = "user" + std::to_string(i) + ".example";
        blocked += name + "\r\n";
        if (i < room) {
            expected += "0.0.0.0 " + name + "\n:: " + name + "\n";
        }
    }
    write_file(folder / BLOCKED, blocked);
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }));
    const std::string left_out = "Left out " + std::to_string(10000 - room) + " names of ";
    const std::string why = ": the block holds at most 10000 names.";
    EXPECT_TRUE(folder.has_logged(left_out + "blocked hosts" + why));
    EXPECT_EQ(hosts.read(), hosts_with_block(kept_hosts, with_crlf(expected)));
    ASSERT_TRUE(tray.wait_for([](const TrayCall& call) {
        return is_notice(call) && call.info == L"Ad blocking active.";
    }));
    EXPECT_EQ(notices(tray.calls()),
              (std::vector<std::wstring>{wide(left_out + "my_blocked_hosts.txt" + why),
                                         L"Ad blocking active."}));
    close(program, window);
}

} // namespace
