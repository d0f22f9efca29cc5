/*
 * Pins the exact bytes diag::format_log_line returns for a given time and message: a bracketed
 * stamp, the message with its line feeds widened, then CR LF.
 */
#include "diag/log_line.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// std::tm counts months from 0 and years from 1900, so January 2026 is stored as 0 and 126. Fields
// not named here, such as tm_wday, are zero.
std::tm time_of(int year, int month, int day, int hour, int minute, int second) {
    return std::tm{.tm_sec = second,
                   .tm_min = minute,
                   .tm_hour = hour,
                   .tm_mday = day,
                   .tm_mon = month - 1,
                   .tm_year = year - 1900};
}

TEST(FormatLogLine, StampsTheMessageZeroPaddedOnThe24HourClock) {
    struct Case {
        std::tm time;
        std::string expected_stamp;
    };
    // Single digits show the padding; 13:30 would read 01:30 on a 12-hour clock.
    const Case cases[] = {
        {time_of(2026, 1, 2, 3, 4, 5), "[2026-01-02 03:04:05] "},
        {time_of(1999, 12, 31, 23, 59, 59), "[1999-12-31 23:59:59] "},
        {time_of(2000, 2, 29, 0, 0, 0), "[2000-02-29 00:00:00] "},
        {time_of(2027, 7, 14, 13, 30, 0), "[2027-07-14 13:30:00] "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_stamp);
        EXPECT_EQ(diag::format_log_line(c.time, "Flushing DNS..."),
                  c.expected_stamp + "Flushing DNS...\r\n");
    }
}

TEST(FormatLogLine, WritesLineFeedsInTheMessageAsCrLfAndKeepsCarriageReturns) {
    struct Case {
        std::string message;
        std::string expected;
    };
    // A line feed gains a CR even after an existing one, so "a\r\nb" holds two. "trailing\n"
    // therefore ends in two CR LF pairs, its own and the line's.
    const Case cases[] = {
        {"a\nb", "a\r\nb"},
        {"a\r\nb", "a\r\r\nb"},
        {"a\rb", "a\rb"},
        {"trailing\n", "trailing\r\n"},
        {"", ""},
        {"Error reading ad list: C:\\Users\\Zo\xC3\xAB\\ad_hosts.txt",
         "Error reading ad list: C:\\Users\\Zo\xC3\xAB\\ad_hosts.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        EXPECT_EQ(diag::format_log_line(time_of(2026, 12, 20, 8, 0, 0), c.message),
                  "[2026-12-20 08:00:00] " + c.expected + "\r\n");
    }
}

} // namespace
