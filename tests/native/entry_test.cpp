#include "app/entry.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using app::RunMode;

TEST(RunMode, IsCleanupOnlyForTheExactSwitchInAnyPosition) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(app::run_mode(c.arguments), c.expected);
    }
}

TEST(RelaunchParameters, QuoteTheProgramPathAndAddTheSwitchForCleanup) {
    const std::string path = "C:\\Users\\Zoë\\Downloads\\Halvane Quindle\\HalvaneQuindle.exe";
    EXPECT_EQ(app::relaunch_parameters(path, RunMode::normal), "\"" + path + "\"");
    EXPECT_EQ(app::relaunch_parameters(path, RunMode::cleanup), "\"" + path + "\" --cleanup");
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
    bool line_available = true;
    bool restore_succeeds = true;
    int normal_run_status = 0;

    std::vector<std::string> elevation_requests;
    std::string output;
    int lines_read = 0;
    int restores = 0;
    int normal_runs = 0;

    app::System system() {
        return app::System{
            .is_admin = [this] { return admin; },
            .request_elevation =
                [this](const std::string& parameters) {
                    elevation_requests.push_back(parameters);
                    return elevation_error;
                },
            .write_output = [this](std::string_view text) { output += text; },
            .read_line =
                [this] {
                    ++lines_read;
                    return line_available;
                },
            .restore_hosts =
                [this] {
                    ++restores;
                    return restore_succeeds;
                },
            .run_normal =
                [this] {
                    ++normal_runs;
                    return normal_run_status;
                },
        };
    }

    int run(RunMode mode) { return app::run_entry(mode, "C:\\Q\\HalvaneQuindle.exe", system()); }
};

const std::string QUOTED = "\"C:\\Q\\HalvaneQuindle.exe\"";

TEST(RunEntry, CleanupWithoutRightsAsksForElevationSilently) {
    for (const bool can_issue : {true, false}) {
        SCOPED_TRACE(can_issue ? "request issued" : "request cannot be issued");
        FakeSystem fake;
        if (!can_issue) {
            fake.elevation_error = "shell32 is not there";
        }
        EXPECT_EQ(fake.run(RunMode::cleanup), can_issue ? 0 : 1);
        EXPECT_EQ(fake.elevation_requests, std::vector<std::string>{QUOTED + " --cleanup"});
        EXPECT_EQ(fake.output, "");
        EXPECT_EQ(fake.lines_read, 0);
        EXPECT_EQ(fake.restores, 0);
        EXPECT_EQ(fake.normal_runs, 0);
    }
}

TEST(RunEntry, CleanupWithRightsRestoresAndReportsAFailureInTheStatus) {
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "block removed" : "block could not be removed");
        FakeSystem fake;
        fake.admin = true;
        fake.restore_succeeds = succeeds;
        EXPECT_EQ(fake.run(RunMode::cleanup), succeeds ? 0 : 1);
        EXPECT_EQ(fake.restores, 1);
        EXPECT_TRUE(fake.elevation_requests.empty());
        EXPECT_EQ(fake.normal_runs, 0);
        EXPECT_EQ(fake.output, "");
    }
}

TEST(RunEntry, NormalStartWithoutRightsRequestsElevationAndEnds) {
    FakeSystem fake;
    EXPECT_EQ(fake.run(RunMode::normal), 0);
    EXPECT_EQ(fake.output, "Requesting admin privileges...\n");
    EXPECT_EQ(fake.elevation_requests, std::vector<std::string>{QUOTED});
    EXPECT_EQ(fake.lines_read, 0);
    EXPECT_EQ(fake.restores, 0);
    EXPECT_EQ(fake.normal_runs, 0);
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
        EXPECT_EQ(fake.normal_runs, 0);
    }
}

TEST(RunEntry, NormalStartWithRightsRunsTheProgramAndReturnsItsStatus) {
    for (const int status : {0, 1}) {
        FakeSystem fake;
        fake.admin = true;
        fake.normal_run_status = status;
        EXPECT_EQ(fake.run(RunMode::normal), status);
        EXPECT_EQ(fake.normal_runs, 1);
        EXPECT_TRUE(fake.elevation_requests.empty());
        EXPECT_EQ(fake.output, "");
        EXPECT_EQ(fake.restores, 0);
    }
}

} // namespace
