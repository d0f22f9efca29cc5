// End-to-end tests of the real HalvaneQuindle.exe: each case copies the program into
// a fresh folder, sets up the prefix's hosts file, starts the program as a separate
// process and watches what a user would see. The test itself stands in for the
// notification area, so that every icon, tooltip and notice can be read exactly.

#include "e2e_support.hpp"

#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

using namespace e2e_support;

const wchar_t* const ERROR_BOX_TITLE = L"Halvane Quindle Error";
const wchar_t* const MENU_CLASS = L"#32768";
const std::string ERROR_WRITING_HOSTS = "Error writing hosts: ";

std::string shipped(std::wstring_view name) {
    const auto bytes = read_file(wine_path(HQ_RESOURCES) / name);
    if (!bytes) {
        throw std::runtime_error("missing shipped file " + utf8(name));
    }
    return *bytes;
}

std::wstring from_ansi(std::string_view text) {
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::vector<std::wstring> folder_listing(const fs::path& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().native());
    }
    std::ranges::sort(names);
    return names;
}

// The files that are in the folder now and were not before.
std::vector<std::wstring> files_added(const fs::path& folder,
                                      const std::vector<std::wstring>& before) {
    std::vector<std::wstring> added;
    for (const std::wstring& name : folder_listing(folder)) {
        if (std::ranges::find(before, name) == before.end()) {
            added.push_back(name);
        }
    }
    return added;
}

auto call_is(DWORD message) {
    return [message](const TrayCall& call) {
        return call.message == message;
    };
}

bool is_notice(const TrayCall& call) {
    return (call.flags & NIF_INFO) != 0;
}

// "Ad blocking active.": shown only once the update has installed the block.
bool is_start_notice(const TrayCall& call) {
    return call.info == L"Ad blocking active.";
}

bool similar(Rgb actual, Rgb expected) {
    return std::abs(actual.red - expected.red) <= 8 &&
           std::abs(actual.green - expected.green) <= 8 &&
           std::abs(actual.blue - expected.blue) <= 8;
}

// Every case's name starts with "e2e" (this fixture, or the prefix of a table's
// instantiation), which is how ctest picks them out: ctest -R e2e.
class e2e : public ::testing::Test {
  protected:
    // Declared first so that it is put back last, after the program has gone.
    HostsFile hosts;
    StandInTray tray;
    ProgramFolder folder;
    IpconfigRecorder ipconfig;

    const std::string ordinary_hosts = "127.0.0.1 localhost\r\n# local names\r\n";

    // The hosts file with the given content and an old last-write time, so that a
    // rewrite shows in the time as well.
    void set_hosts(std::string_view bytes) {
        hosts.write(bytes);
        set_write_time(HostsFile::path(), long_ago());
    }

    void expect_hosts_untouched(std::string_view bytes) {
        EXPECT_EQ(hosts.read(), bytes);
        EXPECT_TRUE(same_time(write_time(HostsFile::path()), long_ago()))
            << "the hosts file was rewritten";
    }

    // A flush of the resolver cache, as the program must run it after it changed the
    // hosts file: "ipconfig /flushdns" from the system directory.
    static IpconfigRun flush(bool block_in_hosts) {
        return IpconfigRun{.program = utf8(system_ipconfig().native()),
                           .arguments = "/flushdns",
                           .hosts_had_block = block_in_hosts};
    }

    // The program and the data files it ships with, as an install folder holds them.
    fs::path install(bool with_list = true, bool with_icon = true) {
        const fs::path program = folder.add_program();
        if (with_list) {
            folder.add_resource(L"ad_hosts.txt");
        }
        if (with_icon) {
            folder.add_resource(L"cat.ico");
        }
        return program;
    }

    // Waits for the program's window and its icon; returns the window.
    HWND wait_until_shown(const Process& program) {
        const HWND window = program.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE);
        EXPECT_NE(window, nullptr) << "no window of class HalvaneQuindle";
        EXPECT_TRUE(tray.wait_for(call_is(NIM_ADD))) << "no icon was added";
        return window;
    }

    // Waits until the program's icon shows and its update has put the block in and
    // flushed; returns its window.
    HWND wait_until_blocking(const Process& program) {
        const HWND window = wait_until_shown(program);
        EXPECT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }))
            << "the update did not complete";
        return window;
    }

    // Chooses "Close" as the menu does and waits for the program to end.
    void close(const Process& program, HWND window) {
        ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
        ASSERT_TRUE(program.wait_for_exit())
            << "the program did not end after Close; its debug log:\n"
            << folder.debug_log().value_or("(none)");
    }

    // The crash's error box; null when the program ended without one.
    HWND wait_for_error_box(const Process& program) {
        HWND box = nullptr;
        EXPECT_TRUE(wait_until([&] {
            box = FindWindowW(nullptr, ERROR_BOX_TITLE);
            return box != nullptr || !program.running();
        }));
        return box;
    }

    // A crash whose log cannot be written: no error box, and a failure status. The box
    // would keep the program running until answered, so a program that ends without
    // the box having been seen has shown none.
    void expect_crash_without_box(Process& program) {
        HWND box = nullptr;
        ASSERT_TRUE(wait_until([&] {
            box = FindWindowW(nullptr, ERROR_BOX_TITLE);
            return box != nullptr || !program.running();
        }));
        EXPECT_EQ(box, nullptr) << "an error box was shown";
        if (box != nullptr) {
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        ASSERT_TRUE(program.wait_for_exit());
        EXPECT_NE(program.exit_code(), 0u);
    }

    // Closes the program once its workers (the update and the start notice) have ended
    // and it runs on its main thread alone. A notice they post is queued ahead of Close
    // then, and reaches the notification area before the program ends: so the notices
    // read after it has ended are all it will ever show.
    void close_after_the_workers(const Process& program, HWND window) {
        ASSERT_TRUE(wait_until([&] { return program.thread_count() == 1 || !program.running(); }))
            << "the program's workers did not end; it runs " << program.thread_count()
            << " threads";
        close(program, window);
    }

    void expect_icon_removed_last() {
        const auto calls = tray.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE))
            << "the icon was not removed, or was touched again after its removal";
    }
};

// ---------------------------------------------------------------------------------
// A normal start, its block and notice, then Close

struct StartRow {
    const char* name;
    std::string hosts;
    std::string kept; // the hosts text that the block goes behind
    bool replaces_older_block;
    std::string after_close;
};

void PrintTo(const StartRow& row, std::ostream* out) {
    *out << row.name;
}

class StartAndClose : public e2e, public ::testing::WithParamInterface<StartRow> {};

TEST_P(StartAndClose, InstallsTheBlockNoticesItAndTakesItOutOnClose) {
    const StartRow& row = GetParam();
    set_hosts(row.hosts);
    const fs::path program_path = install();
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    const auto added = tray.wait_for(call_is(NIM_ADD));
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->well_formed);
    EXPECT_EQ(added->window, static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(window)));
    EXPECT_EQ(added->tip, L"Halvane Quindle");
    const UINT needed = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    EXPECT_EQ(added->flags & needed, needed);
    EXPECT_NE(added->callback_message, 0u);
    EXPECT_TRUE(added->icon) << "no icon bitmap came with the icon";
    const auto version = tray.wait_for(call_is(NIM_SETVERSION));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->timeout_or_version, static_cast<UINT>(NOTIFYICON_VERSION_4));

    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }))
        << "debug log so far:\n"
        << folder.debug_log().value_or("(none)");
    std::vector<std::string> expected_log{
        "Starting update_hosts...",
        "Reading ad list from: " + utf8((folder / L"ad_hosts.txt").native()),
        "Read " + std::to_string(shipped(L"ad_hosts.txt").size()) + " bytes from ad list.",
        "Opening HOSTS_PATH: " + test_files::HOSTS_PATH_USED,
    };
    if (row.replaces_older_block) {
        expected_log.emplace_back("Removing old block...");
    }
    expected_log.insert(expected_log.end(), {"Writing new content to hosts...", "Flushing DNS...",
                                             "Update completed successfully."});
    EXPECT_EQ(folder.logged(), expected_log);
    EXPECT_EQ(hosts.read(), hosts_with_block(row.kept, with_crlf(shipped(L"ad_hosts.txt"))));
    EXPECT_EQ(ipconfig.runs(), std::vector{flush(true)}) << "one flush after the block went in";

    const auto notice = tray.wait_for(is_notice);
    ASSERT_TRUE(notice) << "no start notice";
    EXPECT_EQ(notice->info, L"Ad blocking active.");
    EXPECT_EQ(notice->info_title, L"Halvane Quindle");

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), row.after_close);
    // Close starts its flush and ends without waiting for it.
    EXPECT_TRUE(IpconfigRecorder::wait_for_runs()) << "Close's flush did not end";
    EXPECT_EQ(ipconfig.runs(), (std::vector{flush(true), flush(false)}))
        << "one more flush after the block went out";
    expect_icon_removed_last();
    EXPECT_EQ(notices(tray.calls()), std::vector<std::wstring>{L"Ad blocking active."});
    EXPECT_EQ(folder.logged(), expected_log) << "Close must not write to the debug log";
    EXPECT_FALSE(fs::exists(folder / L"crash_log.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    e2e, StartAndClose,
    ::testing::Values(StartRow{"WithoutBlock", "127.0.0.1 localhost\r\n# local names\r\n",
                               "127.0.0.1 localhost\r\n# local names", false,
                               "127.0.0.1 localhost\r\n# local names\r\n"},
                      StartRow{"WithOlderBlock",
                               "\r\n127.0.0.1 localhost\r\n\r\n" + START_MARKER +
                                   "\r\n0.0.0.0 old.example\r\n" + END_MARKER +
                                   "\r\n::1 localhost\r\n\r\n",
                               "127.0.0.1 localhost\r\n\r\n\r\n::1 localhost", true,
                               "127.0.0.1 localhost\r\n\r\n\r\n::1 localhost\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// The menu, opened the way the notification area reports clicks

struct MenuRow {
    const char* name;
    WORD event; // what NOTIFYICON_VERSION_4 puts in the low word of lParam
};

void PrintTo(const MenuRow& row, std::ostream* out) {
    *out << row.name;
}

class IconMenu : public e2e, public ::testing::WithParamInterface<MenuRow> {};

TEST_P(IconMenu, OpensAndItsFirstItemCloses) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    const auto added = tray.wait_for(call_is(NIM_ADD));
    ASSERT_TRUE(added);
    ASSERT_TRUE(tray.wait_for(call_is(NIM_SETVERSION)));
    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }));

    // Version 4: the anchor point in wParam, the event and the icon id in lParam.
    ASSERT_TRUE(PostMessageW(window, added->callback_message, MAKEWPARAM(1012, 758),
                             MAKELPARAM(GetParam().event, added->id)));
    HWND menu = nullptr;
    ASSERT_TRUE(wait_until([&] {
        menu = program.find_window(MENU_CLASS);
        return menu != nullptr && IsWindowVisible(menu);
    })) << "no menu opened";

    // The first item, chosen with the keyboard: Down, then Enter.
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYUP, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(menu, WM_KEYUP, VK_RETURN, 0);
    ASSERT_TRUE(program.wait_for_exit()) << "the menu's first item did not close the program";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    expect_icon_removed_last();
}

INSTANTIATE_TEST_SUITE_P(e2e, IconMenu,
                         ::testing::Values(MenuRow{"RightClick", WM_CONTEXTMENU},
                                           MenuRow{"LeftClick", NIN_SELECT}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// Close before the update and the start notice are through

struct EarlyCloseRow {
    const char* name;
    bool with_list;
};

void PrintTo(const EarlyCloseRow& row, std::ostream* out) {
    *out << row.name;
}

class EarlyClose : public e2e, public ::testing::WithParamInterface<EarlyCloseRow> {};

TEST_P(EarlyClose, EndsWithoutWaitingOutTheStartNoticeAndLeavesNoBlock) {
    // One line with one line break: what the file looks like after a block went in and
    // out again, so the bytes are the same whichever of update and Close came first.
    const std::string original = "127.0.0.1 localhost\r\n";
    set_hosts(original);
    Process program(install(GetParam().with_list));
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    // The notice worker waits two seconds before its notice, but stops waiting once the
    // icon has stopped: a copy that lived on for it would swallow a start made meanwhile.
    // Without a list the update is over at once and Close has nothing to take out, so
    // there only the notice worker could keep the process.
    const auto closed = std::chrono::steady_clock::now();
    close(program, window);
    const auto took = std::chrono::steady_clock::now() - closed;
    EXPECT_LT(took, 1s) << "Close took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms: the notice worker's wait kept the process";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), original);
    expect_icon_removed_last();
}

INSTANTIATE_TEST_SUITE_P(e2e, EarlyClose,
                         ::testing::Values(EarlyCloseRow{"WhileTheUpdateRuns", true},
                                           EarlyCloseRow{"AfterTheUpdateFailed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// An ad list that cannot be used

struct ListRow {
    const char* name;
    std::optional<std::string> list; // nothing: no ad_hosts.txt at all
};

void PrintTo(const ListRow& row, std::ostream* out) {
    *out << row.name;
}

class BadAdList : public e2e, public ::testing::WithParamInterface<ListRow> {};

TEST_P(BadAdList, LeavesHostsAloneAndShowsOnlyTheError) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install(/*with_list=*/false);
    if (GetParam().list) {
        write_file(folder / L"ad_hosts.txt", *GetParam().list);
    }
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    const auto notice = tray.wait_for(is_notice);
    ASSERT_TRUE(notice) << "no error notice";
    EXPECT_EQ(notice->info, L"Error reading ad_hosts.txt.");
    EXPECT_EQ(notice->info_title, L"Halvane Quindle");
    expect_hosts_untouched(ordinary_hosts);
    const auto log = folder.logged();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "Starting update_hosts...");
    EXPECT_EQ(log[1], "Reading ad list from: " + utf8((folder / L"ad_hosts.txt").native()));
    EXPECT_EQ(std::ranges::count(log, "Writing new content to hosts..."), 0);

    close_after_the_workers(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(notices(tray.calls()), std::vector<std::wstring>{L"Error reading ad_hosts.txt."});
    expect_hosts_untouched(ordinary_hosts);
    expect_icon_removed_last();
}

INSTANTIATE_TEST_SUITE_P(e2e, BadAdList,
                         ::testing::Values(ListRow{"Missing", std::nullopt}, ListRow{"Empty", ""},
                                           ListRow{"NotUtf8", "0.0.0.0 ads.example\n\xC3\x28\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// A hosts file that cannot be read or replaced

struct HostsRow {
    const char* name;
    std::string hosts;
    std::optional<DWORD> held_open_sharing; // the test holds the file open so meanwhile
};

void PrintTo(const HostsRow& row, std::ostream* out) {
    *out << row.name;
}

// ASCII text as an older Notepad saves "Unicode": UTF-16LE behind its byte order mark.
std::string utf16_with_bom(std::string_view ascii) {
    std::string bytes = "\xFF\xFE";
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

class BadHostsFile : public e2e, public ::testing::WithParamInterface<HostsRow> {};

TEST_P(BadHostsFile, IsLeftAsItWasAndTheErrorIsShown) {
    const HostsRow& row = GetParam();
    set_hosts(row.hosts);
    const fs::path etc = HostsFile::path().parent_path();
    const auto etc_before = folder_listing(etc);
    std::optional<FileHold> hold;
    if (row.held_open_sharing) {
        hold.emplace(HostsFile::path(), *row.held_open_sharing);
        ASSERT_TRUE(hold->held());
    }
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    const auto notice = tray.wait_for(is_notice);
    ASSERT_TRUE(notice) << "no error notice";
    const std::string text = utf8(notice->info);
    EXPECT_TRUE(text.starts_with(ERROR_WRITING_HOSTS) && text.size() > ERROR_WRITING_HOSTS.size())
        << text;
    EXPECT_EQ(notice->info_title, L"Halvane Quindle");
    if (hold) {
        hold->release();
    }
    expect_hosts_untouched(row.hosts);
    EXPECT_EQ(files_added(etc, etc_before), std::vector<std::wstring>{})
        << "a temporary file was left beside hosts";
    EXPECT_FALSE(folder.has_logged("Update completed successfully."));

    close_after_the_workers(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(notices(tray.calls()).size(), 1u) << "the start notice, or a second error, was shown";
    expect_hosts_untouched(row.hosts);
    expect_icon_removed_last();
}

INSTANTIATE_TEST_SUITE_P(
    e2e, BadHostsFile,
    ::testing::Values(HostsRow{"HeldOpenWithoutSharing", "127.0.0.1 localhost\r\n# local names\r\n",
                               0},
                      HostsRow{"HeldOpenForReadingOnly", "127.0.0.1 localhost\r\n# local names\r\n",
                               FILE_SHARE_READ},
                      HostsRow{"NotUtf8", "127.0.0.1 localhost\r\n# caf\xE9\r\n", std::nullopt},
                      HostsRow{"Utf16", utf16_with_bom("127.0.0.1 localhost\r\n"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// A cat.ico that is not an icon: the crash report

struct IconRow {
    const char* name;
    std::string (*bytes)();
};

void PrintTo(const IconRow& row, std::ostream* out) {
    *out << row.name;
}

class BadIcon : public e2e, public ::testing::WithParamInterface<IconRow> {};

TEST_P(BadIcon, WritesTheCrashLogShowsTheBoxAndRunsNothing) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install(/*with_list=*/true, /*with_icon=*/false);
    write_file(folder / L"cat.ico", GetParam().bytes());
    Process program(program_path);

    const HWND box = wait_for_error_box(program);
    ASSERT_NE(box, nullptr) << "no error box; exit status " << program.exit_code();

    const auto crash_log = read_file(folder / L"crash_log.txt");
    ASSERT_TRUE(crash_log) << "no crash_log.txt";
    const std::string prefix = "Crash Error: ";
    ASSERT_TRUE(crash_log->starts_with(prefix)) << *crash_log;
    const std::string error = crash_log->substr(prefix.size());
    EXPECT_NE(error.find("cat.ico"), std::string::npos) << error;
    EXPECT_FALSE(error.ends_with("\n")) << "crash_log.txt ends with a line break";
    // The box's window can be found before its text is in it.
    const std::wstring expected_text = L"Application encountered an error: " + from_ansi(error);
    std::vector<std::wstring> texts;
    EXPECT_TRUE(wait_until([&] {
        texts = child_texts(box);
        return std::ranges::find(texts, expected_text) != texts.end();
    })) << "box text is not: "
        << utf8(expected_text);
    EXPECT_NE(std::ranges::find(texts, L"OK"), texts.end());

    ASSERT_TRUE(PostMessageW(box, WM_COMMAND, IDOK, 0));
    ASSERT_TRUE(program.wait_for_exit()) << "the program did not end after OK";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_FALSE(folder.debug_log()) << "a worker ran: " << *folder.debug_log();
    expect_hosts_untouched(ordinary_hosts);
    EXPECT_TRUE(tray.calls().empty()) << "the icon was added";
}

INSTANTIATE_TEST_SUITE_P(e2e, BadIcon,
                         ::testing::Values(IconRow{"TextFile",
                                                   [] {
                                                       return std::string(
                                                           "this is not an icon\r\n");
                                                   }},
                                           IconRow{"TruncatedIcon",
                                                   [] {
                                                       return shipped(L"cat.ico").substr(0, 40);
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(e2e, CrashThatCannotBeLoggedShowsNoBoxAndFails) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install(/*with_list=*/true, /*with_icon=*/false);
    write_file(folder / L"cat.ico", "this is not an icon\r\n");
    fs::create_directory(folder / L"crash_log.txt");
    Process program(program_path);

    expect_crash_without_box(program);
    EXPECT_FALSE(folder.debug_log());
    expect_hosts_untouched(ordinary_hosts);
    EXPECT_TRUE(tray.calls().empty());
}

// The tray fails to start once the update has begun, in a build of the program made to
// fail so: the crash box may wait long for someone, so the block goes before it, the
// update's as well as one an earlier run left.
TEST_F(e2e, CrashAfterTheUpdateBeganTakesTheBlockOutBeforeTheBox) {
    set_hosts(ordinary_hosts + "\r\n" + START_MARKER + "\r\n0.0.0.0 left.example\r\n" + END_MARKER +
              "\r\n");
    const fs::path program_path = install();
    fs::copy_file(wine_path(HQ_PROGRAM_TRAY_FAILS), program_path,
                  fs::copy_options::overwrite_existing);
    Process program(program_path);

    const HWND box = wait_for_error_box(program);
    ASSERT_NE(box, nullptr) << "no error box; exit status " << program.exit_code();
    const auto hosts_with_the_box = hosts.read();
    EXPECT_EQ(read_file(folder / L"crash_log.txt"),
              "Crash Error: The tray failed to start (a test's build).");
    ASSERT_TRUE(PostMessageW(box, WM_COMMAND, IDOK, 0));
    ASSERT_TRUE(program.wait_for_exit()) << "the program did not end after OK";

    EXPECT_EQ(hosts_with_the_box, "127.0.0.1 localhost\r\n# local names\r\n")
        << "the box showed with a block in the hosts file";
    EXPECT_EQ(hosts.read(), "127.0.0.1 localhost\r\n# local names\r\n");
    EXPECT_EQ(program.exit_code(), 0u);
}

// ---------------------------------------------------------------------------------
// No cat.ico: the drawn icon

TEST_F(e2e, MissingIconFileGivesTheDrawnGreenDisc) {
    set_hosts(ordinary_hosts);
    Process program(install(/*with_list=*/true, /*with_icon=*/false));
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    const auto added = tray.wait_for(call_is(NIM_ADD));
    ASSERT_TRUE(added && added->icon) << "no icon bitmap came with the icon";
    const IconBits& icon = *added->icon;
    ASSERT_EQ(icon.width, 64);
    ASSERT_EQ(icon.height, 64);
    ASSERT_GE(icon.bits_per_pixel, 24);
    const Rgb green{0x1D, 0xB9, 0x54};
    const Rgb black{0, 0, 0};
    for (const auto& [x, y] :
         {std::pair{32, 32}, std::pair{20, 32}, std::pair{44, 32}, std::pair{32, 20}}) {
        EXPECT_TRUE(similar(icon.pixel(x, y), green)) << x << "," << y << ": " << icon.pixel(x, y);
    }
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{63, 0}, std::pair{0, 63},
                               std::pair{63, 63}, std::pair{5, 32}}) {
        EXPECT_TRUE(similar(icon.pixel(x, y), black)) << x << "," << y << ": " << icon.pixel(x, y);
    }
    EXPECT_TRUE(std::ranges::all_of(icon.mask, [](char byte) { return byte == 0; }))
        << "the drawn icon is not opaque everywhere";

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_FALSE(fs::exists(folder / L"crash_log.txt"));
}

// Explorer announces a restart with the registered "TaskbarCreated" message; its new
// notification area knows no icons, so the program must add its icon again.
TEST_F(e2e, IconComesBackWhenTheTaskbarIsCreatedAgain) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(tray.wait_for(is_start_notice));

    const auto adds = [this] {
        const auto calls = tray.calls();
        return std::ranges::count_if(calls,
                                     [](const TrayCall& call) { return call.message == NIM_ADD; });
    };
    ASSERT_EQ(adds(), 1);
    ASSERT_TRUE(PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
    ASSERT_TRUE(wait_until([&] { return adds() == 2; })) << "the icon was not added again";
    const auto calls = tray.calls();
    const auto again = std::ranges::find_if(
        calls.rbegin(), calls.rend(), [](const TrayCall& call) { return call.message == NIM_ADD; });
    EXPECT_EQ(again->tip, L"Halvane Quindle");
    EXPECT_TRUE(again->icon) << "the icon came back without its image";

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    expect_icon_removed_last();
}

// ---------------------------------------------------------------------------------
// However Windows asks the program to end, it ends as "Close" does

fs::path system_program(std::wstring_view name) {
    wchar_t directory[MAX_PATH + 1]{};
    GetSystemDirectoryW(directory, MAX_PATH + 1);
    return fs::path(directory) / name;
}

// Asks the program's window to end; returns false when the asking itself failed.
using EndRequest = bool (*)(HWND window);

bool by_taskkill(HWND /*window*/) {
    // taskkill without /F sends WM_CLOSE to the program's top-level windows.
    Process taskkill(system_program(L"taskkill.exe"), L"/im HalvaneQuindle.exe");
    return taskkill.wait_for_exit() && taskkill.exit_code() == 0;
}

bool by_wm_close(HWND window) {
    return PostMessageW(window, WM_CLOSE, 0, 0) != FALSE;
}

// Windows Installer's Restart Manager, during an upgrade or an uninstall: both
// messages with ENDSESSION_CLOSEAPP. The program must answer yes, and have taken the
// block out by the time WM_ENDSESSION returns.
bool by_restart_manager(HWND window) {
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG,
                             30000, &answer) ||
        answer != TRUE) {
        return false;
    }
    return SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG,
                               30000, &answer) != 0;
}

struct EndRow {
    const char* name;
    EndRequest request;
    bool block_gone_on_return; // the request returns only once the block is out
};

void PrintTo(const EndRow& row, std::ostream* out) {
    *out << row.name;
}

class EndRequested : public e2e, public ::testing::WithParamInterface<EndRow> {};

TEST_P(EndRequested, TakesTheBlockOutRemovesTheIconAndEndsWithZero) {
    const EndRow& row = GetParam();
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }));

    ASSERT_TRUE(row.request(window));
    if (row.block_gone_on_return) {
        EXPECT_EQ(hosts.read(), ordinary_hosts) << "the block was still there when it returned";
    }

    ASSERT_TRUE(program.wait_for_exit()) << "the program did not end";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    expect_icon_removed_last();
    EXPECT_FALSE(fs::exists(folder / L"crash_log.txt"));
}

INSTANTIATE_TEST_SUITE_P(e2e, EndRequested,
                         ::testing::Values(EndRow{"Taskkill", by_taskkill, false},
                                           EndRow{"WmClose", by_wm_close, false},
                                           EndRow{"RestartManager", by_restart_manager, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One copy a machine: a second one ends at once and touches nothing; the first shows
// where it is and still closes cleanly.
TEST_F(e2e, SecondCopyAsksTheFirstToShowItselfAndEnds) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install();
    Process first(program_path);
    const HWND window = wait_until_shown(first);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }));
    ASSERT_TRUE(tray.wait_for(is_start_notice));
    const auto hosts_before = hosts.read();
    const auto log_before = folder.debug_log();

    Process second(program_path);
    ASSERT_TRUE(second.wait_for_exit());
    EXPECT_EQ(second.exit_code(), 0u);

    const auto notice = tray.wait_for(
        [](const TrayCall& call) { return call.info == L"Halvane Quindle is already running."; });
    ASSERT_TRUE(notice) << "the first copy did not show the notice";
    EXPECT_EQ(notice->info_title, L"Halvane Quindle");
    EXPECT_EQ(notice->window, static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(window)));
    const auto calls = tray.calls();
    EXPECT_EQ(std::ranges::count_if(calls, call_is(NIM_ADD)), 1) << "the second copy added an icon";
    EXPECT_EQ(hosts.read(), hosts_before);
    EXPECT_EQ(folder.debug_log(), log_before) << "the second copy wrote to the debug log";

    close(first, window);
    EXPECT_EQ(first.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
}

// --cleanup does not ask the running copy anything: it takes the block out, and that
// copy runs on with nothing blocked until it is closed, which then finds nothing to do.
TEST_F(e2e, CleanupWhileACopyRunsLeavesItRunningWithNothingBlocked) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install();
    Process first(program_path);
    const HWND window = wait_until_blocking(first);
    ASSERT_NE(window, nullptr);

    Process cleanup(program_path, L"--cleanup");
    ASSERT_TRUE(cleanup.wait_for_exit());
    EXPECT_EQ(cleanup.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    EXPECT_TRUE(first.running()) << "the running copy ended";
    EXPECT_EQ(std::ranges::count_if(tray.calls(), call_is(NIM_DELETE)), 0) << "the icon went";

    close(first, window);
    EXPECT_EQ(first.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
}

// A DPI change: the icon is loaded again at the new small-icon size and renewed.
TEST_F(e2e, IconIsLoadedAgainAtTheNewSizeOnADpiChange) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    const auto added = tray.wait_for(call_is(NIM_ADD));
    ASSERT_TRUE(added && added->icon);
    const UINT dpi = 192;
    const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    ASSERT_NE(added->icon->width, size) << "pick a DPI whose icon size differs";

    ASSERT_TRUE(PostMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0));
    const auto renewed = tray.wait_for(
        [](const TrayCall& call) { return call.message == NIM_MODIFY && call.icon.has_value(); });
    ASSERT_TRUE(renewed) << "the icon was not renewed";
    EXPECT_EQ(renewed->icon->width, size);
    EXPECT_EQ(renewed->icon->height, size);

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
}

// "TaskbarCreated" adds the icon at the window's DPI as it is then, not at the size of
// the image it happens to have. Wine does not change a window's DPI; a WM_DPICHANGED
// that the test posts leaves the image at a size that does not fit the window's DPI,
// as on Windows when the DPI changes and Explorer's message comes first.
TEST_F(e2e, IconIsAddedAgainAtTheWindowsDpiWhenTheTaskbarIsCreatedAgain) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    const auto added = tray.wait_for(call_is(NIM_ADD));
    ASSERT_TRUE(added && added->icon);
    const int window_size = added->icon->width;
    const UINT other_dpi = 192;
    ASSERT_NE(GetSystemMetricsForDpi(SM_CXSMICON, other_dpi), window_size)
        << "pick a DPI whose icon size differs";
    ASSERT_TRUE(PostMessageW(window, WM_DPICHANGED, MAKEWPARAM(other_dpi, other_dpi), 0));
    ASSERT_TRUE(tray.wait_for(
        [](const TrayCall& call) { return call.message == NIM_MODIFY && call.icon.has_value(); }));

    const std::size_t earlier = tray.calls().size();
    ASSERT_TRUE(PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
    std::optional<TrayCall> again;
    ASSERT_TRUE(wait_until([&] {
        const auto calls = tray.calls();
        const auto added_again =
            std::find_if(calls.begin() + earlier, calls.end(), call_is(NIM_ADD));
        if (added_again != calls.end()) {
            again = *added_again;
        }
        return again.has_value();
    })) << "the icon was not added again";
    ASSERT_TRUE(again->icon) << "the icon came back without its image";
    EXPECT_EQ(again->icon->width, window_size);
    EXPECT_EQ(again->icon->height, window_size);

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
}

// ---------------------------------------------------------------------------------
// --cleanup

struct CleanupRow {
    const char* name;
    std::optional<std::string> hosts; // nothing: no hosts file
    std::optional<DWORD> held_open_sharing;
    DWORD exit_code;
    std::optional<std::string> after; // the hosts file afterwards; nothing: none
};

void PrintTo(const CleanupRow& row, std::ostream* out) {
    *out << row.name;
}

class Cleanup : public e2e, public ::testing::WithParamInterface<CleanupRow> {};

TEST_P(Cleanup, TakesTheBlockOutWithoutIconOrLog) {
    const CleanupRow& row = GetParam();
    if (row.hosts) {
        set_hosts(*row.hosts);
    } else {
        hosts.remove();
    }
    const fs::path program_path = install();
    std::optional<FileHold> hold;
    if (row.held_open_sharing) {
        hold.emplace(HostsFile::path(), *row.held_open_sharing);
        ASSERT_TRUE(hold->held());
    }
    Process program(program_path, L"--cleanup");
    ASSERT_TRUE(program.wait_for_exit());
    if (hold) {
        hold->release();
    }

    EXPECT_EQ(program.exit_code(), row.exit_code);
    if (row.after && row.after == row.hosts) {
        expect_hosts_untouched(*row.after);
    } else {
        EXPECT_EQ(hosts.read(), row.after);
    }
    EXPECT_FALSE(folder.debug_log()) << *folder.debug_log();
    // A flush after the block went out; none when the file stayed as it was.
    const bool changed = row.after != row.hosts;
    EXPECT_EQ(ipconfig.runs(), changed ? std::vector{flush(false)} : std::vector<IpconfigRun>{});
    EXPECT_TRUE(tray.calls().empty()) << "--cleanup touched the notification area";
    EXPECT_FALSE(fs::exists(folder / L"crash_log.txt"));
}

const std::string BLOCK = START_MARKER + "\r\n0.0.0.0 ads.example\r\n" + END_MARKER;

INSTANTIATE_TEST_SUITE_P(
    e2e, Cleanup,
    ::testing::Values(
        CleanupRow{"WithBlock", "127.0.0.1 localhost\r\n\r\n" + BLOCK + "\r\n# after the block\r\n",
                   std::nullopt, 0, "127.0.0.1 localhost\r\n# after the block"},
        CleanupRow{"WithBlockInLfFile",
                   "127.0.0.1 localhost\n\n" + START_MARKER + "\n0.0.0.0 ads.example\n" +
                       END_MARKER + "\n",
                   std::nullopt, 0, "127.0.0.1 localhost\r\n"},
        CleanupRow{"WithTwoBlocks", "a\r\n" + BLOCK + "\r\nb\r\n" + BLOCK + "\r\nc", std::nullopt,
                   0, "a\r\nb\r\nc"},
        CleanupRow{"WithoutBlock", "127.0.0.1 localhost\r\n# local names\r\n", std::nullopt, 0,
                   "127.0.0.1 localhost\r\n# local names\r\n"},
        CleanupRow{"NoHostsFile", std::nullopt, std::nullopt, 0, std::nullopt},
        CleanupRow{"HeldOpenWithoutSharing", "127.0.0.1 localhost\r\n\r\n" + BLOCK + "\r\n", 0, 1,
                   "127.0.0.1 localhost\r\n\r\n" + BLOCK + "\r\n"},
        CleanupRow{"NotUtf8WithBlock", "127.0.0.1 caf\xE9\r\n\r\n" + BLOCK + "\r\n", std::nullopt,
                   1, "127.0.0.1 caf\xE9\r\n\r\n" + BLOCK + "\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// A link at the hosts path

// A Linux symbolic link in place of the hosts file, to a directory beside it that
// holds one file (Wine shows a link to a directory as a reparse point, and makes none
// with CreateSymbolicLinkW); removed again, with the directory, when the owner goes.
class HostsLink {
  public:
    HostsLink() {
        DeleteFileW(HostsFile::path().c_str());
        CreateDirectoryW(target_.c_str(), nullptr);
        write_file(target_ / L"inside.txt", content_);
        test_files::make_linux_link(HostsFile::path(), target_.filename().native());
    }
    ~HostsLink() {
        test_files::remove_linux_link(HostsFile::path());
        DeleteFileW((target_ / L"inside.txt").c_str());
        RemoveDirectoryW(target_.c_str());
    }
    HostsLink(const HostsLink&) = delete;
    HostsLink& operator=(const HostsLink&) = delete;

    // Still a link to the same directory, which holds its one file as it was.
    void expect_intact() const {
        const DWORD attributes = GetFileAttributesW(HostsFile::path().c_str());
        EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT) << "no longer a link";
        EXPECT_EQ(read_file(HostsFile::path() / L"inside.txt"), content_)
            << "the link points elsewhere";
        EXPECT_EQ(folder_listing(target_), std::vector<std::wstring>{L"inside.txt"});
        EXPECT_EQ(read_file(target_ / L"inside.txt"), content_);
    }

  private:
    fs::path target_ = HostsFile::path().parent_path() / L"hosts-link-target";
    std::string content_ = "the link's target\r\n";
};

TEST_F(e2e, LinkAtTheHostsPathIsRefusedByTheUpdateAndHoldsNothingForCloseOrCleanup) {
    const HostsLink link;
    const fs::path program_path = install();
    {
        Process program(program_path);
        const HWND window = wait_until_shown(program);
        ASSERT_NE(window, nullptr);
        const auto notice = tray.wait_for(is_notice);
        ASSERT_TRUE(notice) << "no error notice";
        EXPECT_EQ(utf8(notice->info), ERROR_WRITING_HOSTS + test_files::HOSTS_PATH_USED +
                                          ": The hosts file is a link (a reparse point); it is "
                                          "left alone.");
        link.expect_intact();
        // The link leads to a directory, so no block of ours can be behind it: Close
        // has nothing to take out and ends the program, without a second notice.
        ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
        ASSERT_TRUE(program.wait_for_exit());
        EXPECT_EQ(program.exit_code(), 0u);
        EXPECT_EQ(notices(tray.calls()), std::vector<std::wstring>{notice->info});
        link.expect_intact();
    }
    Process cleanup(program_path, L"--cleanup");
    ASSERT_TRUE(cleanup.wait_for_exit());
    EXPECT_EQ(cleanup.exit_code(), 0u);
    link.expect_intact();
}

// ---------------------------------------------------------------------------------
// The lock that every copy of the program holds while it rewrites the hosts file

const wchar_t* const HOSTS_LOCK_NAME = L"Global\\HalvaneQuindle.HostsFile";
// The lock as another copy of the program makes it: owned by Administrators, open to
// them and SYSTEM only. And as a squatter could: owned by Everyone.
const wchar_t* const COPY_LOCK = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
const wchar_t* const SQUATTER_LOCK = L"O:WDD:(A;;GA;;;WD)";
// Far longer than --cleanup of a small hosts file takes once it goes on (well under a
// second here).
constexpr auto CLEANUP_WOULD_HAVE_ENDED = 3s;

// The mutex by that name with the given security; this thread holds it from the start.
HANDLE create_hosts_lock(const wchar_t* descriptor_text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        descriptor_text, SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                   .lpSecurityDescriptor = descriptor,
                                   .bInheritHandle = FALSE};
    const HANDLE mutex = CreateMutexW(&attributes, TRUE, HOSTS_LOCK_NAME);
    EXPECT_NE(mutex, nullptr);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    LocalFree(descriptor);
    return mutex;
}

// How many handles are open on the object, in every process.
ULONG handle_count(HANDLE object) {
    PUBLIC_OBJECT_BASIC_INFORMATION information{};
    EXPECT_EQ(
        NtQueryObject(object, ObjectBasicInformation, &information, sizeof information, nullptr),
        0);
    return information.HandleCount;
}

enum class LockState {
    held,      // held by another copy until the test lets go
    abandoned, // its holder ended without letting go, as a killed copy does
    squatted,  // someone not an administrator took the name first and holds it
};

struct LockRow {
    const char* name;
    LockState state;
};

void PrintTo(const LockRow& row, std::ostream* out) {
    *out << row.name;
}

class SharedHostsLock : public e2e, public ::testing::WithParamInterface<LockRow> {};

TEST_P(SharedHostsLock, CleanupWaitsOnlyForAnotherCopyOfTheProgram) {
    const LockRow& row = GetParam();
    const std::string with_block = "127.0.0.1 localhost\r\n\r\n" + START_MARKER +
                                   "\r\n0.0.0.0 ads.example\r\n" + END_MARKER + "\r\n";
    set_hosts(with_block);
    const fs::path program_path = install();
    HANDLE mutex = nullptr;
    if (row.state == LockState::abandoned) {
        std::thread([&] { mutex = create_hosts_lock(COPY_LOCK); }).join();
    } else {
        mutex = create_hosts_lock(row.state == LockState::held ? COPY_LOCK : SQUATTER_LOCK);
    }
    ASSERT_NE(mutex, nullptr);

    Process cleanup(program_path, L"--cleanup");
    if (row.state == LockState::held) {
        // Once the program has opened the mutex, its next step is the wait for it. That
        // it has not ended a while later can only miss a fault on a slow machine; a
        // program that waits never ends before the release, however slow the machine.
        ASSERT_TRUE(wait_until([&] { return handle_count(mutex) > 1 || !cleanup.running(); }));
        EXPECT_FALSE(cleanup.wait_for_exit(CLEANUP_WOULD_HAVE_ENDED))
            << "--cleanup did not wait for the copy that holds the lock";
        expect_hosts_untouched(with_block);
        ReleaseMutex(mutex);
    }
    ASSERT_TRUE(cleanup.wait_for_exit());
    EXPECT_EQ(cleanup.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), "127.0.0.1 localhost\r\n");
    if (row.state == LockState::squatted) {
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
}

INSTANTIATE_TEST_SUITE_P(e2e, SharedHostsLock,
                         ::testing::Values(LockRow{"HeldByAnotherCopy", LockState::held},
                                           LockRow{"AbandonedByAKilledCopy", LockState::abandoned},
                                           LockRow{"SquattedByAnotherUser", LockState::squatted}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session ends while the update still waits for another copy's lock: whichever
// of the two rewrites gets the file first, no block is left once the program has ended.
TEST_F(e2e, SessionEndWhileTheUpdateWaitsLeavesNoBlock) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install();
    const HANDLE mutex = create_hosts_lock(COPY_LOCK);
    ASSERT_NE(mutex, nullptr);
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return handle_count(mutex) > 1; }))
        << "the update never opened the shared lock";

    bool answered = false;
    std::thread session_end([&] { answered = by_restart_manager(window); });
    ReleaseMutex(mutex);
    session_end.join();
    CloseHandle(mutex);

    EXPECT_TRUE(answered);
    ASSERT_TRUE(program.wait_for_exit());
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    expect_icon_removed_last();
}

// ---------------------------------------------------------------------------------
// A first copy that the second cannot reach: another administrator's, in another session

const wchar_t* const INSTANCE_MUTEX = L"Global\\HalvaneQuindle";
const wchar_t* const MESSAGE_BOX_CLASS = L"#32770";

// The machine's instance mutex as a first copy makes it, owned by Administrators (or
// with the security given). Made from this process, which has no window of the
// program's class: so it stands for a copy in another user's session, whose windows
// FindWindowW does not see.
HANDLE create_instance_mutex(const wchar_t* descriptor_text = COPY_LOCK) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        descriptor_text, SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                   .lpSecurityDescriptor = descriptor,
                                   .bInheritHandle = FALSE};
    const HANDLE mutex = CreateMutexW(&attributes, FALSE, INSTANCE_MUTEX);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    EXPECT_NE(mutex, nullptr);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the name is taken already";
    return mutex;
}

// What the screen shows of the window, as 32-bit pixels. Icon handles belong to the
// process that loaded them, so another process's icon can only be told by its look.
std::string screen_pixels(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    const HDC screen = GetDC(nullptr);
    const HDC memory = CreateCompatibleDC(screen);
    const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    const HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{.biSize = sizeof(BITMAPINFOHEADER),
                                      .biWidth = width,
                                      .biHeight = -height,
                                      .biPlanes = 1,
                                      .biBitCount = 32,
                                      .biCompression = BI_RGB};
    std::string pixels(static_cast<std::size_t>(width * height * 4), '\0');
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// The icon control of a message box: the static child with SS_ICON.
HWND box_icon(const std::vector<ChildWindow>& children) {
    for (const ChildWindow& child : children) {
        if ((child.style & SS_TYPEMASK) == SS_ICON) {
            return child.window;
        }
    }
    return nullptr;
}

// Whether the pixels are not all of one colour.
bool varied(const std::string& pixels) {
    for (std::size_t at = 4; at + 4 <= pixels.size(); at += 4) {
        if (pixels.compare(at, 4, pixels, 0, 4) != 0) {
            return true;
        }
    }
    return false;
}

// The icon control's pixels once the screen shows them whole: two reads in a row alike,
// and not all one colour (an icon is drawn).
std::optional<std::string> drawn_icon(HWND icon) {
    std::string last;
    std::optional<std::string> drawn;
    wait_until([&] {
        std::string now = screen_pixels(icon);
        if (now == last && varied(now)) {
            drawn = std::move(now);
            return true;
        }
        last = std::move(now);
        Sleep(100);
        return false;
    });
    return drawn;
}

// A message box of this process's own, with the given icon, as the reference for the
// look of that icon in a box.
std::optional<std::string> reference_icon(UINT icon_type) {
    const wchar_t* const title = L"Reference box";
    std::thread shown([&] { MessageBoxW(nullptr, L"reference", title, MB_OK | icon_type); });
    HWND box = nullptr;
    wait_until([&] { return (box = FindWindowW(MESSAGE_BOX_CLASS, title)) != nullptr; });
    std::optional<std::string> pixels;
    if (box != nullptr) {
        HWND icon = nullptr;
        wait_until([&] { return (icon = box_icon(child_windows(box))) != nullptr; });
        if (icon != nullptr) {
            pixels = drawn_icon(icon);
        }
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    shown.join();
    return pixels;
}

// The mutex is taken and no window of the first copy is to be found: the second copy
// says so in a box of its own, touches nothing, and ends with status 0 after OK.
TEST_F(e2e, SecondCopyThatCannotReachTheFirstSaysSoInABox) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install();
    HANDLE first_copy = create_instance_mutex();
    ASSERT_NE(first_copy, nullptr);

    Process second(program_path);
    HWND box = nullptr;
    ASSERT_TRUE(wait_until([&] {
        box = second.find_window(MESSAGE_BOX_CLASS, L"Halvane Quindle");
        return box != nullptr || !second.running();
    }));
    ASSERT_NE(box, nullptr) << "no box; exit status " << second.exit_code();

    // The box's window can be found before it is set up: Wine's box starts with every
    // button and hides those not asked for. It shows once it is ready.
    ASSERT_TRUE(wait_until([&] { return IsWindowVisible(box) != FALSE; }))
        << "the box stays hidden";
    const std::vector<ChildWindow> children = child_windows(box);
    EXPECT_TRUE(std::ranges::any_of(children, [](const ChildWindow& child) {
        return child.text == L"Halvane Quindle is already running.";
    })) << "the box does not say \"Halvane Quindle is already running.\"";
    std::vector<std::wstring> buttons;
    for (const ChildWindow& child : children) {
        if (_wcsicmp(child.class_name.c_str(), L"Button") == 0 && (child.style & WS_VISIBLE)) {
            buttons.push_back(child.text);
        }
    }
    EXPECT_EQ(buttons, std::vector<std::wstring>{L"OK"});
    const HWND icon = box_icon(children);
    ASSERT_NE(icon, nullptr) << "the box shows no icon";
    const std::optional<std::string> shown_icon = drawn_icon(icon);
    ASSERT_TRUE(shown_icon) << "the box's icon was not drawn on the screen";

    // While the box is open: nothing touched, and the second copy holds no handle on the
    // name, so that the first copy's end frees it for the next start.
    EXPECT_TRUE(second.running()) << "the second copy ended with its box open";
    expect_hosts_untouched(ordinary_hosts);
    CloseHandle(first_copy);
    first_copy = CreateMutexW(nullptr, FALSE, INSTANCE_MUTEX);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
        << "the second copy keeps the instance mutex alive while its box is open";
    CloseHandle(first_copy);

    ASSERT_TRUE(PostMessageW(box, WM_COMMAND, IDOK, 0));
    ASSERT_TRUE(second.wait_for_exit()) << "the second copy did not end after OK";
    EXPECT_EQ(second.exit_code(), 0u);
    expect_hosts_untouched(ordinary_hosts);
    EXPECT_FALSE(folder.debug_log()) << "a worker ran: " << *folder.debug_log();
    EXPECT_TRUE(tray.calls().empty()) << "the second copy added an icon or posted a notice";
    EXPECT_TRUE(ipconfig.runs().empty()) << "the second copy flushed the resolver cache";

    // The same system, the same box code: the information icon looks as in a reference
    // box with MB_ICONINFORMATION, and unlike one with MB_ICONWARNING.
    const std::optional<std::string> information = reference_icon(MB_ICONINFORMATION);
    const std::optional<std::string> warning = reference_icon(MB_ICONWARNING);
    ASSERT_TRUE(information && warning) << "no reference box was drawn";
    EXPECT_NE(*information, *warning) << "the two icons cannot be told apart on this screen";
    EXPECT_TRUE(*shown_icon == *information) << "the box's icon is not the information icon";
}

// Someone who is not an administrator took the machine's name first: that cannot keep
// the program from blocking. It runs without the check, and its log says so.
TEST_F(e2e, InstanceNameTakenByANonAdministratorStillBlocksAndIsLogged) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install();
    const HANDLE squatter = create_instance_mutex(SQUATTER_LOCK);
    ASSERT_NE(squatter, nullptr);

    Process program(program_path);
    const HWND window = wait_until_blocking(program);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(folder.has_logged("Going on without the check for another copy: "
                                  "Global\\HalvaneQuindle: The name is held by a program that "
                                  "is not an administrator's."))
        << testing::PrintToString(folder.logged());
    EXPECT_NE(hosts.read().value_or("").find(START_MARKER), std::string::npos);
    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    CloseHandle(squatter);
}

// Every thread of a process but the one that serves the given window, held still until
// the owner goes: the program's workers, so that the program stays in its end, after
// its tray loop, for as long as a test needs.
class HeldWorkers {
  public:
    HeldWorkers(DWORD process_id, HWND window) {
        const DWORD window_thread = GetWindowThreadProcessId(window, nullptr);
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot list the threads: error " << GetLastError();
            return;
        }
        THREADENTRY32 entry{.dwSize = sizeof(THREADENTRY32)};
        for (BOOL more = Thread32First(snapshot, &entry); more;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != process_id || entry.th32ThreadID == window_thread) {
                continue;
            }
            const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
            if (thread == nullptr || SuspendThread(thread) == static_cast<DWORD>(-1)) {
                ADD_FAILURE() << "cannot hold thread " << entry.th32ThreadID << ": error "
                              << GetLastError();
                if (thread != nullptr) {
                    CloseHandle(thread);
                }
                continue;
            }
            threads_.push_back(thread);
        }
        CloseHandle(snapshot);
    }
    ~HeldWorkers() { release(); }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;

    std::size_t count() const { return threads_.size(); }
    void release() {
        for (const HANDLE thread : threads_) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
        threads_.clear();
    }

  private:
    std::vector<HANDLE> threads_;
};

bool instance_mutex_exists() {
    const HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, INSTANCE_MUTEX);
    if (mutex == nullptr) {
        return false;
    }
    CloseHandle(mutex);
    return true;
}

// After Close the program still waits for its workers to end. A start in that time must
// not find the machine's name taken, signal a copy that no longer listens and end with
// nothing blocked: the closing copy lets the name go as soon as its tray loop returns.
// Its workers are held here (the update awaiting its slow flush, the start notice
// awaiting the update), so that the start comes while it still ends.
TEST_F(e2e, StartRightAfterTheTrayLoopOfAClosingCopyEndedBlocks) {
    set_hosts(ordinary_hosts);
    // Far longer than holding the workers takes once the flush has begun. The runs end
    // by themselves: one ended by force can leave a process of Wine's behind.
    ipconfig.take(10s);
    const fs::path program_path = install();
    Process first(program_path);
    const HWND window = wait_until_shown(first);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return ipconfig.runs().size() == 1; }))
        << "the start's flush never began";
    ipconfig.take(0ms);
    std::optional<HeldWorkers> held(std::in_place, first.id(), window);
    ASSERT_EQ(held->count(), 2u) << "not the two workers";

    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
    ASSERT_TRUE(tray.wait_for(call_is(NIM_DELETE))) << "Close did not remove the icon";
    EXPECT_EQ(hosts.read(), ordinary_hosts) << "Close left the block";
    // The tray loop returns as soon as the icon is gone.
    ASSERT_TRUE(wait_until([] { return !instance_mutex_exists(); }, 10s))
        << "the closing copy still holds " << utf8(INSTANCE_MUTEX) << " after its tray loop";
    ASSERT_TRUE(first.running()) << "the closing copy did not wait for its workers";

    Process second(program_path);
    const HWND second_window = second.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE);
    ASSERT_NE(second_window, nullptr)
        << "the start did not run; exit status " << second.exit_code();
    const auto second_window_bits =
        static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(second_window));
    EXPECT_TRUE(tray.wait_for([&](const TrayCall& call) {
        return call.message == NIM_ADD && call.window == second_window_bits;
    })) << "the start added no icon";
    EXPECT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }));
    EXPECT_NE(hosts.read().value_or("").find(START_MARKER), std::string::npos)
        << "the start put no block in";
    EXPECT_TRUE(std::ranges::none_of(tray.calls(), [](const TrayCall& call) {
        return call.info == L"Halvane Quindle is already running.";
    }));
    EXPECT_TRUE(first.running()) << "the case did not start while the first copy ended";

    close(second, second_window);
    EXPECT_EQ(second.exit_code(), 0u);
    held.reset();
    ASSERT_TRUE(first.wait_for_exit()) << "the first copy did not end once its workers went on";
    EXPECT_EQ(first.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
}

// ---------------------------------------------------------------------------------
// A log name planted as a second name of another file

class e2eLogLink : public e2e {
  protected:
    // Makes the log's name in the program folder a hard link to a file of someone else's.
    void plant(std::wstring_view log_name) {
        write_file(other, other_content);
        ASSERT_TRUE(test_files::make_hard_link(folder / log_name, other)) << GetLastError();
    }

    void expect_other_untouched() const {
        EXPECT_EQ(read_file(other), other_content) << "written through the link";
        EXPECT_EQ(test_files::link_count(other), 2u);
    }

    const fs::path other = folder / L"someone-elses.txt";
    const std::string other_content = "someone else's file\r\nwithout a break at the end";
};

TEST_F(e2eLogLink, DebugLogThatIsAHardLinkIsNotWrittenAndTheBlockStillGoesIn) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install();
    plant(L"debug_log.txt");
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    // The start notice comes only once the update has installed the block.
    ASSERT_TRUE(tray.wait_for(is_start_notice));
    expect_other_untouched();

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    expect_other_untouched();
}

TEST_F(e2eLogLink, CrashLogThatIsAHardLinkIsNotWrittenAndNoBoxIsShown) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install(/*with_list=*/true, /*with_icon=*/false);
    write_file(folder / L"cat.ico", "this is not an icon\r\n");
    plant(L"crash_log.txt");
    Process program(program_path);

    // As with any crash log that cannot be written.
    expect_crash_without_box(program);
    expect_other_untouched();
    expect_hosts_untouched(ordinary_hosts);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------
// When Windows is harder than the happy path: an open hosts file, a Close that fails,
// a session's end that waits for another copy

// Another program (a virus scanner, a backup agent) has hosts open, sharing all it
// can. Wine renames only by name, which cannot replace an open file: --cleanup fails
// as a whole, with the old file whole and no temporary file left.
TEST_F(e2e, CleanupOfAHostsFileHeldOpenSharingAllFailsCleanly) {
    const std::string with_block = hosts_with_block("127.0.0.1 localhost", "0.0.0.0 ads.example");
    set_hosts(with_block);
    const fs::path etc = HostsFile::path().parent_path();
    const auto etc_before = folder_listing(etc);
    const fs::path program_path = install();
    FileHold hold(HostsFile::path(), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(hold.held());

    Process cleanup(program_path, L"--cleanup");
    ASSERT_TRUE(cleanup.wait_for_exit());
    hold.release();

    EXPECT_EQ(cleanup.exit_code(), 1u);
    expect_hosts_untouched(with_block);
    EXPECT_EQ(files_added(etc, etc_before), std::vector<std::wstring>{})
        << "a temporary file was left beside hosts";
    EXPECT_FALSE(folder.debug_log());
}

// A Close whose rewrite fails says why and keeps the icon; once the cause is gone,
// Close works.
TEST_F(e2e, CloseThatCannotTakeTheBlockOutSaysSoAndStaysUntilItCan) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }));
    ASSERT_TRUE(tray.wait_for(is_start_notice));
    const auto with_block = hosts.read();
    ASSERT_TRUE(has_block(with_block));

    // An editor that holds the file without sharing: it can be neither read nor replaced.
    FileHold hold(HostsFile::path());
    ASSERT_TRUE(hold.held());
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
    const auto notice = tray.wait_for(
        [](const TrayCall& call) { return utf8(call.info).starts_with(ERROR_WRITING_HOSTS); });
    ASSERT_TRUE(notice) << "Close showed no error";
    EXPECT_TRUE(
        utf8(notice->info).starts_with(ERROR_WRITING_HOSTS + test_files::HOSTS_PATH_USED + ": "))
        << utf8(notice->info);
    EXPECT_GT(notice->info.size(),
              ERROR_WRITING_HOSTS.size() + test_files::HOSTS_PATH_USED.size() + 2)
        << "the system's text follows";
    EXPECT_EQ(notice->info_title, PROGRAM_TITLE);
    EXPECT_TRUE(program.running()) << "the program ended although the block stayed";
    EXPECT_NE(tray.calls().back().message, static_cast<DWORD>(NIM_DELETE)) << "the icon went";
    hold.release();
    EXPECT_EQ(hosts.read(), with_block);

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    expect_icon_removed_last();
    EXPECT_FALSE(fs::exists(folder / L"crash_log.txt"));
}

// A file in place of the system's ipconfig.exe that is no program: every flush from then
// on fails to start. The recorder puts the real one back when it goes.
void make_flush_unstartable() {
    write_file(system_ipconfig(), "This is not a program.\r\n");
}

// The block is out and only the flush after it could not start: Close ends as it does
// when all went well, and says why in the log. No box or notice waits for anyone, and
// the resolver's cache is no reason to keep blocking.
TEST_F(e2e, CloseWhoseFlushCannotStartEndsAndLogsWhy) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_blocking(program);
    ASSERT_NE(window, nullptr);
    make_flush_unstartable();

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
    const std::vector<std::string> log = folder.logged();
    const std::string expected = "Error flushing DNS: " + utf8(system_ipconfig().native()) + ": ";
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.back().starts_with(expected) && log.back().size() > expected.size())
        << "the last line is not the flush's error with the system's text: " << log.back();
    EXPECT_TRUE(std::ranges::none_of(tray.calls(), [](const TrayCall& call) {
        return utf8(call.info).starts_with(ERROR_WRITING_HOSTS);
    })) << "Close showed an error";
    expect_icon_removed_last();
    EXPECT_EQ(ipconfig.runs(), std::vector{flush(true)});
}

// --cleanup keeps its rule: whatever does not go as asked ends with 1, the flush too,
// since a script has no log to read. The block is out all the same.
TEST_F(e2e, CleanupWhoseFlushCannotStartTakesTheBlockOutAndEndsWithOne) {
    set_hosts(ordinary_hosts + "\r\n" + START_MARKER + "\r\n0.0.0.0 ads.example\r\n" + END_MARKER +
              "\r\n");
    const fs::path program_path = install();
    make_flush_unstartable();
    Process cleanup(program_path, L"--cleanup");
    ASSERT_TRUE(cleanup.wait_for_exit());
    EXPECT_EQ(cleanup.exit_code(), 1u);
    EXPECT_EQ(hosts.read(), "127.0.0.1 localhost\r\n# local names\r\n");
    EXPECT_FALSE(folder.debug_log()) << *folder.debug_log();
    EXPECT_TRUE(tray.calls().empty());
}

// The machine shuts down while another copy holds the shared lock and never lets go:
// the program waits for it only a short while, leaves the file as it is and ends.
TEST_F(e2e, ShutdownWhileAnotherCopyHoldsTheLockEndsInTimeWithTheFileWhole) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }));
    const auto with_block = hosts.read();
    ASSERT_TRUE(has_block(with_block));

    // The program made the lock at its update; another copy opens it and holds it.
    const HANDLE lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, HOSTS_LOCK_NAME);
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(WaitForSingleObject(lock, 10000), WAIT_OBJECT_0);

    // A session's end without ENDSESSION_LOGOFF: a shutdown or restart. Without a limit
    // the program would wait as long as the lock is held, for ever here; the answer
    // must come, and well within the time Windows gives (the benchmark measures it).
    DWORD_PTR answer = 0;
    const bool asked = SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG,
                                           30000, &answer) != 0;
    const auto start = std::chrono::steady_clock::now();
    const bool answered =
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 15000, &answer) != 0;
    const auto took = std::chrono::steady_clock::now() - start;
    const bool ended = program.wait_for_exit();
    const auto hosts_then = hosts.read();
    ReleaseMutex(lock);
    CloseHandle(lock);

    EXPECT_TRUE(asked);
    EXPECT_TRUE(answered) << "no answer to WM_ENDSESSION while the lock was held";
    RecordProperty(
        "end_session_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts_then, with_block) << "the file was touched without the lock";
    expect_icon_removed_last();
}

// The start's cache flush is slow (ipconfig takes 8 s) and still runs when the session
// ends. Windows ends a program with no visible window about 5 s after WM_ENDSESSION:
// the answer must come within the program's 4 s, with the block out, and the process
// must have ended by itself by 5 s, without waiting for that flush. At a logoff and
// for Restart Manager the program's own flush, as slow, is cut short by the same time.
constexpr auto SLOW_FLUSH = 8s;
constexpr auto ANSWERED_WITHIN = 4500ms;
constexpr auto ENDED_WITHIN = 5s;

struct SlowFlushRow {
    const char* name;
    LPARAM reason; // WM_ENDSESSION's lParam
    bool flushes;  // the restore runs a flush of its own
};

void PrintTo(const SlowFlushRow& row, std::ostream* out) {
    *out << row.name;
}

class SessionEndDuringTheStartsFlush : public e2e,
                                       public ::testing::WithParamInterface<SlowFlushRow> {};

TEST_P(SessionEndDuringTheStartsFlush, AnswersInTimeWithTheBlockOutAndEnds) {
    const SlowFlushRow& row = GetParam();
    ipconfig.take(SLOW_FLUSH);
    set_hosts(ordinary_hosts);
    const fs::path etc = HostsFile::path().parent_path();
    const auto etc_before = folder_listing(etc);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return !ipconfig.runs().empty(); }))
        << "the start's flush never began";
    ASSERT_TRUE(IpconfigRecorder::running()) << "the start's flush ended before the test";

    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, row.reason, SMTO_ABORTIFHUNG,
                                    30000, &answer));
    const auto start = std::chrono::steady_clock::now();
    const bool answered = SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, row.reason,
                                              SMTO_ABORTIFHUNG, 30000, &answer) != 0;
    const auto answer_took = std::chrono::steady_clock::now() - start;
    // Windows may end the process at any moment once it has answered.
    const auto hosts_on_answer = hosts.read();
    const bool ended = program.wait_for_exit(std::chrono::duration_cast<std::chrono::milliseconds>(
        start + ENDED_WITHIN - std::chrono::steady_clock::now()));
    const bool start_flush_still_ran = IpconfigRecorder::running();

    EXPECT_TRUE(answered) << "no answer to WM_ENDSESSION";
    EXPECT_LT(answer_took, ANSWERED_WITHIN)
        << std::chrono::duration_cast<std::chrono::milliseconds>(answer_took).count() << " ms";
    EXPECT_EQ(hosts_on_answer, ordinary_hosts) << "the block was still there when it answered";
    EXPECT_TRUE(ended) << "the program still ran " << ENDED_WITHIN.count()
                       << " s after WM_ENDSESSION";
    EXPECT_TRUE(start_flush_still_ran) << "the case did not end while the flush ran";
    EXPECT_EQ(files_added(etc, etc_before), std::vector<std::wstring>{})
        << "a temporary file was left beside hosts";
    ASSERT_TRUE(program.wait_for_exit());
    EXPECT_EQ(program.exit_code(), 0u);
    expect_icon_removed_last();
    EXPECT_TRUE(IpconfigRecorder::wait_for_runs());
    const std::vector<IpconfigRun> flushes =
        row.flushes ? std::vector{flush(true), flush(false)} : std::vector{flush(true)};
    EXPECT_EQ(ipconfig.runs(), flushes);
    EXPECT_EQ(folder.logged().back(), "Flush left running: the session is ending.");
}

INSTANTIATE_TEST_SUITE_P(
    e2e, SessionEndDuringTheStartsFlush,
    ::testing::Values(SlowFlushRow{"Shutdown", 0, false},
                      SlowFlushRow{"Logoff", static_cast<LPARAM>(ENDSESSION_LOGOFF), true},
                      SlowFlushRow{"RestartManager", ENDSESSION_CLOSEAPP, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The start's flush runs with both locks released: a Close in the meantime takes the
// block out at once, while that flush still runs (here it would run for an hour), and
// starts its own flush. The program waits for neither: it ends while both run on.
TEST_F(e2e, CloseDuringTheStartsFlushTakesTheBlockOutWithoutWaitingForIt) {
    ipconfig.take(1h);
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return !ipconfig.runs().empty(); }))
        << "the start's flush never began";

    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
    // Close's flush starts once the block is out. The file is read only then: under Wine
    // a handle open on it while Close renames onto it makes the rename fail.
    const bool close_flushed = wait_until([&] { return ipconfig.runs().size() == 2; });
    const bool block_out = hosts.read() == ordinary_hosts;
    const bool program_ended = program.wait_for_exit();
    const bool flushes_ran_on = !IpconfigRecorder::wait_for_runs(0ms);

    EXPECT_TRUE(block_out) << "Close waited for the start's flush";
    EXPECT_TRUE(close_flushed) << "Close ran no flush of its own";
    EXPECT_TRUE(program_ended) << "the program waited for its flushes";
    EXPECT_TRUE(flushes_ran_on) << "the flushes ended by themselves";
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(ipconfig.runs(), (std::vector{flush(true), flush(false)}));
    expect_icon_removed_last();
}

// The block list may only block: a list that points one name elsewhere is refused
// whole, and the hosts file is not touched.
TEST_F(e2e, AdListWithARedirectIsRefusedWithTheLineNamed) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install(/*with_list=*/false);
    write_file(folder / L"ad_hosts.txt",
               "# blocked\r\n0.0.0.0 ads.example\r\n6.6.6.6 mybank.example\r\n");
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    const auto notice = tray.wait_for(is_notice);
    ASSERT_TRUE(notice) << "no error notice";
    EXPECT_EQ(notice->info, L"Error reading ad_hosts.txt.");
    EXPECT_EQ(notice->info_title, PROGRAM_TITLE);
    const std::string list_path = utf8((folder / L"ad_hosts.txt").native());
    EXPECT_EQ(folder.logged(), (std::vector<std::string>{
                                   "Starting update_hosts...",
                                   "Reading ad list from: " + list_path,
                                   "Error reading ad list: " + list_path +
                                       ": line 3: 6.6.6.6 is not a blocking address (0.0.0.0, "
                                       "127.0.0.1, :: or ::1)",
                                   "New hosts content is empty/None.",
                               }));
    expect_hosts_untouched(ordinary_hosts);

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    expect_hosts_untouched(ordinary_hosts);
}

TEST_F(e2e, AdListWithAllFourBlockingAddressesIsInstalled) {
    set_hosts(ordinary_hosts);
    const fs::path program_path = install(/*with_list=*/false);
    const std::string list = "0.0.0.0 a.example\r\n127.0.0.1 b.example\r\n:: c.example\r\n"
                             "::1 d.example # a comment\r\n";
    write_file(folder / L"ad_hosts.txt", list);
    Process program(program_path);
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);

    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }))
        << folder.debug_log().value_or("(no log)");
    EXPECT_EQ(hosts.read(), hosts_with_block("127.0.0.1 localhost\r\n# local names", list));

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts);
}

// The resolver reads the hosts file in the folder that DataBasePath names: the block
// goes there and comes out there, and the usual file is not touched.
TEST_F(e2e, BlockGoesIntoTheHostsFileOfTheFolderThatDataBasePathNames) {
    set_hosts(ordinary_hosts);
    const std::wstring folder_name = L"hq-resolver-" + std::to_wstring(GetCurrentProcessId());
    const fs::path resolver_folder = fs::path(L"C:\\") / folder_name;
    fs::create_directory(resolver_folder);
    const fs::path resolver_hosts = resolver_folder / L"hosts";
    const std::string resolver_text = "127.0.0.1 localhost\r\n# the resolver's own\r\n";
    write_file(resolver_hosts, resolver_text);
    {
        const test_files::DataBasePath value(L"%SystemDrive%\\" + folder_name, REG_EXPAND_SZ);
        Process program(install());
        const HWND window = wait_until_shown(program);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }))
            << folder.debug_log().value_or("(no log)");
        EXPECT_TRUE(folder.has_logged("Opening HOSTS_PATH: C:\\" + utf8(folder_name) + "\\hosts"));
        EXPECT_EQ(read_file(resolver_hosts),
                  hosts_with_block("127.0.0.1 localhost\r\n# the resolver's own",
                                   with_crlf(shipped(L"ad_hosts.txt"))));
        expect_hosts_untouched(ordinary_hosts);

        close(program, window);
        EXPECT_EQ(program.exit_code(), 0u);
        EXPECT_EQ(read_file(resolver_hosts), resolver_text);
        expect_hosts_untouched(ordinary_hosts);
    }
    std::error_code ignored;
    fs::remove_all(resolver_folder, ignored);
}

// The shipped list blocks each name on both address families: in the hosts file every
// "0.0.0.0 name" line of the block is followed by ":: name", and Close takes out both.
TEST_F(e2e, ShippedListPutsEveryNameOnBothAddressesAndCloseTakesBothOut) {
    set_hosts(ordinary_hosts);
    Process program(install());
    const HWND window = wait_until_shown(program);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return folder.has_logged("Update completed successfully."); }))
        << folder.debug_log().value_or("(no log)");

    const std::optional<std::string> installed = hosts.read();
    ASSERT_TRUE(installed);
    const std::size_t start = installed->find(START_MARKER + "\r\n");
    const std::size_t end = installed->find(END_MARKER, start);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t at = start + START_MARKER.size() + 2; at < end;) {
        const std::size_t line_end = installed->find("\r\n", at);
        lines.push_back(installed->substr(at, line_end - at));
        at = line_end + 2;
    }
    std::size_t names = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("0.0.0.0 ")) {
            ++names;
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1], ":: " + lines[i].substr(8)) << "after " << lines[i];
        } else if (lines[i].starts_with(":: ")) {
            EXPECT_TRUE(i > 0 && lines[i - 1] == "0.0.0.0 " + lines[i].substr(3)) << lines[i];
        }
    }
    EXPECT_GE(names, 1000u);
    EXPECT_NE(installed->find("\r\n0.0.0.0 securepubads.g.doubleclick.net\r\n:: "
                              "securepubads.g.doubleclick.net\r\n"),
              std::string::npos);

    close(program, window);
    EXPECT_EQ(program.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ordinary_hosts) << "both lines of every name go out with the block";
}

} // namespace
