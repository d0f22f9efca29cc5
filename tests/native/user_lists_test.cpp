#include "hosts/user_lists.hpp"

#include "hosts/block_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Names = std::vector<std::string>;

// The names of the list, or the error that refuses it.
struct Read {
    Names names;
    std::string error;
};

Read read(const std::string& text) {
    try {
        return {hosts::read_user_names(text), ""};
    } catch (const std::runtime_error& error) {
        return {{}, error.what()};
    }
}

TEST(ReadUserNames, TakesOneNameALineAndTheNamesOfHostsEntries) {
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
    };
    for (const auto& c : cases) {
        const Read result = read(c.text);
        EXPECT_EQ(result.error, "") << c.name;
        EXPECT_EQ(result.names, c.names) << c.name;
    }
}

TEST(ReadUserNames, RefusesALineThatIsNotAHostNameNamingTheLine) {
    const std::string not_a_name = " is not a host name: ";
    const std::string bad_character = ", which is not a letter, a digit, \"-\", \"_\" or \".\"";
    const std::string several =
        ": more than one name without a blocking address ahead of them; write one name a line, "
        "and \"#\" ahead of a note";
    const struct {
        const char* name;
        std::string text;
        std::string error;
    } cases[] = {
        {"a note without #, counted by lines", "a.example\n\n# ok\nb.example because it tracks",
         "line 4: b.example because ..." + several},
        {"two names on a line", "a.example b.example", "line 1: a.example b.example" + several},
        {"a redirect", "6.6.6.6 bank.example",
         "line 1: 6.6.6.6 is not a blocking address (0.0.0.0, 127.0.0.1, :: or ::1) or a host "
         "name"},
        {"an address alone", "a.example\r\n0.0.0.0",
         "line 2: the address 0.0.0.0 has no host name behind it"},
        {"an address that is no name", "10.0.0.1",
         "line 1: 10.0.0.1" + not_a_name +
             "its last label is all digits, as an "
             "address's is"},
        {"a bad name behind an address", "0.0.0.0 a.example bad!.example",
         "line 1: bad!.example" + not_a_name + "it holds \"!\"" + bad_character},
        {"a URL", "https://ads.example/",
         "line 1: https://ads.example/" + not_a_name + "it holds \":\"" + bad_character},
        {"a name that is not ASCII", "caf\xC3\xA9.example",
         "line 1: caf\xC3\xA9.example" + not_a_name +
             "it has a character outside ASCII; write an international name in its xn-- form"},
        {"a no-break space glued to a name", "a.example\xC2\xA0",
         "line 1: a.example\xC2\xA0" + not_a_name +
             "it has a character outside ASCII; write an international name in its xn-- form"},
        {"a control character, shown escaped", "a\x0B.example",
         "line 1: a\\x0B.example" + not_a_name + "it holds \\x0B" + bad_character},
        {"a NUL", std::string("a\0b", 3),
         "line 1: a\\x00b" + not_a_name + "it holds \\x00" + bad_character},
        {"a byte-order mark past the start",
         "a.example\n\xEF\xBB\xBF"
         "b.example",
         "line 2: \xEF\xBB\xBF"
         "b.example" +
             not_a_name +
             "it has a character outside ASCII; write an international name in its xn-- form"},
        {"two dots in a row", "a..example",
         "line 1: a..example" + not_a_name +
             "it has an empty label (two dots in a row, or a dot at its start)"},
        {"a dot at the start", ".example",
         "line 1: .example" + not_a_name +
             "it has an empty label (two dots in a row, or a dot at its start)"},
        {"two dots at the end", "a.example..",
         "line 1: a.example.." + not_a_name +
             "it has an empty label (two dots in a row, or a dot at its start)"},
        {"a dot alone", ".", "line 1: ." + not_a_name + "it is empty"},
        {"a hyphen at a label's start", "-a.example",
         "line 1: -a.example" + not_a_name + "a label of it starts or ends with a hyphen"},
        {"a hyphen at a label's end", "a-.example",
         "line 1: a-.example" + not_a_name + "a label of it starts or ends with a hyphen"},
        {"a label of 64 characters", std::string(64, 'a') + ".example",
         "line 1: " + std::string(64, 'a') + "..." + not_a_name +
             "it has a label longer than 63 characters"},
        {"a name of 254 characters",
         std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
             std::string(62, 'd') + ".ex",
         "line 1: " + std::string(62, 'a') + ".b..." + not_a_name +
             "it is longer than 253 characters"},
        {"a long field is cut short, never inside a character",
         std::string(63, 'a') + "\xC3\xA9" + "b",
         "line 1: " + std::string(63, 'a') + "..." + not_a_name +
             "it has a character outside ASCII; write an international name in its xn-- form"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text).error, c.error) << c.name;
    }
}

// Every name that the reader gives makes a hosts line that the block-list check passes
// and that holds nothing but the address and the name.
TEST(ReadUserNames, GivesOnlyNamesThatMakeOneHostsEntry) {
    const Names names = hosts::read_user_names("A_b.Example.\n0.0.0.0 x--y.example z9\n");
    ASSERT_EQ(names, (Names{"a_b.example", "x--y.example", "z9"}));
    for (const std::string& name : names) {
        EXPECT_EQ(hosts::host_name_fault(name), "") << name;
        EXPECT_EQ(name.find_first_of(" \t#\r\n"), std::string::npos) << name;
        EXPECT_NO_THROW(hosts::check_block_list("0.0.0.0 " + name + "\n:: " + name)) << name;
    }
}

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
        EXPECT_NO_THROW(hosts::check_block_list(result)) << c.name;
    }
}

} // namespace
