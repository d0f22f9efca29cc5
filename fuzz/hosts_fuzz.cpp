// Checks decoding, trimming, the cutting of marked stretches and the user's own lists
// against plain reference versions written out from their descriptions in the headers.
// Input: the hosts file bytes, optionally followed by a 0x00 byte and the block list,
// and then by a 0x00 byte and the allowed hosts, and a 0x00 byte and the blocked hosts.

#include "hosts/block.hpp"
#include "hosts/block_list.hpp"
#include "hosts/microsoft_suffixes.hpp"
#include "hosts/text.hpp"
#include "hosts/user_lists.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

// The user's lists, by the rules written out in user_lists.hpp.

bool is_label_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool reference_host_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::vector<std::string_view> labels;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            labels.push_back(name.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    for (const std::string_view label : labels) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!is_label_character(c)) {
                return false;
            }
        }
    }
    for (const char c : labels.back()) {
        if (c < '0' || c > '9') {
            return true;
        }
    }
    return false; // all digits: an address
}

std::string reference_canonical(std::string_view name) {
    std::string canonical;
    for (const char c : name.ends_with('.') ? name.substr(0, name.size() - 1) : name) {
        canonical += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return canonical;
}

bool reference_blocking(std::string_view field) {
    return field == "0.0.0.0" || field == "127.0.0.1" || field == "::" || field == "::1";
}

// The fields of a line ahead of its comment, split at every space and tab.
std::vector<std::string_view> reference_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    const std::size_t comment = line.find('#');
    line = line.substr(0, comment);
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == ' ' || line[i] == '\t') {
            if (i > begin) {
                fields.push_back(line.substr(begin, i - begin));
            }
            begin = i + 1;
        }
    }
    return fields;
}

// The lines as the reader counts them, each with its offset in the text: CR LF, a lone
// CR and a lone LF each end one.
struct ReferenceLine {
    std::string_view text;
    std::size_t offset;
};

std::vector<ReferenceLine> reference_lines(std::string_view text) {
    std::vector<ReferenceLine> lines;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
            lines.push_back({text.substr(begin, i - begin), begin});
            if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') {
                ++i;
            }
            begin = i + 1;
        }
    }
    return lines;
}

// UTF-16 by the arithmetic definition, from the unit after the byte-order mark; the
// offset of the first bad unit, or else of a last byte without its partner, when it fails.
struct ReferenceUtf16 {
    std::string text;
    std::optional<std::size_t> bad;
};

void append_code_point(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
        return;
    }
    const int continuations = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
    static constexpr unsigned char leads[] = {0, 0xC0, 0xE0, 0xF0};
    text += static_cast<char>(leads[continuations] | (c >> (6 * continuations)));
    for (int i = continuations - 1; i >= 0; --i) {
        text += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
    }
}

ReferenceUtf16 reference_utf16(std::string_view bytes, bool little_endian) {
    std::vector<char32_t> units;
    ReferenceUtf16 result;
    for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        units.push_back(little_endian ? a + 256u * b : 256u * a + b);
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        const bool high = unit >= 0xD800 && unit < 0xDC00;
        const bool low = unit >= 0xDC00 && unit < 0xE000;
        if (low ||
            (high && (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000))) {
            result.bad = 2 + 2 * i;
            return result;
        }
        if (high) {
            append_code_point(result.text,
                              0x10000 + (unit - 0xD800) * 0x400 + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            append_code_point(result.text, unit);
        }
    }
    if (bytes.size() % 2 == 1) {
        result.bad = bytes.size() - 1;
    }
    return result;
}

// One to three digits up to 255, compared as text: three digits sort as their values do.
bool reference_decimal_byte(std::string_view part) {
    return !part.empty() && part.size() <= 3 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           (part.size() < 3 || part <= "255");
}

bool reference_ipv4(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), reference_decimal_byte);
}

// IPv6 by the C library's parser, after a zone is taken off and a trailing IPv4 part,
// which may have leading zeros here, is put as two groups.
bool reference_ipv6(std::string_view text) {
    const std::size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        if (percent + 1 == text.size()) {
            return false;
        }
        text = text.substr(0, percent);
    }
    std::string address(text);
    const std::size_t last_colon = address.rfind(':');
    if (last_colon != std::string::npos && address.find('.', last_colon) != std::string::npos) {
        if (!reference_ipv4(std::string_view(address).substr(last_colon + 1))) {
            return false;
        }
        address = address.substr(0, last_colon + 1) + "0:0";
    }
    in6_addr parsed;
    return address.find_first_of(std::string_view(".\0", 2)) == std::string::npos &&
           inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool reference_address(std::string_view field) {
    return reference_ipv4(field) || reference_ipv6(field);
}

const std::vector<std::string> OWN_NAMES = {"desktop-ab12"};

bool reference_machine_name(const std::string& name) {
    const bool single_label = name.find('.') == std::string::npos;
    return name == "localhost" || name == "localhost.localdomain" || name == "local" ||
           name == "broadcasthost" ||
           (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0) ||
           (single_label && name.rfind("ip6-", 0) == 0) ||
           std::find(OWN_NAMES.begin(), OWN_NAMES.end(), name) != OWN_NAMES.end();
}

bool reference_microsoft(const std::string& name) {
    const std::string dotted = "." + name;
    for (const std::string_view suffix : hosts::MICROSOFT_SUFFIXES) {
        const std::string tail = "." + std::string(suffix);
        if (dotted.size() >= tail.size() &&
            dotted.compare(dotted.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

struct ReferenceList {
    std::optional<std::size_t> undecodable; // the UTF-16 offset that cannot be decoded
    std::vector<std::string> names;
    std::vector<std::size_t> skipped;
    // For each skipped line that is not UTF-8 ahead of its comment, the offset of the bad
    // byte in the file.
    std::vector<std::optional<std::size_t>> bad_bytes;
    std::size_t machine_names = 0;
    std::size_t other_addresses = 0;
    std::size_t addresses_as_names = 0;
};

ReferenceList reference_user_list(std::string_view bytes, bool skip_microsoft) {
    ReferenceList result;
    std::string decoded;
    std::size_t offset = 0;
    const bool little = bytes.starts_with("\xFF\xFE");
    if (little || bytes.starts_with("\xFE\xFF")) {
        ReferenceUtf16 utf16 = reference_utf16(bytes, little);
        if (utf16.bad) {
            result.undecodable = utf16.bad;
            return result;
        }
        decoded = std::move(utf16.text);
    } else {
        decoded = bytes;
        if (bytes.starts_with("\xEF\xBB\xBF")) {
            decoded.erase(0, 3);
            offset = 3;
        }
    }
    std::unordered_set<std::string> seen;
    const std::vector<ReferenceLine> lines = reference_lines(decoded);
    for (std::size_t number = 1; number <= lines.size(); ++number) {
        const std::string_view line = lines[number - 1].text;
        const auto skip = [&](std::optional<std::size_t> bad_byte = std::nullopt) {
            result.skipped.push_back(number);
            result.bad_bytes.push_back(bad_byte);
        };
        if (const auto bad = first_malformed(line.substr(0, line.find('#')))) {
            skip(offset + lines[number - 1].offset + *bad);
            continue;
        }
        const std::vector<std::string_view> fields = reference_fields(line);
        if (fields.empty()) {
            continue;
        }
        const bool entry = reference_blocking(fields[0]);
        if (!entry && fields.size() > 1) {
            if (reference_address(fields[0])) {
                ++result.other_addresses;
            } else {
                skip();
            }
            continue;
        }
        if (entry && fields.size() == 1) {
            skip();
            continue;
        }
        std::vector<std::string> names;
        std::size_t machine = 0;
        std::size_t addresses = 0;
        bool skipped = false;
        for (std::size_t i = entry ? 1 : 0; i < fields.size() && !skipped; ++i) {
            if (entry && reference_address(fields[i])) {
                ++addresses;
                continue;
            }
            if (!reference_host_name(fields[i])) {
                skipped = true;
                continue;
            }
            std::string canonical = reference_canonical(fields[i]);
            if (reference_machine_name(canonical)) {
                ++machine;
            } else if (skip_microsoft && reference_microsoft(canonical)) {
                skipped = true;
            } else {
                names.push_back(std::move(canonical));
            }
        }
        if (skipped) {
            skip();
            continue;
        }
        result.machine_names += machine;
        result.addresses_as_names += addresses;
        for (std::string& name : names) {
            if (seen.insert(name).second) {
                result.names.push_back(std::move(name));
            }
        }
    }
    return result;
}

// One of the user's lists, checked against the reference reader; its names.
std::vector<std::string> check_user_list(std::string_view bytes, bool skip_microsoft) {
    const ReferenceList expected = reference_user_list(bytes, skip_microsoft);
    hosts::UserList list;
    try {
        list = hosts::read_user_list(bytes, {skip_microsoft, OWN_NAMES});
    } catch (const std::runtime_error& error) {
        check(expected.undecodable.has_value(), "read_user_list refuses a file it can decode");
        check(std::string(error.what()) ==
                  "invalid UTF-16 at byte " + std::to_string(*expected.undecodable),
              "read_user_list names another offset than the first bad UTF-16 unit");
        return {};
    }
    check(!expected.undecodable, "read_user_list decodes a UTF-16 file that has a bad unit");
    check(list.names == expected.names, "read_user_list gives other names than the reference");
    check(list.skipped.size() == expected.skipped.size(),
          "read_user_list skips another number of lines than the reference");
    for (std::size_t i = 0; i < list.skipped.size(); ++i) {
        check(list.skipped[i].number == expected.skipped[i],
              "read_user_list skips other lines than the reference");
        if (expected.bad_bytes[i]) {
            check(list.skipped[i].reason.find(
                      " at offset " + std::to_string(*expected.bad_bytes[i]) + " is not UTF-8") !=
                      std::string::npos,
                  "read_user_list names another offset than the line's first byte not UTF-8");
        }
        check(!first_malformed(list.skipped[i].reason), "a skipped line's reason is not UTF-8");
    }
    check(list.machine_names == expected.machine_names &&
              list.other_addresses == expected.other_addresses &&
              list.addresses_as_names == expected.addresses_as_names,
          "read_user_list passes over other counts than the reference");
    for (const std::string& name : list.names) {
        check(hosts::host_name_fault(name).empty(), "a name read is not a host name");
        check(!has_marker(name) && name.find_first_of(" \t#\r\n") == std::string::npos,
              "a name read could change what a hosts line means");
        hosts::check_block_list("0.0.0.0 " + name + "\n:: " + name);
    }
    return list.names;
}

// The blocked names that limit_blocked_names keeps: the first ones, in order, up to the
// limit with the list's own names counted, and every one that the list has already.
void check_limit(std::string_view list, const std::vector<std::string>& allowed,
                 const std::vector<std::string>& blocked) {
    constexpr std::size_t limit = 8;
    std::unordered_set<std::string> names;
    const std::unordered_set<std::string> let_through(allowed.begin(), allowed.end());
    for (const ReferenceLine& line : reference_lines(list)) {
        const std::vector<std::string_view> fields = reference_fields(line.text);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            if (!let_through.contains(reference_canonical(fields[i]))) {
                names.insert(reference_canonical(fields[i]));
            }
        }
    }
    std::vector<std::string> expected;
    for (const std::string& name : blocked) {
        if (names.contains(name) || (names.size() < limit && names.insert(name).second)) {
            expected.push_back(name);
        }
    }
    std::vector<std::string> kept = blocked;
    const std::size_t left_out = hosts::limit_blocked_names(list, allowed, kept, limit);
    check(kept == expected && left_out == blocked.size() - kept.size(),
          "limit_blocked_names keeps other names than the first that fit");
}

// The block list without the allowed names and with the blocked ones, line by line.
std::string reference_with_user_names(std::string_view list,
                                      const std::vector<std::string>& allowed,
                                      const std::vector<std::string>& blocked) {
    const std::unordered_set<std::string> dropped(allowed.begin(), allowed.end());
    std::string result;
    for (std::size_t begin = 0; begin < list.size();) {
        const std::size_t newline = list.find('\n', begin);
        const std::size_t end = newline == std::string_view::npos ? list.size() : newline;
        const std::string_view line = list.substr(begin, end - begin);
        const std::string_view line_break =
            list.substr(end, newline == std::string_view::npos ? 0 : 1);
        begin = end + line_break.size();
        const std::vector<std::string_view> fields = reference_fields(line);
        const auto end_of = [&](std::size_t i) {
            return static_cast<std::size_t>(fields[i].data() - line.data()) + fields[i].size();
        };
        // Each kept field with what stands between it and the field ahead of it, then
        // what follows the last field.
        std::string kept_line;
        std::size_t kept_names = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i == 0) {
                kept_line.append(line.substr(0, end_of(0)));
            } else if (!dropped.contains(reference_canonical(fields[i]))) {
                kept_line.append(line.substr(end_of(i - 1), end_of(i) - end_of(i - 1)));
                ++kept_names;
            }
        }
        if (fields.size() >= 2 && kept_names == 0) {
            continue;
        }
        if (fields.empty()) {
            kept_line = line;
        } else {
            kept_line.append(line.substr(end_of(fields.size() - 1)));
        }
        result.append(kept_line).append(line_break);
    }
    if (!blocked.empty()) {
        if (!result.empty()) {
            result += result.back() == '\n' ? "\n" : "\n\n";
        }
        result.append(hosts::BLOCKED_HOSTS_HEADING).append("\n");
        for (const std::string& name : blocked) {
            result.append("0.0.0.0 " + name + "\n:: " + name + "\n");
        }
    }
    return result;
}

void check_user_lists(std::string_view list, std::string_view allowed_bytes,
                      std::string_view blocked_bytes) {
    const std::vector<std::string> allowed = check_user_list(allowed_bytes, false);
    const std::vector<std::string> blocked = check_user_list(blocked_bytes, true);
    check(hosts::with_user_names(list, {}, {}) == list,
          "with_user_names without names changes the list");
    const std::string result = hosts::with_user_names(list, allowed, blocked);
    bool list_blocks = true;
    try {
        hosts::check_block_list(list);
    } catch (const std::runtime_error&) {
        list_blocks = false;
    }
    if (!list_blocks || list.find('\r') != std::string_view::npos) {
        return; // not a list that reaches with_user_names; only the sanitizers look at this
    }
    check(result == reference_with_user_names(list, allowed, blocked),
          "with_user_names drops or adds other lines than the reference");
    check_limit(list, allowed, blocked);
    hosts::check_block_list(result);
    check(has_marker(list) || !has_marker(result), "with_user_names makes a marker");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view hosts_bytes = input.substr(0, split);
    std::string_view list_bytes =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    // The user's lists, when the input has them, end the list's part.
    std::string_view allowed_bytes;
    std::string_view blocked_bytes;
    if (const std::size_t list_end = list_bytes.find('\0'); list_end != std::string_view::npos) {
        const std::string_view user = list_bytes.substr(list_end + 1);
        list_bytes = list_bytes.substr(0, list_end);
        const std::size_t user_split = user.find('\0');
        allowed_bytes = user.substr(0, user_split);
        blocked_bytes =
            user_split == std::string_view::npos ? std::string_view() : user.substr(user_split + 1);
    }

    check(hosts::encode_text(hosts_bytes) == reference_encode(hosts_bytes),
          "encode_text does more than write LF as CR LF");
    check_trim_bytes(hosts_bytes);
    check_trim_bytes(list_bytes);

    const std::optional<std::string> list_text = check_decode(list_bytes);
    const std::string list = list_text ? *list_text : std::string(list_bytes);
    check_user_lists(list, allowed_bytes, blocked_bytes);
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
