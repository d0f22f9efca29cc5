/*
 * Checks the decisions an upgrade makes before it acts: how to start the new version, which
 * sessions to remember, and what to do with the user's files when the install folder changes. The
 * calls pass in the installer context, session number, folder names and a file-exists callback, so
 * the expected results rest on the values written here. Start decisions run as a table of named
 * rows. The other tests cover the text forms of sessions and folder changes, including the input
 * that is refused.
 */
#include "upgrade/upgrade_plan.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using upgrade::FileMove;
using upgrade::StartPath;

struct StartRow {
    const char* name;
    upgrade::InstallerContext installer;
    unsigned long copy_session;
    StartPath expected;
};

// GoogleTest finds this overload by the argument's type and prints the row's name where it reports
// a parameter.
void PrintTo(const StartRow& row, std::ostream* out) {
    *out << row.name;
}

class StartPathTable : public ::testing::TestWithParam<StartRow> {};

// Which way the new version is started, by the installer's context and the session
// where the copy ran: a same-session administrator directly, SYSTEM always by the
// session's token, everyone else not at all (and the log says why).
TEST_P(StartPathTable, ChoosesThePathThatCanStartThere) {
    const StartRow& row = GetParam();
    const upgrade::StartDecision decision = upgrade::start_path(row.installer, row.copy_session);
    EXPECT_EQ(decision.path, row.expected);
    // Ties the reason to the outcome both ways: a refusal without a reason fails, and so does a
    // chosen path that still carries one.
    EXPECT_EQ(decision.why_not.empty(), row.expected != StartPath::none) << decision.why_not;
}

INSTANTIATE_TEST_SUITE_P(
    Contexts, StartPathTable,
    ::testing::Values(
        StartRow{"AdminInTheCopysSession", {.is_system = false, .is_admin = true, .session = 1}, 1,
                 StartPath::direct},
        StartRow{"AdminInAnotherSession", {.is_system = false, .is_admin = true, .session = 2}, 1,
                 StartPath::none},
        StartRow{"UnelevatedInTheCopysSession",
                 {.is_system = false, .is_admin = false, .session = 1}, 1, StartPath::none},
        StartRow{"SystemInSessionZero", {.is_system = true, .is_admin = true, .session = 0}, 1,
                 StartPath::user_token},
        StartRow{"SystemInTheCopysSession", {.is_system = true, .is_admin = true, .session = 3}, 3,
                 StartPath::user_token},
        StartRow{"SystemForACopyInSessionZero",
                 {.is_system = true, .is_admin = true, .session = 0}, 0, StartPath::user_token}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartPath, SaysWhichSessionsWhenAnotherSessionCannotBeReached) {
    const auto decision = upgrade::start_path({.is_system = false, .is_admin = true, .session = 2}, 1);
    EXPECT_NE(decision.why_not.find("session 1"), std::string::npos) << decision.why_not;
    EXPECT_NE(decision.why_not.find("session 2"), std::string::npos) << decision.why_not;
}

TEST(Sessions, RoundTripEachOnceInOrder) {
    EXPECT_EQ(upgrade::sessions_text({}), "");
    // The second 2 is dropped and the first keeps its place, so the order is that of first sight,
    // not of size. 4294967295 is the largest 32-bit value.
    EXPECT_EQ(upgrade::sessions_text({2, 0, 2, 4294967295UL}), "2;0;4294967295");
    EXPECT_EQ(upgrade::sessions_from("2;0;4294967295"),
              (std::vector<unsigned long>{2, 0, 4294967295UL}));
}

TEST(Sessions, SkipsFieldsThatAreNoSessionNumber) {
    EXPECT_EQ(upgrade::sessions_from(""), std::vector<unsigned long>{});
    // Fields that are empty, signed, non-numeric, too large or followed by a space are dropped,
    // and the second 1 is a duplicate. That leaves 1 and 5.
    EXPECT_EQ(upgrade::sessions_from(";;1;x;-2;3 ;+4;99999999999999999999;1;5;"),
              (std::vector<unsigned long>{1, 5}));
}

TEST(SameFolder, IgnoresCaseAndATrailingBackslash) {
    EXPECT_TRUE(upgrade::same_folder("C:\\Program Files\\Halvane Quindle\\",
                                     "c:\\program files\\HALVANE QUINDLE"));
    EXPECT_FALSE(upgrade::same_folder("C:\\Program Files\\Halvane Quindle\\",
                                      "D:\\Program Files\\Halvane Quindle\\"));
    // A parent folder is not the same folder, so a comparison by prefix would fail here.
    EXPECT_FALSE(upgrade::same_folder("C:\\Tools\\", "C:\\Tools\\Halvane Quindle\\"));
}

// The lists and logs follow a moved install unless the new folder has files of their names.
TEST(FileMoves, MovesTheListsThatAreThereAndKeepsThoseInTheNewFolder) {
    const std::set<std::string> files = {
        "C:\\Old\\my_allowed_hosts.txt",
        "C:\\Old\\my_blocked_hosts.txt",
        "D:\\New\\my_blocked_hosts.txt",
        "C:\\Old\\crash_log.txt",
    };
    const auto exists = [&](const std::string& path) { return files.count(path) == 1; };
    const auto moves = upgrade::file_moves("C:\\Old\\", "D:\\New\\", exists);
    // One entry is expected for each file name, in a fixed order, even where there is nothing to
    // move. The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(moves.size(), 4u);
    EXPECT_EQ(moves[0].name, "my_allowed_hosts.txt");
    EXPECT_EQ(moves[0].step, FileMove::Step::move);
    EXPECT_EQ(moves[1].name, "my_blocked_hosts.txt");
    EXPECT_EQ(moves[1].step, FileMove::Step::keep_existing);
    EXPECT_EQ(moves[2].name, "debug_log.txt");
    EXPECT_EQ(moves[2].step, FileMove::Step::none);
    EXPECT_EQ(moves[3].name, "crash_log.txt");
    EXPECT_EQ(moves[3].step, FileMove::Step::move);

    // The blocked list stands in the new folder here too, but without an old file the step is
    // none, not keep_existing.
    for (const FileMove& move : upgrade::file_moves("C:\\Empty\\", "D:\\New\\", exists)) {
        EXPECT_EQ(move.step, FileMove::Step::none) << move.name;
    }

    // For the same folder the result has no entries at all, unlike the empty old folder above,
    // which gives entries with the step none.
    EXPECT_TRUE(upgrade::file_moves("C:\\Old\\", "c:\\old", exists).empty())
        << "the same folder in other letters counts as a move";
}

TEST(FolderChange, ReadsOldAndNewAndRefusesTheRest) {
    const auto change = upgrade::folder_change_from("C:\\Old\\|D:\\New\\");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->old_folder, "C:\\Old\\");
    EXPECT_EQ(change->new_folder, "D:\\New\\");
    // What is accepted is one bar with text on both sides. These have no bar, two bars, or an
    // empty side.
    for (const char* refused : {"", "|", "C:\\Old\\|", "|D:\\New\\", "C:\\Old\\", "a|b|c"}) {
        EXPECT_FALSE(upgrade::folder_change_from(refused)) << refused;
    }
}

} // namespace
