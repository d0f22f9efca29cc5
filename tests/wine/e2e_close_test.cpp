// Close while a cache flush is slow (the stand-in ipconfig takes 20 s), and a Close that
// comes too late: the program must take its block out, keep answering and end at once,
// leaving each flush to finish by itself, so that a start soon after blocks again.

#include "e2e_support.hpp"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace e2e_support;
using Clock = std::chrono::steady_clock;

const wchar_t* const HOSTS_LOCK_NAME = L"Global\\HalvaneQuindle.HostsFile";
const std::string ORDINARY_HOSTS = "127.0.0.1 localhost\r\n# local names\r\n";

// Far longer than any limit below: a flush that is awaited shows as a miss of each.
constexpr auto SLOW_FLUSH = 20s;
// Windows calls a window that has not answered for a while "not responding"; a second
// is far more than a window that serves its messages needs.
constexpr auto ANSWER_WITHIN = 1s;
constexpr auto BLOCK_OUT_WITHIN = 1s;
constexpr auto ENDED_WITHIN = 2s;
constexpr auto NEXT_START_AFTER = 3s;
// The program's deadline at the session's end is 4 s from WM_ENDSESSION; Windows
// ends a program with no visible window about 5 s after it.
constexpr auto SESSION_ENDED_WITHIN = 5s;

long long ms(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::chrono::milliseconds left_until(Clock::time_point when) {
    return std::max(0ms,
                    std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()));
}

// The hosts file's size, read without opening it: under Wine any open handle on the
// file, even one that shares everything, makes the program's rename onto it fail.
std::optional<std::uint64_t> hosts_size() {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(HostsFile::path().c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The flush that the program runs after it changed the hosts file.
IpconfigRun flush(bool block_in_hosts) {
    return IpconfigRun{.program = utf8(system_ipconfig().native()),
                       .arguments = "/flushdns",
                       .hosts_had_block = block_in_hosts};
}

class e2eClose : public ::testing::Test {
  protected:
    // Declared first so that it is put back last, after the program has gone.
    HostsFile hosts;
    StandInTray tray;
    ProgramFolder folder;
    IpconfigRecorder ipconfig;

    void SetUp() override {
        ipconfig.take(SLOW_FLUSH);
        hosts.write(ORDINARY_HOSTS);
    }

    fs::path install() {
        const fs::path program = folder.add_program();
        folder.add_resource(L"ad_hosts.txt");
        folder.add_resource(L"cat.ico");
        return program;
    }

    // Starts the program and waits until its block is in and the start's flush has
    // begun; returns its window.
    HWND start_until_flushing(const Process& program, std::size_t flushes_before = 0) {
        const HWND window = program.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE);
        EXPECT_NE(window, nullptr) << "no window of class HalvaneQuindle";
        EXPECT_TRUE(wait_until([&] { return ipconfig.runs().size() > flushes_before; }))
            << "the start's flush never began";
        EXPECT_TRUE(has_block(hosts.read())) << "the start put no block in";
        return window;
    }

    // Of the calls so far, or of those given.
    void expect_icon_removed_last(std::optional<std::vector<TrayCall>> so_far = {}) const {
        const auto calls = so_far ? *so_far : tray.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().message, static_cast<DWORD>(NIM_DELETE))
            << "the icon was not removed, or was touched again after its removal";
    }
};

// What the window did while the program ended: each WM_NULL was answered within the
// limit, or found the window gone with its process.
struct Answers {
    bool hung = false;
    Clock::duration longest{};
};

// Sends the window WM_NULL again and again until the process has ended, as Windows
// does to tell whether a window hangs; for half a minute at most.
Answers ask_until_ended(const Process& program, HWND window) {
    Answers answers;
    const auto give_up = Clock::now() + 30s;
    while (program.running() && Clock::now() < give_up) {
        DWORD_PTR answer = 0;
        const auto asked = Clock::now();
        const bool answered =
            SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_NORMAL,
                                static_cast<UINT>(std::chrono::milliseconds(ANSWER_WITHIN).count()),
                                &answer) != 0;
        // A window destroyed as its process ends answers nothing, and hangs no one.
        if (!answered && IsWindow(window)) {
            answers.hung = true;
            return answers;
        }
        answers.longest = std::max(answers.longest, Clock::now() - asked);
        std::this_thread::sleep_for(20ms);
    }
    return answers;
}

struct CloseRow {
    const char* name;
    // From the start of the flush to Close.
    std::chrono::milliseconds into_the_flush;
    // From Close to the end of the process.
    std::chrono::milliseconds ended_within;
};

void PrintTo(const CloseRow& row, std::ostream* out) {
    *out << row.name;
}

class e2eCloseDuringTheStartsFlush : public e2eClose,
                                     public ::testing::WithParamInterface<CloseRow> {};

// "Close" while the start's flush runs: the block goes at once, the window keeps
// answering, and the process ends with both flushes still running. A start a little
// later finds no dying copy to signal: it runs and blocks.
TEST_P(e2eCloseDuringTheStartsFlush, EndsAtOnceAnsweringAndTheNextStartBlocks) {
    const CloseRow& row = GetParam();
    const fs::path program_path = install();
    const auto started = Clock::now();
    Process program(program_path);
    const HWND window = start_until_flushing(program);
    ASSERT_NE(window, nullptr);
    std::this_thread::sleep_for(row.into_the_flush);
    ASSERT_TRUE(IpconfigRecorder::running()) << "the start's flush ended before the test";

    const auto closed = Clock::now();
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
    const bool block_out = wait_until([&] { return hosts_size() == ORDINARY_HOSTS.size(); }) &&
                           hosts.read() == ORDINARY_HOSTS;
    const auto block_out_took = Clock::now() - closed;
    const Answers answers = ask_until_ended(program, window);
    const bool ended = program.wait_for_exit(left_until(closed + row.ended_within));
    const int threads_left = ended ? 0 : program.thread_count();
    const bool flushes_ran_on = IpconfigRecorder::running();
    // Close's flush writes its line once it has started, maybe after the program ended.
    wait_until([&] { return ipconfig.runs().size() >= 2; });
    const std::vector<IpconfigRun> flushes = ipconfig.runs();
    const std::vector<std::string> log = folder.logged();
    const std::vector<TrayCall> icon_calls = tray.calls();

    std::this_thread::sleep_until(closed + NEXT_START_AFTER);
    Process next(program_path);
    // The next copy's flush begins once its block is in: only then is the file read.
    const bool next_blocked =
        wait_until([&] { return ipconfig.runs().size() > 2 || !next.running(); }) &&
        has_block(hosts.read());
    const HWND next_window = next.wait_for_window(PROGRAM_CLASS, PROGRAM_TITLE);

    EXPECT_TRUE(block_out) << "Close left the block";
    EXPECT_LT(block_out_took, BLOCK_OUT_WITHIN) << ms(block_out_took) << " ms";
    EXPECT_FALSE(answers.hung) << "the window did not answer WM_NULL within " << ms(ANSWER_WITHIN)
                               << " ms while the program ended";
    EXPECT_TRUE(ended) << "the program still ran " << ms(row.ended_within)
                       << " ms after Close, with " << threads_left << " threads";
    EXPECT_TRUE(flushes_ran_on) << "the case did not end while the flushes ran";
    EXPECT_EQ(flushes, (std::vector{flush(true), flush(false)}));
    EXPECT_EQ(log.empty() ? "" : log.back(), "Flush left running: the program is closing.");
    EXPECT_TRUE(next_blocked) << "a start " << ms(NEXT_START_AFTER)
                              << " ms after Close put no block in";

    ASSERT_TRUE(program.wait_for_exit());
    RecordProperty("block_out_ms", std::to_string(ms(block_out_took)));
    RecordProperty("longest_wm_null_ms",
                   answers.hung ? "no answer" : std::to_string(ms(answers.longest)));
    RecordProperty("ended_after_close_ms",
                   std::to_string(program.lifetime().count() - ms(closed - started)));
    EXPECT_EQ(program.exit_code(), 0u);
    expect_icon_removed_last(icon_calls);
    if (next_window != nullptr) {
        ASSERT_TRUE(PostMessageW(next_window, WM_COMMAND, CLOSE_COMMAND, 0));
    }
    ASSERT_TRUE(next.wait_for_exit()) << "the next copy did not end after Close";
    EXPECT_EQ(next.exit_code(), 0u);
    EXPECT_EQ(hosts.read(), ORDINARY_HOSTS);
}

INSTANTIATE_TEST_SUITE_P(
    e2e, e2eCloseDuringTheStartsFlush,
    ::testing::Values(
        // Well into the flush, after the start notice's two seconds: nothing else keeps
        // the process.
        CloseRow{"TwoSecondsIn", 2s, ENDED_WITHIN},
        // As soon as it began, before the start notice's two seconds are up: the notice
        // worker stops waiting once the icon has stopped, and says nothing.
        CloseRow{"AsItBegins", 0ms, ENDED_WITHIN}),
    [](const auto& info) { return std::string(info.param.name); });

// A Close that was already queued when the session ended (Restart Manager, for an
// installer) while another copy holds the shared lock and does not let go: the
// session's end gives up on the lock by its deadline and stops the icon, and the Close
// behind it, which the loop still dispatches before it ends, does nothing. It would
// otherwise wait for that lock without any limit.
TEST_F(e2eClose, QueuedBehindTheSessionsEndDoesNothing) {
    Process program(install());
    const HWND window = start_until_flushing(program);
    ASSERT_NE(window, nullptr);
    const auto with_block = hosts.read();

    // The program made the lock at its update; another copy opens it and holds it.
    const HANDLE lock = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, HOSTS_LOCK_NAME);
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(WaitForSingleObject(lock, 10000), WAIT_OBJECT_0);

    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP,
                                    SMTO_ABORTIFHUNG, 30000, &answer));
    // A sent message is always taken before a posted one, so the order is certain:
    // WM_ENDSESSION is served first, with the Close waiting in the queue behind it.
    const auto session_end = Clock::now();
    ASSERT_TRUE(SendNotifyMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP));
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, CLOSE_COMMAND, 0));
    const bool ended = program.wait_for_exit(left_until(session_end + SESSION_ENDED_WITHIN));
    const auto ended_took = Clock::now() - session_end;
    const auto hosts_then = hosts.read();
    ReleaseMutex(lock);
    CloseHandle(lock);
    RecordProperty("ended_ms", ended ? std::to_string(ms(ended_took)) : "not within 5 s");

    EXPECT_TRUE(ended) << "the program still ran " << ms(ended_took) << " ms after WM_ENDSESSION";
    EXPECT_EQ(hosts_then, with_block) << "the file was touched without the lock";
    ASSERT_TRUE(program.wait_for_exit());
    EXPECT_EQ(program.exit_code(), 0u);
    expect_icon_removed_last();
    EXPECT_FALSE(fs::exists(folder / L"crash_log.txt"));
}

} // namespace
