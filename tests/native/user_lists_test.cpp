/*
 * Checks the way from the bytes of a user's list file to the hosts entries made from it. The
 * reader turns bytes and rules into names, skipped lines with their number and reason, and counts
 * of what it passed over. Further tests cut blocked names to a limit and merge allowed and blocked
 * names into a block list, with names written out here instead of taken from the reader. Tables of
 * named cases carry much of this, and they compare whole reason texts and whole merged lists, so a
 * changed word or space in either shows up as a failure.
 */
#include "hosts/user_lists.hpp"

#include "hosts/block_list.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// Without rules this reads as the allowed list does, where Microsoft's names are not skipped.
// Tests of the blocked list must pass BLOCKED_LIST.
hosts::UserList read(const std::string& bytes, const hosts::UserListRules& rules = {}) {
    return hosts::read_user_list(bytes, rules);
}

// The own name is given in lower case, and the tests expect it to match DESKTOP-AB12 and a form
// with a dot at its end as well.
const hosts::UserListRules BLOCKED_LIST{.skip_microsoft = true, .own_names = {"desktop-ab12"}};

TEST(ReadUserList, TakesOneNameALineAndTheNamesOfHostsEntries) {
    // The length cases sit exactly on the limits. Three labels of 63, one of 61 and three dots
    // make 253 characters; the dot at the end is a 254th byte that must be dropped before the
    // length is judged.
    const struct {
        const char* name;
        std::string text;
        Names names;
    } cases[] = {
        {"an empty file", "", {}},
        {"blank lines and comments only", "\n  \n\t\n# a note\n  # indented", {}},
        {"one name a line, any line ends",
         "a.example\r\nb.example\rc.example\nd.example",
         {"a.example", "b.example", "c.example", "d.example"}},
        {"spaces and tabs around a name, a comment behind it",
         "  a.example\t# why\n\tb.example#glued",
         {"a.example", "b.example"}},
        {"upper case is lowered", "Ads.EXAMPLE", {"ads.example"}},
        {"one dot at the end is dropped", "ads.example.", {"ads.example"}},
        {"each name once, in the order first seen",
         "b.example\na.example\nB.example.\nb.example",
         {"b.example", "a.example"}},
        {"a hosts entry on each blocking address",
         "0.0.0.0 a.example\n127.0.0.1 b.example\n:: c.example\n::1 d.example",
         {"a.example", "b.example", "c.example", "d.example"}},
        {"a hosts entry with several names and a comment",
         "0.0.0.0\ta.example  b.example # from another list",
         {"a.example", "b.example"}},
        {"a byte-order mark at the start",
         "\xEF\xBB\xBF"
         "a.example",
         {"a.example"}},
        {"underscores, digits, hyphens and an xn-- label",
         "_dmarc.x-1.example\nxn--caf-dma.example",
         {"_dmarc.x-1.example", "xn--caf-dma.example"}},
        {"a single label", "tracker", {"tracker"}},
        {"a label of 63 characters",
         std::string(63, 'a') + ".example",
         {std::string(63, 'a') + ".example"}},
        {"a name of 253 characters, with a dot at the end",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd') + ".",
         {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(61, 'd')}},
        {"digits in a label other than the last", "1.2.3.example", {"1.2.3.example"}},
        {"names like this machine's that are not",
         "localhost.example\nmy-localhost\nip6.example",
         {"localhost.example", "my-localhost", "ip6.example"}},
    };
    for (const auto& c : cases) {
        const hosts::UserList list = read(c.text, BLOCKED_LIST);
        EXPECT_EQ(list.names, c.names) << c.name;
        // The message after the assertion is evaluated on failure alone, so front() is not called
        // on an empty list of skipped lines.
        EXPECT_TRUE(list.skipped.empty()) << c.name << ": " << list.skipped.front().reason;
        // The counts are unsigned, so a sum of zero from such small counts means that each of the
        // three is zero.
        EXPECT_EQ(list.machine_names + list.other_addresses + list.addresses_as_names, 0u)
            << c.name;
    }
}

// A bad line costs that line alone: the lines around it still give their names.
TEST(ReadUserList, SkipsALineThatIsNotAHostNameAndReadsTheRest) {
    // The pieces of reason text shared by the cases below. The comparison is by the whole string,
    // so a change of wording in the reader needs the same change here.
    const std::string not_a_name = " is not a host name: ";
    const std::string bad_character = ", which is not a letter, a digit, \"-\", \"_\" or \".\"";
    const std::string not_ascii =
        "it has a character outside ASCII; write an international name in its xn-- form";
    const std::string several =
        ": more than one name without a blocking address ahead of them; write one name a line, "
        "and \"#\" ahead of a note";
    const std::string empty_label =
        "it has an empty label (two dots in a row, or a dot at its start)";
    // Quoted fields are cut to at most 64 bytes before the "...". In the 254-character name that
    // leaves 62 a's, the dot and one b. With 63 a's and a two-byte letter, a cut at 64 would split
    // the letter, so 63 bytes stay. The name with a NUL is built with its length, 3, because a
    // plain literal would end at the NUL.
    const struct {
        const char* name;
        std::string line;
        std::string reason;
    } cases[] = {
        {"a note without #", "b.example because it tracks", "b.example because ..." + several},
        {"two names on a line", "a.example b.example", "a.example b.example" + several},
        {"a field that is neither an address nor a name ahead of a name", "https://x a.example",
         "https://x is not a blocking address (0.0.0.0, 127.0.0.1, :: or ::1) or a host name"},
        {"a blocking address alone", "0.0.0.0", "the address 0.0.0.0 has no host name behind it"},
        {"another address alone", "10.0.0.1",
         "10.0.0.1" + not_a_name + "its last label is all digits, as an address's is"},
        {"a bad name behind an address costs the good one beside it",
         "0.0.0.0 a.example bad!.example",
         "bad!.example" + not_a_name + "it holds \"!\"" + bad_character},
        {"a URL", "https://ads.example/",
         "https://ads.example/" + not_a_name + "it holds \":\"" + bad_character},
        {"a name that is not ASCII", "caf\xC3\xA9.example",
         "caf\xC3\xA9.example" + not_a_name + not_ascii},
        {"a no-break space glued to a name", "a.example\xC2\xA0",
         "a.example\xC2\xA0" + not_a_name + not_ascii},
        {"a control character, shown escaped", "a\x0B.example",
         "a\\x0B.example" + not_a_name + "it holds \\x0B" + bad_character},
        {"a NUL", std::string("a\0b", 3),
         "a\\x00b" + not_a_name + "it holds \\x00" + bad_character},
        {"a byte-order mark past the start",
         "\xEF\xBB\xBF"
         "b.example",
         "\xEF\xBB\xBF"
         "b.example" +
             not_a_name + not_ascii},
        {"two dots in a row", "a..example", "a..example" + not_a_name + empty_label},
        {"a dot at the start", ".example", ".example" + not_a_name + empty_label},
        {"two dots at the end", "a.example..", "a.example.." + not_a_name + empty_label},
        {"a dot alone", ".", "." + not_a_name + "it is empty"},
        {"a hyphen at a label's start", "-a.example",
         "-a.example" + not_a_name + "a label of it starts or ends with a hyphen"},
        {"a hyphen at a label's end", "a-.example",
         "a-.example" + not_a_name + "a label of it starts or ends with a hyphen"},
        {"a label of 64 characters", std::string(64, 'a') + ".example",
         std::string(64, 'a') + "..." + not_a_name + "it has a label longer than 63 characters"},
        {"a name of 254 characters",
         std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
             std::string(62, 'd') + ".ex",
         std::string(62, 'a') + ".b..." + not_a_name + "it is longer than 253 characters"},
        {"a long field is cut short, never inside a character",
         std::string(63, 'a') + "\xC3\xA9" + "b",
         std::string(63, 'a') + "..." + not_a_name + not_ascii},
        {"a byte that is not UTF-8 in a name, at its offset in the file",
         "caf\xE9.example # a note",
         "the byte 0xE9 at offset 17 is not UTF-8; save the file as UTF-8"},
    };
    for (const auto& c : cases) {
        const hosts::UserList list =
            read("good.example\r\n" + c.line + "\r\n# fine\r\n0.0.0.0 also.example", BLOCKED_LIST);
        EXPECT_EQ(list.names, (Names{"good.example", "also.example"})) << c.name;
        // Stops here if the count is wrong, since the checks below index the first skipped line.
        ASSERT_EQ(list.skipped.size(), 1u) << c.name;
        EXPECT_EQ(list.skipped[0].number, 2u) << c.name;
        EXPECT_EQ(list.skipped[0].reason, c.reason) << c.name;
    }
}

TEST(ReadUserList, CountsEachSkippedLineByItsNumber) {
    const hosts::UserList list = read("a b\n\nok.example\r\nc d\rx..y\n", BLOCKED_LIST);
    EXPECT_EQ(list.names, Names{"ok.example"});
    std::vector<std::size_t> numbers;
    for (const hosts::SkippedLine& line : list.skipped) {
        numbers.push_back(line.number);
    }
    EXPECT_EQ(numbers, (std::vector<std::size_t>{1, 4, 5}));
}

// What a pasted hosts file holds that blocks nothing is passed over without a skip:
// this machine's names, entries on other addresses, and addresses in a name's place.
TEST(ReadUserList, PassesOverThisMachineAndWhatBlocksNothing) {
    const struct {
        const char* name;
        std::string text;
        Names names;
        std::size_t machine_names;
        std::size_t other_addresses;
        // Counts an address standing where a name belongs. It does not cost the line: ":: ::1
        // ads.example" adds one here and still gives ads.example.
        std::size_t addresses_as_names;
    } cases[] = {
        {"a stock Windows hosts file",
         "# Copyright (c) 1993-2009 Microsoft Corp.\r\n#\r\n# This is a sample HOSTS file used by "
         "Microsoft TCP/IP for Windows.\r\n#\r\n#      102.54.94.97     rhino.acme.com          # "
         "source server\r\n\r\n# localhost name resolution is handled within DNS itself.\r\n"
         "#\t127.0.0.1       localhost\r\n#\t::1             localhost\r\n",
         {},
         0,
         0,
         0},
        {"an uncommented stock hosts file",
         "127.0.0.1 localhost\r\n::1 localhost\r\n",
         {},
         2,
         0,
         0},
        {"a public list's head",
         "127.0.0.1 localhost\n127.0.0.1 localhost.localdomain\n127.0.0.1 local\n"
         "255.255.255.255 broadcasthost\n::1 localhost\n::1 ip6-localhost\n::1 ip6-loopback\n"
         "fe80::1%lo0 localhost\nff00::0 ip6-localnet\nff00::0 ip6-mcastprefix\n"
         "ff02::1 ip6-allnodes\nff02::2 ip6-allrouters\nff02::3 ip6-allhosts\n0.0.0.0 0.0.0.0\n"
         "\n# Custom host records\n0.0.0.0 ads.example\n",
         {"ads.example"},
         6,
         7,
         1},
        {"broadcasthost on a blocking address", "0.0.0.0 broadcasthost", {}, 1, 0, 0},
        {"fe80::1%lo0", "fe80::1%lo0 localhost", {}, 0, 1, 0},
        {"0.0.0.0 0.0.0.0", "0.0.0.0 0.0.0.0", {}, 0, 0, 1},
        {"an address beside a name", ":: ::1 ads.example", {"ads.example"}, 0, 0, 1},
        {"a name under localhost", "app.localhost\n0.0.0.0 x.LOCALHOST.", {}, 2, 0, 0},
        {"the computer's own name, in any case",
         "DESKTOP-AB12\n0.0.0.0 desktop-ab12.",
         {},
         2,
         0,
         0},
        {"Debian's line for its own name", "127.0.1.1 mybox.example mybox", {}, 0, 1, 0},
        {"a redirect", "6.6.6.6 mybank.example", {}, 0, 1, 0},
        {"a redirect whose names are no names", "10.1.2.3 bad!name", {}, 0, 1, 0},
        {"other spellings of the blocking addresses",
         "0:0:0:0:0:0:0:0 a.example\n127.000.000.001 b.example\n::ffff:0.0.0.0 c.example\n"
         "::0001 d.example",
         {},
         0,
         4,
         0},
    };
    for (const auto& c : cases) {
        const hosts::UserList list = read(c.text, BLOCKED_LIST);
        EXPECT_EQ(list.names, c.names) << c.name;
        EXPECT_TRUE(list.skipped.empty()) << c.name << ": " << list.skipped.front().reason;
        EXPECT_EQ(list.machine_names, c.machine_names) << c.name;
        EXPECT_EQ(list.other_addresses, c.other_addresses) << c.name;
        EXPECT_EQ(list.addresses_as_names, c.addresses_as_names) << c.name;
    }
}

// Fields that look like addresses but are none are no entries: their lines are skipped.
TEST(ReadUserList, TakesOnlyRealAddressesForEntriesOnOtherAddresses) {
    // Near misses of both address families: a part above 255, too few or too many parts, two "::",
    // a group of five digits, an empty zone after "%", and a dotted part that is short or not at
    // the end. Taken for addresses, these lines would pass without a word to the user; they must
    // show up as skipped.
    for (const std::string field :
         {"256.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "fe80:::1", "1::2::3", "12345::1", "g::1",
          "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "::1%", "fe80::1.2.3",
          "127.0.0.1::", "1.2.3.4::1"}) {
        const hosts::UserList list = read(field + " ads.example", BLOCKED_LIST);
        EXPECT_EQ(list.other_addresses, 0u) << field;
        EXPECT_EQ(list.skipped.size(), 1u) << field;
    }
    // The counterparts that must pass as addresses: eight full groups, "::" at the end, a dotted
    // part at the end, a zone name, and upper-case hex digits.
    for (const std::string field : {"1:2:3:4:5:6:7:8", "1::", "::ffff:10.0.0.1", "255.255.255.255",
                                    "fe80::1%eth0", "FE80::A"}) {
        EXPECT_EQ(read(field + " ads.example", BLOCKED_LIST).other_addresses, 1u) << field;
    }
}

// Defender resets a hosts file that blocks one of Microsoft's names, so the user's
// blocked list skips them, with the reason; the never-list's other suffixes are the
// user's choice.
TEST(ReadUserList, SkipsMicrosoftsNamesInTheBlockedListOnly) {
    // The tail shared by the expected reasons. It opens with the bracket that closes "(under ...",
    // where the reason names the matched suffix and not the whole name.
    const std::string why = "): Microsoft Defender resets a hosts file that blocks them";
    // A suffix matches at a label's boundary, so notmicrosoft.com and microsoft.com.example stay.
    // The reason shows the name after lowering and without its last dot. A Microsoft name costs
    // its whole line: ads.example beside clarity.ms is lost too.
    const struct {
        const char* line;
        Names names;
        std::string reason; // empty: not skipped
    } cases[] = {
        {"microsoft.com",
         {},
         "microsoft.com is one of Microsoft's names (under microsoft.com" + why},
        {"WWW.Microsoft.COM.",
         {},
         "www.microsoft.com is one of Microsoft's names (under microsoft.com" + why},
        {"0.0.0.0 ads.example clarity.ms",
         {},
         "clarity.ms is one of Microsoft's names (under clarity.ms" + why},
        {"px.ads.linkedin.com",
         {},
         "px.ads.linkedin.com is one of Microsoft's names (under linkedin.com" + why},
        {"notmicrosoft.com", {"notmicrosoft.com"}, ""},
        {"microsoft.com.example", {"microsoft.com.example"}, ""},
        {"github.com", {"github.com"}, ""},
        {"www.google-analytics.com", {"www.google-analytics.com"}, ""},
    };
    for (const auto& c : cases) {
        const hosts::UserList blocked = read(c.line, BLOCKED_LIST);
        EXPECT_EQ(blocked.names, c.names) << c.line;
        EXPECT_EQ(blocked.skipped.empty() ? "" : blocked.skipped[0].reason, c.reason) << c.line;
        // The same line under the default rules must not be skipped, which shows that the skip
        // comes from skip_microsoft and not from the name's form.
        EXPECT_TRUE(read(c.line).skipped.empty()) << c.line << " in the allowed list";
    }
}

// Windows PowerShell 5.1's ">" and Out-File write UTF-16 with a byte-order mark, and an
// older Notepad saves a comment's accented letter in the ANSI code page.
TEST(ReadUserList, ReadsTextAsWindowsWritesIt) {
    // Widens ASCII text to UTF-16 by putting a zero byte behind or ahead of each character, after
    // the matching byte-order mark. It does not work for characters beyond ASCII.
    const auto utf16 = [](std::string_view text, bool little_endian) {
        std::string bytes = little_endian ? "\xFF\xFE" : "\xFE\xFF";
        for (const char c : text) {
            // The braces make a string of these two characters. With parentheses the arguments
            // would be read as a count and a fill character.
            bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
        }
        return bytes;
    };
    const std::string text = "# my list\r\nads.example\r\n0.0.0.0 Tracker.Example\r\n";
    for (const bool little_endian : {true, false}) {
        const hosts::UserList list = read(utf16(text, little_endian), BLOCKED_LIST);
        EXPECT_EQ(list.names, (Names{"ads.example", "tracker.example"})) << little_endian;
        EXPECT_TRUE(list.skipped.empty()) << little_endian;
    }
    // The first two lines have stray bytes in comments alone and must read as usual; the third has
    // one in a name and is skipped. The first line takes 11 bytes, the second 24 and "caf" 3,
    // which puts the byte at offset 38.
    const hosts::UserList ansi = read(
        "# Caf\xE9 \xFC\xE4\r\nads.example # f\xFCr mich\r\ncaf\xE9.example\r\n", BLOCKED_LIST);
    EXPECT_EQ(ansi.names, Names{"ads.example"});
    ASSERT_EQ(ansi.skipped.size(), 1u);
    EXPECT_EQ(ansi.skipped[0].number, 3u);
    EXPECT_EQ(ansi.skipped[0].reason,
              "the byte 0xE9 at offset 38 is not UTF-8; save the file as UTF-8");
    // The mark takes offsets 0 to 2, so the byte after it is at 3. Using at() makes the test throw
    // if no line was skipped, where [] would read past the end.
    EXPECT_EQ(read("\xEF\xBB\xBF\xE9").skipped.at(0).reason,
              "the byte 0xE9 at offset 3 is not UTF-8; save the file as UTF-8")
        << "the offset counts the byte-order mark";
    // One byte after the mark is half a UTF-16 unit. The reader must throw here, because an empty
    // result would look like an empty list. The literal is split since "a" is a hex digit and
    // would otherwise join the escape ahead of it.
    EXPECT_THROW(read("\xFF\xFE"
                      "a"),
                 std::runtime_error)
        << "a UTF-16 file that cannot be decoded";
}

// Every name that the reader gives makes a hosts line that the block-list check passes
// and that holds nothing but the address and the name.
TEST(ReadUserList, GivesOnlyNamesThatMakeOneHostsEntry) {
    const Names names = read("A_b.Example.\n0.0.0.0 x--y.example z9\n").names;
    // Stops on a wrong result, so that the loop below cannot pass by running over an empty list.
    ASSERT_EQ(names, (Names{"a_b.example", "x--y.example", "z9"}));
    for (const std::string& name : names) {
        EXPECT_EQ(hosts::host_name_fault(name), "") << name;
        EXPECT_EQ(name.find_first_of(" \t#\r\n"), std::string::npos) << name;
        // Builds the pair of lines that a blocked name gets, one for IPv4 and one for IPv6, and
        // expects the check to accept it.
        EXPECT_NO_THROW(hosts::check_block_list("0.0.0.0 " + name + "\n:: " + name)) << name;
    }
}

// The block holds the block list's names and the user's together up to the limit; the
// user's further names are left out, and names the list has already cost nothing.
TEST(LimitBlockedNames, LeavesOutTheUsersFurtherNamesPastTheLimit) {
    // Five entries but two distinct names: the second address, the upper case and the dot at the
    // end add nothing to the count that the limits below are measured against.
    const std::string list = "# two names\n0.0.0.0 a.example B.example.\n:: a.example b.example\n";
    // With a limit of 3 the list's two names leave room for one, so x.example stays and the next
    // two go. An allowed name frees its place unless it is blocked as well. In the case at the
    // limit, b.example is kept although x.example ahead of it is refused, so the search must not
    // stop at the first name without room. A limit of 1 is already below the list's two names, and
    // the room must then count as none.
    const struct {
        const char* name;
        Names allowed;
        Names blocked;
        std::size_t limit;
        Names kept;
    } cases[] = {
        {"room for all", {}, {"x.example", "y.example"}, 4, {"x.example", "y.example"}},
        {"the further names go", {}, {"x.example", "y.example", "z.example"}, 3, {"x.example"}},
        {"names the list has cost nothing",
         {},
         {"b.example", "x.example", "a.example"},
         3,
         {"b.example", "x.example", "a.example"}},
        {"an allowed name makes room",
         {"a.example"},
         {"x.example", "y.example"},
         3,
         {"x.example", "y.example"}},
        {"a name both allowed and blocked counts",
         {"a.example"},
         {"a.example", "x.example"},
         2,
         {"a.example"}},
        {"a list at the limit takes none", {}, {"x.example", "b.example"}, 2, {"b.example"}},
        {"a list past the limit stays whole", {}, {"x.example"}, 1, {}},
    };
    for (const auto& c : cases) {
        // The function shortens the vector it is given, so it gets a copy; the original's size is
        // still needed for the expected number of names left out.
        Names blocked = c.blocked;
        EXPECT_EQ(hosts::limit_blocked_names(list, c.allowed, blocked, c.limit),
                  c.blocked.size() - c.kept.size())
            << c.name;
        EXPECT_EQ(blocked, c.kept) << c.name;
    }
}

TEST(LimitBlockedNames, HoldsTenThousandNamesInAll) {
    std::string list;
    // Each name stands on two addresses and must count once: 3500 entries are 1750 names, which
    // leaves 10000 - 1750 = 8250 places.
    for (int i = 0; i < 1750; ++i) {
        const std::string name = "ad" + std::to_string(i) + ".example";
        list += "0.0.0.0 " + name + "\n:: " + name + "\n";
    }
    Names blocked;
    for (int i = 0; i < 100000; ++i) {
        blocked.push_back("user" + std::to_string(i) + ".example");
    }
    // No limit is passed, so this checks the default one.
    EXPECT_EQ(hosts::limit_blocked_names(list, {}, blocked), 100000u - 8250u);
    ASSERT_EQ(blocked.size(), 8250u);
    // The names run from user0, so user8249 at the end shows that the first 8250 were kept and the
    // later ones cut.
    EXPECT_EQ(blocked.back(), "user8249.example");
}

// Has the shapes that removal must handle: a name on both families, a name that shares a line with
// others, a comment on its own line and one behind an entry, and mixed case, tabs and double
// spaces that must survive where nothing is removed.
const std::string LIST = "# The list\n"
                         "0.0.0.0 a.example\n"
                         ":: a.example\n"
                         "# b's paragraph\n"
                         "0.0.0.0 b.example # why b\n"
                         ":: b.example\n"
                         "127.0.0.1 c.example\tB.Example. d.example  # three names\n"
                         "::1 c.example\n";

TEST(WithUserNames, DropsTheAllowedNamesOnEveryAddressAndAddsTheBlockedOnBoth) {
    const std::string heading = std::string(hosts::BLOCKED_HOSTS_HEADING) + "\n";
    // A name is removed together with the space or tab ahead of it, so taking c.example from the
    // line of three leaves the tab before B.Example. as it was. When a line has no name left it
    // goes with the comment behind it, while a comment on its own line stays. A name both allowed
    // and blocked leaves the list and comes back under the heading. The blank line ahead of the
    // heading appears only when something of the list is left above it.
    const struct {
        const char* name;
        std::string list;
        Names allowed;
        Names blocked;
        std::string expected;
    } cases[] = {
        {"nothing allowed or blocked gives the list byte for byte", LIST, {}, {}, LIST},
        {"an allowed name that the list lacks changes nothing", LIST, {"zz.example"}, {}, LIST},
        {"an allowed name goes on both families, with the comment behind it",
         LIST,
         {"b.example"},
         {},
         "# The list\n0.0.0.0 a.example\n:: a.example\n# b's paragraph\n"
         "127.0.0.1 c.example d.example  # three names\n::1 c.example\n"},
        {"a line with other names keeps them and its comment",
         LIST,
         {"c.example"},
         {},
         "# The list\n0.0.0.0 a.example\n:: a.example\n# b's paragraph\n"
         "0.0.0.0 b.example # why b\n:: b.example\n"
         "127.0.0.1\tB.Example. d.example  # three names\n"},
        {"every name of a line allowed drops it",
         LIST,
         {"b.example", "c.example", "d.example"},
         {},
         "# The list\n0.0.0.0 a.example\n:: a.example\n# b's paragraph\n"},
        {"names only in comments stay",
         "# a.example is kept\n0.0.0.0 b.example\n",
         {"a.example"},
         {},
         "# a.example is kept\n0.0.0.0 b.example\n"},
        {"a name is not a part of another",
         "0.0.0.0 a.example ads.a.example\n",
         {"a.example"},
         {},
         "0.0.0.0 ads.a.example\n"},
        {"blocked names follow the list, each on 0.0.0.0 and ::",
         LIST,
         {},
         {"x.example", "y.example"},
         LIST + "\n" + heading +
             "0.0.0.0 x.example\n:: x.example\n0.0.0.0 y.example\n:: y.example\n"},
        {"a list without a line break at its end",
         "0.0.0.0 a.example",
         {},
         {"x.example"},
         "0.0.0.0 a.example\n\n" + heading + "0.0.0.0 x.example\n:: x.example\n"},
        {"a name in both lists is blocked",
         "0.0.0.0 a.example\n:: a.example\n",
         {"a.example"},
         {"a.example"},
         heading + "0.0.0.0 a.example\n:: a.example\n"},
        {"a byte-order mark at the start stays",
         "\xEF\xBB\xBF"
         "0.0.0.0 a.example b.example\n",
         {"a.example"},
         {},
         "\xEF\xBB\xBF"
         "0.0.0.0 b.example\n"},
    };
    for (const auto& c : cases) {
        const std::string result = hosts::with_user_names(c.list, c.allowed, c.blocked);
        EXPECT_EQ(result, c.expected) << c.name;
        // The merged text must still pass the block-list check, also where entries were removed or
        // a byte-order mark was kept.
        EXPECT_NO_THROW(hosts::check_block_list(result)) << c.name;
    }
}

} // namespace
