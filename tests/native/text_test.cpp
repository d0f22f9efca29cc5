#include "hosts/text.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

struct Case {
    std::string input;
    std::string expected;
};

std::string decode_error(const std::string& bytes) {
    try {
        hosts::decode_text(bytes);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "decoded without error";
}

TEST(DecodeText, RejectsEveryKindOfMalformedUtf8AndNamesTheOffset) {
    const std::string cases[] = {
        "\x80",             // stray continuation byte
        "\xBF",             // stray continuation byte
        "\xC0\x80",         // overlong NUL
        "\xC1\xBF",         // overlong two-byte form
        "\xE0\x80\x80",     // overlong three-byte form
        "\xE0\x9F\xBF",     // overlong three-byte form, highest
        "\xF0\x80\x80\x80", // overlong four-byte form
        "\xF0\x8F\xBF\xBF", // overlong four-byte form, highest
        "\xED\xA0\x80",     // high surrogate U+D800
        "\xED\xBF\xBF",     // low surrogate U+DFFF
        "\xF4\x90\x80\x80", // U+110000
        "\xF5\x80\x80\x80", // lead byte past U+10FFFF
        "\xFE",             // never in UTF-8
        "\xFF",             // never in UTF-8
        "\xC3",             // missing continuation at the end
        "\xE2\x82",         // missing continuation at the end
        "\xF0\x9F\x98",     // missing continuation at the end
        "\xC3(",            // missing continuation before ASCII
        "\xE2\x28\xA1",     // second byte not a continuation
        "\xF0\x9F\x28\x80", // third byte not a continuation
        "\xC3\r\n",         // missing continuation before a line break
    };
    for (const std::string& bad : cases) {
        SCOPED_TRACE(testing::PrintToString(bad));
        EXPECT_EQ(decode_error("ab\n" + bad + "tail"), "invalid UTF-8 at byte 3");
    }
}

TEST(DecodeText, KeepsEveryWellFormedSequenceAndTheByteOrderMark) {
    const std::string cases[] = {
        "plain ASCII",
        "\xEF\xBB\xBF# starts with a byte-order mark",
        "\xC2\x80 lowest two-byte",
        "\xDF\xBF highest two-byte",
        "\xE0\xA0\x80 lowest three-byte",
        "\xED\x9F\xBF just below the surrogates",
        "\xEE\x80\x80 just above the surrogates",
        "\xF0\x90\x80\x80 lowest four-byte",
        "\xF4\x8F\xBF\xBF U+10FFFF",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hosts::decode_text(text), text);
    }
}

TEST(DecodeText, TurnsEveryLineBreakFormIntoOneNewline) {
    const Case cases[] = {
        {"a\r\nb", "a\nb"},     {"a\rb", "a\nb"},     {"a\nb", "a\nb"},   {"a\n\rb", "a\n\nb"},
        {"a\r\r\nb", "a\n\nb"}, {"\r\n\r\n", "\n\n"}, {"end\r", "end\n"}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(hosts::decode_text(c.input), c.expected);
    }
}

TEST(EncodeText, WritesEveryNewlineAsCrLfAndLeavesCrAlone) {
    const Case cases[] = {
        {"a\nb\n", "a\r\nb\r\n"}, {"\n\n", "\r\n\r\n"},     {"a\rb", "a\rb"},
        {"a\r\nb", "a\r\r\nb"},   {"no break", "no break"}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(hosts::encode_text(c.input), c.expected);
    }
}

TEST(Trim, RemovesEveryWhiteSpaceCharacterFromBothEnds) {
    const std::string spaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",
        "\x1C",         "\x1D",         "\x1E",         "\x1F",         " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (const std::string& space : spaces) {
        SCOPED_TRACE(testing::PrintToString(space));
        EXPECT_EQ(hosts::trim(space + space + "a" + space + "b" + space), "a" + space + "b");
        EXPECT_EQ(hosts::trim(space), "");
    }
}

TEST(Trim, StopsAtCharactersThatAreNotWhiteSpace) {
    const std::string kept[] = {
        "\xEF\xBB\xBF", // byte-order mark
        "\xE2\x80\x8B", // zero width space
        "\xE1\xA0\x8E", // Mongolian vowel separator
        "\xE2\x80\x8C", // zero width non-joiner
        "\x1B",         // escape
        "\x08",         // backspace
        "\x7F",         // delete
        "\xC2\xA1",     // inverted exclamation mark
        "\xC2",         // malformed: a lead byte alone
        "\xA0",         // malformed: a continuation byte alone
    };
    for (const std::string& c : kept) {
        SCOPED_TRACE(testing::PrintToString(c));
        EXPECT_EQ(hosts::trim(" \n" + c + "x" + c + "\t "), c + "x" + c);
    }
}

// A UTF-16 file as Windows writes it: the text in both byte orders, surrogate pairs
// included, and a file that cannot be decoded named by the offset of the bad unit.
TEST(DecodeUtf16, DecodesBothByteOrdersAndNamesTheOffsetOfABadUnit) {
    const struct {
        const char* name;
        std::string bytes;
        std::string text; // or the error
    } cases[] = {
        {"no byte-order mark", "ab", "not UTF-16"},
        {"a UTF-8 byte-order mark",
         "\xEF\xBB\xBF"
         "ab",
         "not UTF-16"},
        {"only the mark", "\xFF\xFE", ""},
        {"little-endian",
         std::string("\xFF\xFE"
                     "a\0\xE9\0\r\0\n\0",
                     10),
         "a\xC3\xA9\r\n"},
        {"big-endian", std::string("\xFE\xFF\0a\x20\xAC", 6), "a\xE2\x82\xAC"},
        {"a surrogate pair", "\xFF\xFE\x3D\xD8\x0A\xDE", "\xF0\x9F\x98\x8A"},
        {"a NUL stays a character", std::string("\xFF\xFE\0\0", 4), std::string(1, '\0')},
        {"a last byte without its partner",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         "invalid UTF-16 at byte 4"},
        {"a high surrogate at the end",
         std::string("\xFF\xFE"
                     "a\0\x3D\xD8",
                     6),
         "invalid UTF-16 at byte 4"},
        {"a high surrogate before another character",
         std::string("\xFF\xFE\x3D\xD8"
                     "a\0",
                     6),
         "invalid UTF-16 at byte 2"},
        {"a lone low surrogate", std::string("\xFE\xFF\xDE\0", 4), "invalid UTF-16 at byte 2"},
    };
    for (const auto& c : cases) {
        std::string result;
        try {
            result = hosts::decode_utf16(c.bytes).value_or("not UTF-16");
        } catch (const std::runtime_error& error) {
            result = error.what();
        }
        EXPECT_EQ(result, c.text) << c.name;
    }
}

TEST(FirstInvalidUtf8, NamesTheFirstByteThatStartsNoCharacter) {
    EXPECT_EQ(hosts::first_invalid_utf8(""), std::nullopt);
    EXPECT_EQ(hosts::first_invalid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::nullopt);
    EXPECT_EQ(hosts::first_invalid_utf8("caf\xE9"), 3u);
    EXPECT_EQ(hosts::first_invalid_utf8("\xC3\xA9\xC3"), 2u);
    EXPECT_EQ(hosts::first_invalid_utf8("a\xED\xA0\x80"), 1u); // a surrogate
}

} // namespace
