#include "tray/close_outcome.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using hosts::RestoreResult;

// Close ends whenever the block is out: a flush that could not start is written down,
// not shown, and keeps nothing running. Only a block that may still be there keeps the
// icon, with the error shown.
TEST(CloseOutcome, EndsOnceTheBlockIsOutWhateverBecameOfTheFlush) {
    const std::string no_flush = "C:\\Windows\\system32\\ipconfig.exe: Access is denied.";
    const std::string held = "C:\\Windows\\System32\\drivers\\etc\\hosts: The process cannot "
                             "access the file because it is being used by another process.";
    const struct {
        const char* name;
        RestoreResult result;
        bool ends;
        std::optional<std::string> notice;
        std::optional<std::string> log_line;
    } cases[] = {
        {"block out and flushed, or none there", {}, true, std::nullopt, std::nullopt},
        {"block out, only the flush could not start",
         {.flush_error = no_flush},
         true,
         std::nullopt,
         "Error flushing DNS: " + no_flush},
        {"block still there", {.error = held}, false, "Error writing hosts: " + held, std::nullopt},
        {"the hosts file named by DataBasePath is no full path",
         {.error = "HKLM\\...\\DataBasePath: etc is not a full path."},
         false,
         "Error writing hosts: HKLM\\...\\DataBasePath: etc is not a full path.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tray::CloseOutcome outcome = tray::close_outcome(c.result);
        EXPECT_EQ(outcome.ends, c.ends);
        EXPECT_EQ(outcome.notice, c.notice);
        EXPECT_EQ(outcome.log_line, c.log_line);
    }
}

} // namespace
