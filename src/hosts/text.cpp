#include "hosts/text.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace hosts {
namespace {

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at the start of `rest`, or 0 when it is
// malformed: a stray continuation byte, an overlong form, a surrogate, a code point
// past U+10FFFF or a missing continuation byte.
std::size_t sequence_length(std::string_view rest) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(rest[i]);
    };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            second_min = 0xA0; // below is overlong
        } else if (lead == 0xED) {
            second_max = 0x9F; // above are the surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            second_min = 0x90; // below is overlong
        } else if (lead == 0xF4) {
            second_max = 0x8F; // above is past U+10FFFF
        }
    } else {
        return 0;
    }
    if (rest.size() < length || byte(1) < second_min || byte(1) > second_max) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (!is_continuation(byte(i))) {
            return 0;
        }
    }
    return length;
}

bool is_plain_byte(char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\r';
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed sequence of `length` bytes at the start of `sequence`.
char32_t code_point(std::string_view sequence, std::size_t length) {
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(sequence[i]);
    };
    static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = byte(0) & lead_mask[length];
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (byte(i) & 0x3F);
    }
    return value;
}

// Length of the white-space character at the start of `text`, or 0 when none is there.
std::size_t leading_space(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return is_space(lead) ? 1 : 0;
    }
    const std::size_t length = sequence_length(text);
    return length != 0 && is_space(code_point(text, length)) ? length : 0;
}

// Length of the white-space character at the end of `text`, or 0 when none is there.
std::size_t trailing_space(std::string_view text) {
    std::size_t start = text.size() - 1;
    const std::size_t earliest = text.size() >= 4 ? text.size() - 4 : 0;
    while (start > earliest && is_continuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    const std::string_view last = text.substr(start);
    return leading_space(last) == last.size() ? last.size() : 0;
}

void append_utf8(std::string& text, char32_t c) {
    const auto add = [&](unsigned value) {
        text += static_cast<char>(value);
    };
    if (c < 0x80) {
        add(c);
    } else if (c < 0x800) {
        add(0xC0 | c >> 6);
        add(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        add(0xE0 | c >> 12);
        add(0x80 | (c >> 6 & 0x3F));
        add(0x80 | (c & 0x3F));
    } else {
        add(0xF0 | c >> 18);
        add(0x80 | (c >> 12 & 0x3F));
        add(0x80 | (c >> 6 & 0x3F));
        add(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string decode_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t run = i;
        while (run < bytes.size() && is_plain_byte(bytes[run])) {
            ++run;
        }
        text.append(bytes, i, run - i);
        i = run;
        if (i == bytes.size()) {
            break;
        }
        if (bytes[i] == '\r') {
            text += '\n';
            i += (i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        const std::size_t length = sequence_length(bytes.substr(i));
        if (length == 0) {
            throw std::runtime_error("invalid UTF-8 at byte " + std::to_string(i));
        }
        text.append(bytes, i, length);
        i += length;
    }
    return text;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(bytes.substr(i));
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return std::nullopt;
}

std::optional<std::string> decode_utf16(std::string_view bytes) {
    const bool little_endian = bytes.starts_with("\xFF\xFE");
    if (!little_endian && !bytes.starts_with("\xFE\xFF")) {
        return std::nullopt;
    }
    const auto unit = [&](std::size_t at) -> char32_t {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return little_endian ? (second << 8 | first) : (first << 8 | second);
    };
    const auto invalid = [](std::size_t at) {
        return std::runtime_error("invalid UTF-16 at byte " + std::to_string(at));
    };
    std::string text;
    text.reserve(bytes.size() / 2);
    for (std::size_t at = 2; at < bytes.size();) {
        if (at + 1 == bytes.size()) {
            throw invalid(at);
        }
        char32_t c = unit(at);
        std::size_t length = 2;
        if (c >= 0xDC00 && c <= 0xDFFF) {
            throw invalid(at);
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (at + 3 >= bytes.size() || unit(at + 2) < 0xDC00 || unit(at + 2) > 0xDFFF) {
                throw invalid(at);
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(at + 2) - 0xDC00);
            length = 4;
        }
        append_utf8(text, c);
        at += length;
    }
    return text;
}

std::string encode_text(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size() + text.size() / 32);
    std::size_t start = 0;
    for (std::size_t newline = text.find('\n'); newline != std::string_view::npos;
         newline = text.find('\n', start)) {
        bytes.append(text, start, newline - start).append("\r\n");
        start = newline + 1;
    }
    bytes.append(text, start);
    return bytes;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const std::size_t length = leading_space(text);
        if (length == 0) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t length = trailing_space(text);
        if (length == 0) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

} // namespace hosts
