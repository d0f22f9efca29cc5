#include "hosts/block.hpp"
#include "hosts/text.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

const std::string START{hosts::START_MARKER};
const std::string END{hosts::END_MARKER};
const std::string LIST = "0.0.0.0 ads.example\r\n0.0.0.0 track.example\r\n";

// The file bytes that an update and a removal write for the given file bytes.
std::string updated(const std::string& hosts_bytes, const std::string& list_bytes = LIST) {
    return hosts::encode_text(
        hosts::with_block(hosts::decode_text(hosts_bytes), hosts::decode_text(list_bytes)));
}

std::string restored(const std::string& hosts_bytes) {
    return hosts::encode_text(hosts::without_block(hosts::decode_text(hosts_bytes)));
}

// The block as an update appends it, for the default list.
std::string block_bytes() {
    return "\r\n\r\n" + START + "\r\n0.0.0.0 ads.example\r\n0.0.0.0 track.example\r\n\r\n" + END +
           "\r\n";
}

struct Case {
    const char* name;
    std::string hosts;
    std::string expected;
};

TEST(WithBlock, AppendsTheBlockBehindTheTrimmedTextOutsideEveryStretch) {
    const Case cases[] = {
        {"no markers", "127.0.0.1 localhost\r\n", "127.0.0.1 localhost" + block_bytes()},
        {"white space at both ends goes", "\r\n \t127.0.0.1 localhost\t\r\n\r\n\r\n",
         "127.0.0.1 localhost" + block_bytes()},
        {"empty lines inside stay", "a\r\n\r\n\r\nb\r\n", "a\r\n\r\n\r\nb" + block_bytes()},
        {"LF line ends become CR LF", "a\nb\n", "a\r\nb" + block_bytes()},
        {"lone CR line ends become CR LF", "a\rb\r", "a\r\nb" + block_bytes()},
        {"an older block at the end is replaced",
         "a\r\n\r\n" + START + "\r\n0.0.0.0 old.example\r\n" + END + "\r\n", "a" + block_bytes()},
        {"text behind an older block moves ahead of the new one",
         "A\r\n\r\n" + START + "\r\nold\r\n" + END + "\r\nB\r\n", "A\r\n\r\n\r\nB" + block_bytes()},
        {"markers inside lines: the text around them is joined directly",
         "host1 " + START + " old " + END + " host2\r\n", "host1  host2" + block_bytes()},
        {"a lone start marker stays and the block goes behind it", "A\r\n" + START + "\r\nB\r\n",
         "A\r\n" + START + "\r\nB" + block_bytes()},
        {"a lone end marker stays and the block goes behind it", "A\r\n" + END + "\r\nB\r\n",
         "A\r\n" + END + "\r\nB" + block_bytes()},
        {"an end marker ahead of the start marker stays",
         END + "\r\nA\r\n" + START + "\r\nold\r\n" + END + "\r\nB",
         END + "\r\nA\r\n\r\nB" + block_bytes()},
        {"every stretch goes", "A " + START + "x" + END + " B " + START + "y" + END + " C",
         "A  B  C" + block_bytes()},
        {"a second start marker inside a stretch goes with it",
         "A " + START + " x " + START + " y " + END + " C", "A  C" + block_bytes()},
        {"an empty file", "", block_bytes()},
        {"white space only", " \r\n\t\r\n", block_bytes()},
        {"a byte-order mark stays and stops the trim", "\xEF\xBB\xBF\r\n\r\nA\r\n",
         "\xEF\xBB\xBF\r\n\r\nA" + block_bytes()},
        {"text outside the stretches that is not ASCII is kept",
         "caf\xC3\xA9\xC2\xA0" + START + "x" + END + "\xE2\x80\x83\xE2\x82\xAC",
         "caf\xC3\xA9\xC2\xA0\xE2\x80\x83\xE2\x82\xAC" + block_bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(updated(c.hosts), c.expected);
    }
}

TEST(WithBlock, TakesTheBlockListExactlyAsRead) {
    const Case cases[] = {
        {"a list without a final line break leaves no empty line", "0.0.0.0 a.example",
         START + "\r\n0.0.0.0 a.example\r\n" + END + "\r\n"},
        {"a list of empty lines is installed", "\r\n\r\n",
         START + "\r\n\r\n\r\n\r\n" + END + "\r\n"},
        {"white space in the list is not trimmed", "  x  ", START + "\r\n  x  \r\n" + END + "\r\n"},
        {"a byte-order mark lands right behind the start marker's line", "\xEF\xBB\xBFx\n",
         START + "\r\n\xEF\xBB\xBFx\r\n\r\n" + END + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(updated("h", c.hosts), "h\r\n\r\n" + c.expected);
    }
}

TEST(WithBlock, GivesTheSameFileWhenRunOnItsOwnOutput) {
    const std::string once = updated("127.0.0.1 localhost\r\n# comment\r\n");
    EXPECT_EQ(updated(once), once);
}

TEST(WithBlock, ALoneStartMarkerAndTheNextBlockGoTogetherLater) {
    const std::string once = updated("A\r\n" + START + "\r\nB\r\n");
    EXPECT_EQ(updated(once), "A" + block_bytes());
    EXPECT_EQ(restored(once), "A\r\n");
}

TEST(WithoutBlock, JoinsTheTrimmedTextAroundTheBlockWithOneLineBreak) {
    const Case cases[] = {
        {"a block at the end leaves one line break",
         "a\r\n\r\n" + START + "\r\nx\r\n" + END + "\r\n", "a\r\n"},
        {"text behind the block ends the file without a line break",
         "A\r\n\r\n" + START + "\r\nx\r\n" + END + "\r\nB\r\n", "A\r\nB"},
        {"markers inside lines", "host1 " + START + " x " + END + " host2\r\n", "host1\r\nhost2"},
        {"only the block and white space", "\r\n " + START + "x" + END + "\r\n\r\n", "\r\n"},
        {"LF line ends become CR LF", "a\nb\n\n" + START + "\nx\n" + END + "\n", "a\r\nb\r\n"},
        {"a lone end marker ahead of the block stays",
         "A\r\n" + END + "\r\nB\r\n\r\n" + START + "\r\nx\r\n" + END + "\r\n",
         "A\r\n" + END + "\r\nB\r\n"},
        {"the stretches go one after another",
         "A " + START + "x" + END + " B " + START + "y" + END + " C", "A\r\nB\r\nC"},
        {"a byte-order mark stays", "\xEF\xBB\xBF\r\n\r\nA\r\n\r\n" + START + "x" + END,
         "\xEF\xBB\xBF\r\n\r\nA\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restored(c.hosts), c.expected);
    }
}

TEST(WithoutBlock, LeavesTextWithoutAStretchAsItIs) {
    const std::string cases[] = {
        "", " a \n\n", START + " a", "a " + END, END + " a " + START,
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hosts::without_block(text), text);
        EXPECT_FALSE(hosts::find_block(text));
    }
}

TEST(WithoutBlock, GivesBackAFileThatEndedInOneLineBreakBeforeTheUpdate) {
    const std::string cases[] = {
        "127.0.0.1 localhost\r\n",
        "# header\r\n\r\n127.0.0.1 localhost\r\n::1 localhost\r\n",
        "\xEF\xBB\xBF# with a byte-order mark\r\n",
    };
    for (const std::string& original : cases) {
        SCOPED_TRACE(original);
        EXPECT_EQ(restored(updated(original)), original);
    }
}

} // namespace
