/*
 * Turns the bytes of a list that a user typed or pasted into canonical host names, with a reason
 * for each line it skips, and works such names into the text of a block list. read_user_list
 * decodes the bytes, splits them into lines and sums up what read_line makes of each.
 * limit_blocked_names and with_user_names go over the block list by the same fields_of and
 * canonical_host_name, so both see the same names in it. The limit has to be applied first,
 * because with_user_names writes every blocked name it is given. Nothing is kept between calls.
 */
#include "hosts/user_lists.hpp"

#include "hosts/block_list.hpp"
#include "hosts/microsoft_suffixes.hpp"
#include "hosts/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace hosts {
namespace {

// U+FEFF in UTF-8. Left in place, it would become part of the first field and make that field fail
// the character check.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view FIELD_SEPARATORS = " \t";
// The limits of DNS. The messages in host_name_fault and label_fault spell both numbers out, so a
// change here needs one there.
constexpr std::size_t MAX_NAME_LENGTH = 253;
constexpr std::size_t MAX_LABEL_LENGTH = 63;
// How much of a field a message quotes.
constexpr std::size_t MAX_SHOWN_LENGTH = 64;

// A half-open range, end being one past the last character. Offsets rather than views let
// without_allowed cut a line between two fields.
struct Field {
    std::size_t begin;
    std::size_t end;
};

// The fields of a line up to its comment, as offsets into the line.
std::vector<Field> fields_of(std::string_view line) {
    line = line.substr(0, line.find('#'));
    std::vector<Field> fields;
    for (std::size_t at = line.find_first_not_of(FIELD_SEPARATORS); at != std::string_view::npos;
         at = line.find_first_not_of(FIELD_SEPARATORS, at)) {
        const std::size_t end = std::min(line.find_first_of(FIELD_SEPARATORS, at), line.size());
        fields.push_back({at, end});
        at = end;
    }
    return fields;
}

std::string_view text_of(std::string_view line, Field field) {
    return line.substr(field.begin, field.end - field.begin);
}

// Compares the text, not the address it stands for: ::1 written out as 0:0:0:0:0:0:0:1 does not
// match, and read_line then counts its entry under other_addresses.
bool is_blocking(std::string_view address) {
    return std::ranges::find(BLOCKING_ADDRESSES, address) != std::end(BLOCKING_ADDRESSES);
}

// The ranges are written out because std::isalnum depends on the locale. The dot passes here as
// the separator of labels; label_fault finds the misplaced ones.
bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

std::string escaped(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    return text;
}

// A field as a message quotes it: control characters escaped, and cut short, never
// inside a character, when it is long.
std::string shown(std::string_view field) {
    std::size_t length = field.size();
    if (length > MAX_SHOWN_LENGTH) {
        length = MAX_SHOWN_LENGTH;
        // field[length] is the first byte to be cut off. While it is a UTF-8 continuation byte
        // (10xxxxxx), the cut moves back: for a two-byte character at 63 and 64 it goes from 64 to
        // 63, and the character is left out whole.
        while (length > 0 && (static_cast<unsigned char>(field[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::string text;
    for (const char c : field.substr(0, length)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            text += escaped(byte);
        } else {
            text += c;
        }
    }
    if (length < field.size()) {
        text += "...";
    }
    return text;
}

std::string character_fault(std::string_view name) {
    const auto bad = std::ranges::find_if_not(name, is_name_character);
    if (bad == name.end()) {
        return "";
    }
    const auto byte = static_cast<unsigned char>(*bad);
    // Such a byte is one piece of a longer character, so quoting it alone would put broken UTF-8
    // into the message.
    if (byte >= 0x80) {
        return "it has a character outside ASCII; write an international name in its xn-- form";
    }
    std::string fault = "it holds ";
    if (byte < 0x20 || byte == 0x7F) {
        fault.append(escaped(byte));
    } else {
        fault.append(1, '"').append(1, *bad).append(1, '"');
    }
    return fault.append(", which is not a letter, a digit, \"-\", \"_\" or \".\"");
}

std::string label_fault(std::string_view label) {
    // Also reached by "a..": host_name_fault takes one dot off the end, and the one that remains
    // leaves an empty last label.
    if (label.empty()) {
        return "it has an empty label (two dots in a row, or a dot at its start)";
    }
    if (label.size() > MAX_LABEL_LENGTH) {
        return "it has a label longer than 63 characters";
    }
    if (label.front() == '-' || label.back() == '-') {
        return "a label of it starts or ends with a hyphen";
    }
    return "";
}

std::string not_a_host_name(std::string_view field, std::string_view fault) {
    return shown(field) + " is not a host name: " + std::string(fault);
}

// The names that stock hosts files give this machine and its networks, beside the
// ip6-* names and those under localhost (RFC 6761 sends all of them to loopback).
constexpr std::string_view MACHINE_NAMES[] = {"localhost", "localhost.localdomain", "local",
                                              "broadcasthost"};

// Both the name and own_names must be canonical, as the comparison is exact. ip6-allnodes matches,
// but ip6-test.example.com does not, since a name with a dot can be an ordinary host.
bool is_machine_name(std::string_view name, const std::vector<std::string>& own_names) {
    return std::ranges::find(MACHINE_NAMES, name) != std::end(MACHINE_NAMES) ||
           name.ends_with(".localhost") ||
           (name.starts_with("ip6-") && name.find('.') == std::string_view::npos) ||
           std::ranges::find(own_names, name) != own_names.end();
}

// The suffix of Microsoft's that the canonical name falls under, or empty.
std::string_view microsoft_suffix_of(std::string_view name) {
    for (const std::string_view suffix : MICROSOFT_SUFFIXES) {
        if (name == suffix || (name.ends_with(suffix) && name.size() > suffix.size() &&
                               name[name.size() - suffix.size() - 1] == '.')) {
            return suffix;
        }
    }
    return {};
}

bool is_decimal_byte(std::string_view part) {
    // Three digits at most also keep the value from overflowing. Leading zeros pass, so 007 counts
    // as a byte.
    if (part.empty() || part.size() > 3) {
        return false;
    }
    int value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

bool is_hex_group(std::string_view group) {
    // The cast is needed because std::isxdigit is undefined for a negative char.
    return !group.empty() && group.size() <= 4 && std::ranges::all_of(group, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

bool is_ipv4(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.');
        // A dot must follow each of the first three parts and be absent after the fourth. "1.2.3"
        // fails at part 2, which has no dot, and "1.2.3.4.5" at part 3, which has one.
        if ((dot == std::string_view::npos) != (part == 3) ||
            !is_decimal_byte(text.substr(0, dot))) {
            return false;
        }
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return true;
}

// An IPv6 address in any of its spellings: eight groups of up to four hex digits, one
// run of them shortened to "::", the last two perhaps as an IPv4 address, and perhaps a
// zone behind "%" (fe80::1%lo0).
bool is_ipv6(std::string_view text) {
    // The zone only has to be non-empty; its characters are not checked.
    if (const std::size_t zone = text.find('%'); zone != std::string_view::npos) {
        if (zone + 1 == text.size()) {
            return false;
        }
        text = text.substr(0, zone);
    }
    const std::size_t shortened = text.find("::");
    // Searching from one character further on also catches three colons in a row, as in "1:::2".
    if (shortened != std::string_view::npos &&
        text.find("::", shortened + 1) != std::string_view::npos) {
        return false;
    }
    // Summed over both sides of the "::" by the lambda, which holds it by reference.
    std::size_t groups = 0;
    // The groups of a part of the address; only its last part may end in IPv4.
    const auto count_groups = [&](std::string_view part, bool last) {
        // Nothing on one side of "::" is valid, as in "::1". An empty text without "::" gets
        // through here too, but fails the test for eight groups.
        if (part.empty()) {
            return true;
        }
        for (std::size_t begin = 0;;) {
            const std::size_t colon = std::min(part.find(':', begin), part.size());
            const std::string_view group = part.substr(begin, colon - begin);
            if (last && colon == part.size() && group.find('.') != std::string_view::npos) {
                groups += 2;
                return is_ipv4(group);
            }
            // Also rejects a single colon at either end, which leaves an empty group.
            if (!is_hex_group(group)) {
                return false;
            }
            ++groups;
            if (colon == part.size()) {
                return true;
            }
            begin = colon + 1;
        }
    };
    if (shortened == std::string_view::npos) {
        return count_groups(text, true) && groups == 8;
    }
    // "::" stands for at least one group, so at most seven may be written out. The count is
    // compared last, after both calls have added to it.
    return count_groups(text.substr(0, shortened), false) &&
           count_groups(text.substr(shortened + 2), true) && groups < 8;
}

bool is_address(std::string_view field) {
    return is_ipv4(field) || is_ipv6(field);
}

// `at` counts from the start of the line and `offset` is the line's place in the file. In a first
// line behind a three-byte mark, the byte at 4 is reported at offset 7.
std::string byte_fault(std::string_view content, std::size_t at, std::size_t offset) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(content[at]));
    return "the byte " + std::string(byte) + " at offset " + std::to_string(offset + at) +
           " is not UTF-8; save the file as UTF-8";
}

// What one line of a user's list gives: its names, or why it is skipped, and what it
// passes over.
struct LineResult {
    std::vector<std::string> names;
    // When this is set, read_user_list takes nothing else from the result.
    std::string fault; // empty when the line is not skipped
    std::size_t machine_names = 0;
    std::size_t other_addresses = 0;
    std::size_t addresses_as_names = 0;
};

LineResult skipped(std::string fault) {
    return {.fault = std::move(fault)};
}

// One line of a user's list; `offset` is where it starts in the file.
LineResult read_line(std::string_view line, std::size_t offset, const UserListRules& rules) {
    // A "#" byte is never part of a longer UTF-8 character, so the cut cannot split one and cause
    // a false fault.
    const std::string_view content = line.substr(0, line.find('#'));
    if (const auto bad = first_invalid_utf8(content)) {
        return skipped(byte_fault(content, *bad, offset));
    }
    const std::vector<Field> fields = fields_of(line);
    if (fields.empty()) {
        return {};
    }
    const std::string_view first = text_of(line, fields.front());
    const bool entry = is_blocking(first);
    if (entry && fields.size() == 1) {
        return skipped("the address " + std::string(first) + " has no host name behind it");
    }
    if (!entry && fields.size() > 1) {
        if (is_address(first)) {
            return {.other_addresses = 1};
        }
        if (!host_name_fault(first).empty()) {
            return skipped(shown(first) + " is not a blocking address (0.0.0.0, 127.0.0.1, :: or "
                                          "::1) or a host name");
        }
        return skipped(shown(first) + " " + shown(text_of(line, fields[1])) +
                       (fields.size() > 2 ? " ..." : "") +
                       ": more than one name without a blocking address ahead of them; write "
                       "one name a line, and \"#\" ahead of a note");
    }
    LineResult result;
    // An entry's names start behind its address; a line without one has a single field here, the
    // name itself. A lone non-blocking IPv4 address ends up in host_name_fault, which rejects its
    // all-digit last label.
    for (std::size_t i = entry ? 1 : 0; i < fields.size(); ++i) {
        const std::string_view name = text_of(line, fields[i]);
        // Has to come before host_name_fault, which would reject the address and so skip the whole
        // line, with the good names on it.
        if (entry && is_address(name)) {
            ++result.addresses_as_names;
            continue;
        }
        if (const std::string fault = host_name_fault(name); !fault.empty()) {
            // One bad name drops the line whole, including the names already collected from it.
            return skipped(not_a_host_name(name, fault));
        }
        std::string canonical = canonical_host_name(name);
        // Tested ahead of the suffixes, so a computer whose own name falls under one of them has
        // it passed over instead of losing the line.
        if (is_machine_name(canonical, rules.own_names)) {
            ++result.machine_names;
            continue;
        }
        if (const std::string_view suffix = microsoft_suffix_of(canonical);
            rules.skip_microsoft && !suffix.empty()) {
            return skipped(shown(canonical) + " is one of Microsoft's names (under " +
                           std::string(suffix) +
                           "): Microsoft Defender resets a hosts file that blocks them");
        }
        result.names.push_back(std::move(canonical));
    }
    return result;
}

// The entry line without the fields that name an allowed host, each taken out with the
// separators ahead of it; nothing when no name is left.
std::optional<std::string> without_allowed(std::string_view line,
                                           const std::unordered_set<std::string>& allowed) {
    const std::vector<Field> fields = fields_of(line);
    // A blank line, a comment or a lone field has no name to lose.
    if (fields.size() < 2) {
        return std::string(line);
    }
    std::string kept;
    std::size_t kept_from = 0;
    std::size_t names_left = fields.size() - 1;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        if (allowed.contains(canonical_host_name(text_of(line, fields[i])))) {
            kept.append(line.substr(kept_from, fields[i - 1].end - kept_from));
            kept_from = fields[i].end;
            --names_left;
        }
    }
    if (names_left == 0) {
        return std::nullopt;
    }
    kept.append(line.substr(kept_from));
    return kept;
}

std::string without_allowed_names(std::string_view block_list,
                                  const std::vector<std::string>& allowed_names) {
    const std::unordered_set<std::string> allowed(allowed_names.begin(), allowed_names.end());
    std::string list;
    list.reserve(block_list.size());
    for (std::size_t begin = 0; begin < block_list.size();) {
        const std::size_t newline = block_list.find('\n', begin);
        const std::size_t end = newline == std::string_view::npos ? block_list.size() : newline + 1;
        const std::string_view line = block_list.substr(begin, end - begin);
        const std::string_view content = line.substr(0, line.find('\n'));
        if (const auto kept = without_allowed(content, allowed)) {
            // What follows the content is the line break, or nothing on an unended last line. A
            // dropped line takes its break along and leaves no blank line.
            list.append(*kept).append(line.substr(content.size()));
        }
        begin = end;
    }
    return list;
}

} // namespace

std::string host_name_fault(std::string_view text) {
    const std::string_view name = text.ends_with('.') ? text.substr(0, text.size() - 1) : text;
    if (name.empty()) {
        return "it is empty";
    }
    // Comes before the length checks: once all characters are ASCII, bytes and characters are the
    // same count.
    if (std::string fault = character_fault(name); !fault.empty()) {
        return fault;
    }
    if (name.size() > MAX_NAME_LENGTH) {
        return "it is longer than 253 characters";
    }
    std::size_t begin = 0;
    std::string_view last_label;
    for (;;) {
        const std::size_t dot = std::min(name.find('.', begin), name.size());
        last_label = name.substr(begin, dot - begin);
        if (std::string fault = label_fault(last_label); !fault.empty()) {
            return fault;
        }
        if (dot == name.size()) {
            break;
        }
        begin = dot + 1;
    }
    if (std::ranges::all_of(last_label, [](char c) { return c >= '0' && c <= '9'; })) {
        return "its last label is all digits, as an address's is";
    }
    return "";
}

// Checks nothing and changes only ASCII letters, so it can be used on the block list's fields as
// they stand. Just one dot is removed.
std::string canonical_host_name(std::string_view name) {
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    std::string canonical(name);
    for (char& c : canonical) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return canonical;
}

UserList read_user_list(std::string_view bytes, const UserListRules& rules) {
    // Must outlive `text`, which is a view into it when the file is UTF-16.
    const std::optional<std::string> utf16 = decode_utf16(bytes);
    std::string_view text = utf16 ? std::string_view(*utf16) : bytes;
    // Where the text starts in the file, for the offset of a byte that is not UTF-8,
    // which only a file not read as UTF-16 can hold.
    std::size_t offset = 0;
    if (!utf16 && text.starts_with(BYTE_ORDER_MARK)) {
        text.remove_prefix(BYTE_ORDER_MARK.size());
        offset = BYTE_ORDER_MARK.size();
    }
    UserList list;
    std::unordered_set<std::string> seen;
    std::size_t number = 1;
    // The "<=" gives an empty text, or one that ends in a line break, a last empty line, for which
    // read_line returns an empty result. `begin` then passes the size and the loop ends.
    for (std::size_t begin = 0; begin <= text.size(); ++number) {
        const std::size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
        LineResult line = read_line(text.substr(begin, end - begin), offset + begin, rules);
        // CR LF has to be stepped over as one, or each such break would add an empty line and the
        // reported line numbers would run ahead.
        begin = text.substr(end).starts_with("\r\n") ? end + 2 : end + 1;
        if (!line.fault.empty()) {
            list.skipped.push_back({number, std::move(line.fault)});
            continue;
        }
        list.machine_names += line.machine_names;
        list.other_addresses += line.other_addresses;
        list.addresses_as_names += line.addresses_as_names;
        for (std::string& name : line.names) {
            // insert copies the name into the set, so it can still be moved into the list.
            if (seen.insert(name).second) {
                list.names.push_back(std::move(name));
            }
        }
    }
    return list;
}

std::size_t limit_blocked_names(std::string_view block_list,
                                const std::vector<std::string>& allowed,
                                std::vector<std::string>& blocked, std::size_t limit) {
    const std::unordered_set<std::string> let_through(allowed.begin(), allowed.end());
    // The distinct names the finished block will hold. Allowed ones are not counted, since
    // with_user_names takes them out.
    std::unordered_set<std::string> names;
    for (std::size_t begin = 0; begin < block_list.size();) {
        const std::size_t end = std::min(block_list.find('\n', begin), block_list.size());
        const std::string_view line = block_list.substr(begin, end - begin);
        const std::vector<Field> fields = fields_of(line);
        for (std::size_t i = 1; i < fields.size(); ++i) {
            std::string name = canonical_host_name(text_of(line, fields[i]));
            if (!let_through.contains(name)) {
                names.insert(std::move(name));
            }
        }
        begin = end + 1;
    }
    std::vector<std::string> kept;
    for (std::string& name : blocked) {
        // A name already in the block costs nothing and stays even at the limit. With limit 3, a
        // list of x, y and z, z allowed, and z, a, x blocked, the set starts as x and y; z fills
        // it, a is left out, x stays, and 1 is returned.
        if (names.contains(name) || (names.size() < limit && names.insert(name).second)) {
            kept.push_back(std::move(name));
        }
    }
    const std::size_t left_out = blocked.size() - kept.size();
    blocked = std::move(kept);
    return left_out;
}

std::string with_user_names(std::string_view block_list, const std::vector<std::string>& allowed,
                            const std::vector<std::string>& blocked) {
    // The allowed names are taken out before the blocked ones are added; the other way round, a
    // name in both lists would be let through.
    std::string list =
        allowed.empty() ? std::string(block_list) : without_allowed_names(block_list, allowed);
    if (blocked.empty()) {
        return list;
    }
    if (!list.empty()) {
        // Either way one blank line parts the heading from the list, whether or not the list ends
        // its last line.
        list.append(list.ends_with('\n') ? "\n" : "\n\n");
    }
    list.append(BLOCKED_HOSTS_HEADING).append("\n");
    for (const std::string& name : blocked) {
        // A hosts line answers only for its address's family, so each name gets an IPv4 and an
        // IPv6 line.
        list.append("0.0.0.0 ").append(name).append("\n:: ").append(name).append("\n");
    }
    return list;
}

} // namespace hosts
