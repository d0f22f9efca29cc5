// Checks decoding, trimming and the cutting of marked stretches against plain reference
// versions written out from their descriptions in the headers.
// Input: the hosts file bytes, optionally followed by a 0x00 byte and the block list.

#include "hosts/block.hpp"
#include "hosts/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using hosts::END_MARKER;
using hosts::START_MARKER;

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "\nhosts_fuzz: invariant violated: %s\n", what);
        std::abort();
    }
}

// UTF-8 decoded by the arithmetic definition: value ranges, not lead-byte tables.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

std::optional<CodePoint> first_code_point(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, lowest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return CodePoint{value, length};
}

// Offset of the first byte that does not start a well-formed character.
std::optional<std::size_t> first_malformed(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = first_code_point(text.substr(i));
        if (!c) {
            return i;
        }
        i += c->length;
    }
    return std::nullopt;
}

bool is_white_space(char32_t c) {
    static constexpr char32_t ranges[][2] = {
        {0x09, 0x0D},     {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
        {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    };
    for (const auto& range : ranges) {
        if (c >= range[0] && c <= range[1]) {
            return true;
        }
    }
    return false;
}

// Each character with the length it takes; a malformed byte is one non-space character.
template <typename Visit> void for_each_character(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = first_code_point(text.substr(i));
        const std::size_t length = c ? c->length : 1;
        visit(i, length, c && is_white_space(c->value));
        i += length;
    }
}

std::string without_white_space(std::string_view text) {
    std::string kept;
    for_each_character(text, [&](std::size_t at, std::size_t length, bool space) {
        if (!space) {
            kept.append(text.substr(at, length));
        }
    });
    return kept;
}

// Forward scan for well-formed text: from the first to the last non-space character.
std::string_view reference_trim(std::string_view text) {
    std::optional<std::size_t> begin;
    std::size_t end = 0;
    for_each_character(text, [&](std::size_t at, std::size_t length, bool space) {
        if (!space) {
            begin = begin.value_or(at);
            end = at + length;
        }
    });
    return begin ? text.substr(*begin, end - *begin) : text.substr(0, 0);
}

std::string reference_decode(std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            text += '\n';
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += bytes[i];
        }
    }
    return text;
}

std::string reference_encode(std::string_view text) {
    std::string bytes;
    for (const char c : text) {
        if (c == '\n') {
            bytes += '\r';
        }
        bytes += c;
    }
    return bytes;
}

bool starts_at(std::string_view text, std::size_t at, std::string_view marker) {
    return text.substr(at, marker.size()) == marker;
}

// The first START_MARKER at or after `from`, through the first END_MARKER that begins
// after that START_MARKER ends, found byte by byte.
std::optional<hosts::Stretch> reference_stretch(std::string_view text, std::size_t from) {
    for (std::size_t start = from; start < text.size(); ++start) {
        if (!starts_at(text, start, START_MARKER)) {
            continue;
        }
        for (std::size_t end = start + START_MARKER.size(); end < text.size(); ++end) {
            if (starts_at(text, end, END_MARKER)) {
                return hosts::Stretch{start, end + END_MARKER.size()};
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool same_stretch(const std::optional<hosts::Stretch>& a, const std::optional<hosts::Stretch>& b) {
    return a.has_value() == b.has_value() && (!a || (a->begin == b->begin && a->end == b->end));
}

// The text with every stretch cut out, checking find_block along the way.
std::string reference_outside(std::string_view text) {
    std::string outside;
    std::size_t from = 0;
    for (;;) {
        const auto stretch = reference_stretch(text, from);
        check(same_stretch(hosts::find_block(text, from), stretch),
              "find_block finds another stretch than the reference");
        if (!stretch) {
            break;
        }
        outside.append(text.substr(from, stretch->begin - from));
        from = stretch->end;
    }
    outside.append(text.substr(from));
    return outside;
}

std::string reference_without(std::string text) {
    while (const auto stretch = reference_stretch(text, 0)) {
        const std::string_view all = text;
        text = std::string(reference_trim(all.substr(0, stretch->begin))) + "\n" +
               std::string(reference_trim(all.substr(stretch->end)));
    }
    return text;
}

bool every_start_has_an_end(std::string_view text) {
    const std::size_t last_start = text.rfind(START_MARKER);
    return last_start == std::string_view::npos ||
           text.find(END_MARKER, last_start + START_MARKER.size()) != std::string_view::npos;
}

bool has_marker(std::string_view text) {
    return text.find(START_MARKER) != std::string_view::npos ||
           text.find(END_MARKER) != std::string_view::npos;
}

// Any bytes: a view into the text, and a fixed point.
void check_trim_bytes(std::string_view bytes) {
    const std::string_view trimmed = hosts::trim(bytes);
    check(trimmed.empty() || (trimmed.data() >= bytes.data() &&
                              trimmed.data() + trimmed.size() <= bytes.data() + bytes.size()),
          "trim gives something that is not part of its input");
    check(hosts::trim(trimmed) == trimmed, "trim of trimmed text changes it");
}

void check_trim_text(std::string_view text) {
    check_trim_bytes(text);
    const std::string_view trimmed = hosts::trim(text);
    if (!trimmed.empty()) {
        const auto first = first_code_point(trimmed);
        check(first && !is_white_space(first->value), "trim leaves white space at the start");
        bool last_is_space = false;
        for_each_character(trimmed,
                           [&](std::size_t, std::size_t, bool space) { last_is_space = space; });
        check(!last_is_space, "trim leaves white space at the end");
    }
    check(trimmed == reference_trim(text),
          "trim stops elsewhere than at the first and last non-space character");
}

std::optional<std::string> check_decode(std::string_view bytes) {
    std::optional<std::string> text;
    std::string error;
    try {
        text = hosts::decode_text(bytes);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    if (const auto bad = first_malformed(bytes)) {
        check(!text, "decode_text accepts malformed UTF-8");
        const std::string offset = " " + std::to_string(*bad);
        check(error.size() >= offset.size() &&
                  error.compare(error.size() - offset.size(), offset.size(), offset) == 0,
              "decode_text names another offset than the first malformed byte");
        return std::nullopt;
    }
    check(text.has_value(), "decode_text rejects well-formed UTF-8");
    check(!first_malformed(*text), "decode_text gives malformed UTF-8");
    check(text->find('\r') == std::string::npos, "decode_text leaves a CR");
    check(*text == reference_decode(bytes), "decode_text changes more than the line ends");

    const std::string encoded = hosts::encode_text(*text);
    for (std::size_t i = encoded.find('\n'); i != std::string::npos;
         i = encoded.find('\n', i + 1)) {
        check(i > 0 && encoded[i - 1] == '\r', "encode_text leaves a lone LF");
    }
    check(hosts::decode_text(encoded) == *text, "decode_text(encode_text(x)) differs from x");
    return text;
}

void check_blocks(std::string_view text, std::string_view list) {
    const std::string outside = reference_outside(text);
    const std::string outside_chars = without_white_space(outside);

    const std::string updated = hosts::with_block(text, list);
    const std::string block = "\n\n" + std::string(START_MARKER) + "\n" + std::string(list) + "\n" +
                              std::string(END_MARKER) + "\n";
    check(updated.size() >= block.size() &&
              updated.compare(updated.size() - block.size(), block.size(), block) == 0,
          "with_block does not end with the new block");
    const std::string_view kept =
        std::string_view(updated).substr(0, updated.size() - block.size());
    check(without_white_space(kept) == outside_chars,
          "with_block loses, repeats or reorders text outside the stretches");
    check(reference_trim(kept) == kept, "with_block leaves white space around the kept text");

    const std::string removed = hosts::without_block(text);
    check(without_white_space(removed) == outside_chars,
          "without_block loses, repeats or reorders text outside the stretches");
    check(removed == reference_without(std::string(text)),
          "without_block joins the pieces differently");

    // Only a text that leaves no START_MARKER open comes back the same: an open one takes
    // the next block with it, by design. A marker in the list would split the block.
    if (!every_start_has_an_end(text) || has_marker(list)) {
        return;
    }
    check(hosts::with_block(updated, list) == updated, "with_block on its own output changes it");
    check(without_white_space(hosts::without_block(updated)) == outside_chars,
          "without_block after with_block loses text outside the stretches");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view hosts_bytes = input.substr(0, split);
    const std::string_view list_bytes =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    check(hosts::encode_text(hosts_bytes) == reference_encode(hosts_bytes),
          "encode_text does more than write LF as CR LF");
    check_trim_bytes(hosts_bytes);
    check_trim_bytes(list_bytes);

    const std::optional<std::string> list_text = check_decode(list_bytes);
    const std::string list = list_text ? *list_text : std::string(list_bytes);
    if (const std::optional<std::string> text = check_decode(hosts_bytes)) {
        check_trim_text(*text);
        check_blocks(*text, list);
    } else {
        // Not a file an update would accept; only the sanitizers look at this.
        (void)hosts::with_block(hosts_bytes, list);
        (void)hosts::without_block(hosts_bytes);
    }
    return 0;
}
