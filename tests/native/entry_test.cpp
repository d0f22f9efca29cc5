#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using app::RunMode;

TEST(RunMode, IsChosenOnlyByTheExactSwitchesInAnyPosition) {
    struct Case {
        std::vector<std::string> arguments;
        RunMode expected;
    };
    const Case cases[] = {
        {{}, RunMode::normal},
        {{"--cleanup"}, RunMode::cleanup},
        {{"\"C:\\Program Files\\Halvane Quindle\\HalvaneQuindle.exe\"", "--cleanup"},
         RunMode::cleanup},
        {{"a", "--cleanup", "b"}, RunMode::cleanup},
        {{"--Cleanup"}, RunMode::normal},
        {{"--CLEANUP"}, RunMode::normal},
        {{"--cleanup=yes"}, RunMode::normal},
        {{"-cleanup"}, RunMode::normal},
        {{"/cleanup"}, RunMode::normal},
        {{" --cleanup"}, RunMode::normal},
        {{"--cleanup "}, RunMode::normal},
        {{"C:\\HalvaneQuindle.exe"}, RunMode::normal},
        {{"--logon"}, RunMode::logon},
        {{"\"C:\\Q\\HalvaneQuindle.exe\"", "--logon"}, RunMode::logon},
        // A cleanup asked for is done, however the program was started.
        {{"--logon", "--cleanup"}, RunMode::cleanup},
        {{"--cleanup", "--logon"}, RunMode::cleanup},
        {{"--Logon"}, RunMode::normal},
        {{"--logon=yes"}, RunMode::normal},
        {{"/logon"}, RunMode::normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(app::run_mode(c.arguments), c.expected);
    }
}

TEST(RelaunchParameters, QuoteTheProgramPathAndAddTheSwitchOfTheModeAndTheMark) {
    const std::string path = "C:\\Users\\Zoë\\Downloads\\Halvane Quindle\\HalvaneQuindle.exe";
    EXPECT_EQ(app::relaunch_parameters(path, RunMode::normal), "\"" + path + "\" --relaunched");
    EXPECT_EQ(app::relaunch_parameters(path, RunMode::cleanup),
              "\"" + path + "\" --cleanup --relaunched");
    EXPECT_EQ(app::relaunch_parameters(path, RunMode::logon),
              "\"" + path + "\" --logon --relaunched");
}

// The relaunched copy reads its mark and its mode from the parameters it was given, as
// CommandLineToArgvW splits them behind the program's own path.
TEST(RelaunchMark, IsOnlyTheExactSwitchInAnyPosition) {
    const struct {
        std::vector<std::string> arguments;
        bool relaunched;
        RunMode mode;
    } cases[] = {
        {{}, false, RunMode::normal},
        {{"C:\\Q\\HalvaneQuindle.exe", "--relaunched"}, true, RunMode::normal},
        {{"C:\\Q\\HalvaneQuindle.exe", "--cleanup", "--relaunched"}, true, RunMode::cleanup},
        {{"C:\\Q\\HalvaneQuindle.exe", "--logon", "--relaunched"}, true, RunMode::logon},
        {{"--relaunched", "--cleanup"}, true, RunMode::cleanup},
        {{"--cleanup"}, false, RunMode::cleanup},
        {{"--logon"}, false, RunMode::logon},
        {{"--Relaunched"}, false, RunMode::normal},
        {{"--relaunched=1"}, false, RunMode::normal},
        {{"-relaunched"}, false, RunMode::normal},
        {{"/relaunched"}, false, RunMode::normal},
        {{" --relaunched"}, false, RunMode::normal},
        // The program's path is never taken for the mark, whatever its folder is called.
        {{"C:\\--relaunched\\HalvaneQuindle.exe"}, false, RunMode::normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(app::is_relaunched(c.arguments), c.relaunched);
        EXPECT_EQ(app::run_mode(c.arguments), c.mode);
    }
}

TEST(CrashTexts, CarryTheErrorWithEveryLineBreakAsCrLf) {
    EXPECT_EQ(app::crash_log_text("boom"), "Crash Error: boom");
    EXPECT_EQ(app::crash_log_text("a\nb\r\nc\rd"), "Crash Error: a\r\nb\r\nc\r\nd");
    EXPECT_EQ(app::error_box_text("boom"), "Application encountered an error: boom");
}

// A system that records what the entry did with it.
struct FakeSystem {
    bool admin = false;
    std::optional<std::string> elevation_error;
    std::optional<int> elevated_status; // nothing: the elevation is declined or fails
    bool line_available = true;
    hosts::RestoreResult restore_result;
    int normal_run_status = 0;

    std::vector<std::string> elevation_requests;
    std::vector<std::string> elevated_runs;
    std::string output;
    int lines_read = 0;
    int restores = 0;
    std::vector<RunMode> normal_runs;
    std::vector<std::string> logged;

    app::System system() {
        return app::System{
            .is_admin = [this] { return admin; },
            .request_elevation =
                [this](const std::string& parameters) {
                    elevation_requests.push_back(parameters);
                    return elevation_error;
                },
            .run_elevated =
                [this](const std::string& parameters) {
                    elevated_runs.push_back(parameters);
                    return elevated_status;
                },
            .write_output = [this](std::string_view text) { output += text; },
            .log_debug = [this](std::string_view message) { logged.emplace_back(message); },
            .read_line =
                [this] {
                    ++lines_read;
                    return line_available;
                },
            .restore_hosts =
                [this] {
                    ++restores;
                    return restore_result;
                },
            .run_normal =
                [this](RunMode mode) {
                    normal_runs.push_back(mode);
                    return normal_run_status;
                },
        };
    }

    int run(RunMode mode, bool relaunched = false) {
        return app::run_entry(mode, relaunched, "C:\\Q\\HalvaneQuindle.exe", system());
    }
};

const std::string QUOTED = "\"C:\\Q\\HalvaneQuindle.exe\"";
const std::string MARK = " --relaunched";

// From a prompt that is not elevated, the status is the elevated run's: a script that
// checks it learns whether the block is out. A declined prompt leaves it in.
TEST(RunEntry, CleanupWithoutRightsEndsWithTheElevatedRunsStatus) {
    const struct {
        const char* name;
        std::optional<int> elevated_status;
        int status;
    } cases[] = {
        {"the elevated run took the block out", 0, 0},
        {"the elevated run could not take the block out", 1, 1},
        {"the elevated run ended with another status", 3, 3},
        {"the elevation was declined or failed", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem fake;
        fake.elevated_status = c.elevated_status;
        EXPECT_EQ(fake.run(RunMode::cleanup), c.status);
        EXPECT_EQ(fake.elevated_runs, std::vector<std::string>{QUOTED + " --cleanup" + MARK});
        EXPECT_TRUE(fake.elevation_requests.empty()) << "asked without waiting for the run";
        EXPECT_EQ(fake.output, "");
        EXPECT_EQ(fake.lines_read, 0);
        EXPECT_EQ(fake.restores, 0);
        EXPECT_TRUE(fake.normal_runs.empty());
    }
}

// A script has no log to read: a flush that could not start fails the run as a block
// left in does, though Close ends on it.
TEST(RunEntry, CleanupWithRightsRestoresAndReportsAFailureInTheStatus) {
    const struct {
        const char* name;
        hosts::RestoreResult result;
        int status;
    } cases[] = {
        {"block removed and flushed, or none there", {}, 0},
        {"block could not be removed", {.error = "hosts: Access is denied."}, 1},
        {"block removed, the flush could not start",
         {.flush_error = "ipconfig.exe: Access is denied."},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystem fake;
        fake.admin = true;
        fake.restore_result = c.result;
        EXPECT_EQ(fake.run(RunMode::cleanup), c.status);
        EXPECT_EQ(fake.restores, 1);
        EXPECT_TRUE(fake.elevation_requests.empty());
        EXPECT_TRUE(fake.elevated_runs.empty());
        EXPECT_TRUE(fake.normal_runs.empty());
        EXPECT_EQ(fake.output, "");
    }
}

TEST(RunEntry, NormalStartWithoutRightsRequestsElevationAndEnds) {
    FakeSystem fake;
    EXPECT_EQ(fake.run(RunMode::normal), 0);
    EXPECT_EQ(fake.output, "Requesting admin privileges...\n");
    EXPECT_EQ(fake.elevation_requests, std::vector<std::string>{QUOTED + MARK});
    EXPECT_TRUE(fake.elevated_runs.empty()) << "the normal mode waited for the elevated copy";
    EXPECT_EQ(fake.lines_read, 0);
    EXPECT_EQ(fake.restores, 0);
    EXPECT_TRUE(fake.normal_runs.empty());
}

TEST(RunEntry, NormalStartThatCannotRequestElevationPromptsBeforeEnding) {
    for (const bool line_available : {true, false}) {
        SCOPED_TRACE(line_available ? "a line is read" : "standard input at its end");
        FakeSystem fake;
        fake.elevation_error = "The specified procedure could not be found.";
        fake.line_available = line_available;
        EXPECT_EQ(fake.run(RunMode::normal), line_available ? 0 : 1);
        EXPECT_EQ(fake.output, "Requesting admin privileges...\n"
                               "Failed to elevate: The specified procedure could not be found.\n"
                               "Press Enter to close...");
        EXPECT_EQ(fake.lines_read, 1);
        EXPECT_TRUE(fake.normal_runs.empty());
    }
}

// The logon task's copy, if it ever runs without rights, hands its switch on to the
// elevated copy and waits on no one: no console lines, no prompt.
TEST(RunEntry, LogonStartWithoutRightsAsksWithItsSwitchAndNeverPrompts) {
    for (const bool can_issue : {true, false}) {
        SCOPED_TRACE(can_issue ? "request issued" : "request cannot be issued");
        FakeSystem fake;
        if (!can_issue) {
            fake.elevation_error = "The specified procedure could not be found.";
        }
        EXPECT_EQ(fake.run(RunMode::logon), can_issue ? 0 : 1);
        EXPECT_EQ(fake.elevation_requests, std::vector<std::string>{QUOTED + " --logon" + MARK});
        EXPECT_TRUE(fake.elevated_runs.empty());
        EXPECT_EQ(fake.output, "");
        EXPECT_EQ(fake.lines_read, 0);
        EXPECT_TRUE(fake.normal_runs.empty());
    }
}

// The normal run learns whether the logon task started it: only then does a copy that
// finds another one running end without a word.
TEST(RunEntry, NormalOrLogonStartWithRightsRunsTheProgramAndReturnsItsStatus) {
    for (const RunMode mode : {RunMode::normal, RunMode::logon}) {
        for (const int status : {0, 1}) {
            SCOPED_TRACE(::testing::Message()
                         << (mode == RunMode::logon ? "logon" : "normal") << ", status " << status);
            FakeSystem fake;
            fake.admin = true;
            fake.normal_run_status = status;
            EXPECT_EQ(fake.run(mode), status);
            EXPECT_EQ(fake.normal_runs, std::vector<RunMode>{mode});
            EXPECT_TRUE(fake.elevation_requests.empty());
            EXPECT_TRUE(fake.elevated_runs.empty());
            EXPECT_EQ(fake.output, "");
            EXPECT_EQ(fake.restores, 0);
        }
    }
}

// Where "runas" cannot elevate (User Account Control turned off for a standard user)
// it starts the program as it is: that copy must not ask again, or copies pile up, each
// --cleanup waiting for the next. It ends with 1, which a waiting --cleanup hands on.
TEST(RunEntry, RelaunchedCopyWithoutRightsEndsWithOneAndALogLineInEveryMode) {
    for (const RunMode mode : {RunMode::normal, RunMode::cleanup, RunMode::logon}) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode));
        FakeSystem fake;
        EXPECT_EQ(fake.run(mode, true), 1);
        EXPECT_EQ(fake.logged, std::vector<std::string>{std::string(app::STILL_NOT_ADMIN)});
        EXPECT_TRUE(fake.elevation_requests.empty());
        EXPECT_TRUE(fake.elevated_runs.empty());
        EXPECT_EQ(fake.output, "");
        EXPECT_EQ(fake.lines_read, 0);
        EXPECT_EQ(fake.restores, 0);
        EXPECT_TRUE(fake.normal_runs.empty());
    }
}

// With the rights the relaunch was for, the mark changes nothing.
TEST(RunEntry, RelaunchedCopyWithRightsDoesItsWork) {
    for (const RunMode mode : {RunMode::normal, RunMode::cleanup, RunMode::logon}) {
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode));
        FakeSystem fake;
        fake.admin = true;
        EXPECT_EQ(fake.run(mode, true), 0);
        EXPECT_EQ(fake.restores, mode == RunMode::cleanup ? 1 : 0);
        EXPECT_EQ(fake.normal_runs.size(), mode == RunMode::cleanup ? 0u : 1u);
        EXPECT_TRUE(fake.logged.empty());
        EXPECT_TRUE(fake.elevation_requests.empty());
        EXPECT_TRUE(fake.elevated_runs.empty());
    }
}

} // namespace
