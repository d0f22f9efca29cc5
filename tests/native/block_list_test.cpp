#include "hosts/block_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// The error of the check; empty when the list passes.
std::string check_error(const std::string& list) {
    try {
        hosts::check_block_list(list);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(CheckBlockList, PassesListsThatOnlyBlock) {
    const struct {
        const char* name;
        std::string list;
    } cases[] = {
        {"an empty list", ""},
        {"one entry", "0.0.0.0 ads.example"},
        {"all four blocking addresses",
         "0.0.0.0 a.example\n127.0.0.1 b.example\n:: c.example\n::1 d.example\n"},
        {"a name on both address families, as the shipped list has it",
         "0.0.0.0 ads.example\r\n:: ads.example\r\n"},
        {"several names on a line", "0.0.0.0 a.example b.example\tc.example"},
        {"comments and blank lines",
         "# a comment\n\n   \n\t# an indented one\n#6.6.6.6 bank.example"},
        {"a comment behind an entry", "0.0.0.0 ads.example # why"},
        {"a comment glued to a name", "0.0.0.0 ads.example#why"},
        {"tabs around the fields", "\t0.0.0.0\tads.example\t"},
        {"a CR before the line break", "0.0.0.0 ads.example\r\n127.0.0.1 b.example\r"},
        {"a byte-order mark on the first line", "\xEF\xBB\xBF"
                                                "0.0.0.0 ads.example"},
        {"a byte-order mark before a comment", "\xEF\xBB\xBF# list\n0.0.0.0 ads.example"},
        {"names that are not ASCII", "0.0.0.0 caf\xC3\xA9.example"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_error(c.list), "") << c.name;
    }
}

TEST(CheckBlockList, RefusesAnyOtherAddressNamingItsLine) {
    const std::string not_blocking = " is not a blocking address (0.0.0.0, 127.0.0.1, :: or ::1)";
    const struct {
        const char* name;
        std::string list;
        std::string error;
    } cases[] = {
        {"a redirect", "6.6.6.6 mybank.example", "line 1: 6.6.6.6" + not_blocking},
        {"a redirect among entries, counted by lines",
         "0.0.0.0 a.example\n# note\n\n10.0.0.1 b.example\n6.6.6.6 c.example",
         "line 4: 10.0.0.1" + not_blocking},
        {"a redirect behind a tab", "0.0.0.0 a.example\n\t1.2.3.4\tbank.example",
         "line 2: 1.2.3.4" + not_blocking},
        {"an IPv6 redirect", "2001:db8::1 bank.example", "line 1: 2001:db8::1" + not_blocking},
        {"a name without an address", "ads.example", "line 1: ads.example" + not_blocking},
        {"a loopback address but not the one", "127.0.0.2 bank.example",
         "line 1: 127.0.0.2" + not_blocking},
        {"::1 in full", "0:0:0:0:0:0:0:1 a.example", "line 1: 0:0:0:0:0:0:0:1" + not_blocking},
        {"::1 with leading zeros", "::0001 a.example", "line 1: ::0001" + not_blocking},
        {"::1 with a zone", "::1%1 a.example", "line 1: ::1%1" + not_blocking},
        {"127.0.0.1 mapped into IPv6", "::ffff:127.0.0.1 a.example",
         "line 1: ::ffff:127.0.0.1" + not_blocking},
        {"127.0.0.1 with leading zeros", "127.000.000.001 a.example",
         "line 1: 127.000.000.001" + not_blocking},
        {"127.0.0.1 in short form", "127.1 a.example", "line 1: 127.1" + not_blocking},
        {"0.0.0.0 in short form", "0 a.example", "line 1: 0" + not_blocking},
        {"an address glued to a vertical tab", "0.0.0.0\va.example",
         "line 1: 0.0.0.0\va.example" + not_blocking},
        {"a no-break space before the address",
         "\xC2\xA0"
         "6.6.6.6 a.example",
         "line 1: \xC2\xA0"
         "6.6.6.6" +
             not_blocking},
        {"a byte-order mark past the first line",
         "0.0.0.0 a.example\n\xEF\xBB\xBF"
         "0.0.0.0 b",
         "line 2: \xEF\xBB\xBF"
         "0.0.0.0" +
             not_blocking},
        {"a lone CR ends a line", "0.0.0.0 a.example\r6.6.6.6 b.example",
         "line 2: 6.6.6.6" + not_blocking},
        {"CR LF ends one line", "0.0.0.0 a.example\r\n6.6.6.6 b.example",
         "line 2: 6.6.6.6" + not_blocking},
        {"an address alone", "0.0.0.0 a.example\n0.0.0.0",
         "line 2: the address 0.0.0.0 has no host name behind it"},
        {"an address and a comment only", "::1 # nothing",
         "line 1: the address ::1 has no host name behind it"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_error(c.list), c.error) << c.name;
    }
}

} // namespace
