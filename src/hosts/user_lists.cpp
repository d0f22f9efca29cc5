#include "hosts/user_lists.hpp"

#include "hosts/block_list.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace hosts {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view FIELD_SEPARATORS = " \t";
constexpr std::size_t MAX_NAME_LENGTH = 253;
constexpr std::size_t MAX_LABEL_LENGTH = 63;
// How much of a field a message quotes.
constexpr std::size_t MAX_SHOWN_LENGTH = 64;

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

bool is_blocking(std::string_view address) {
    return std::ranges::find(BLOCKING_ADDRESSES, address) != std::end(BLOCKING_ADDRESSES);
}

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

std::string line_error(std::size_t number, std::string_view what) {
    return "line " + std::to_string(number) + ": " + std::string(what);
}

std::string not_a_host_name(std::string_view field, std::string_view fault) {
    return shown(field) + " is not a host name: " + std::string(fault);
}

// The host names of one line of a user's list, canonical; throws the line's fault.
std::vector<std::string> names_of_line(std::string_view line, std::size_t number) {
    const std::vector<Field> fields = fields_of(line);
    if (fields.empty()) {
        return {};
    }
    const std::string_view first = text_of(line, fields.front());
    const bool entry = is_blocking(first);
    if (entry && fields.size() == 1) {
        throw std::runtime_error(line_error(number, "the address " + std::string(first) +
                                                        " has no host name behind it"));
    }
    if (!entry && fields.size() > 1) {
        if (!host_name_fault(first).empty()) {
            throw std::runtime_error(line_error(
                number, shown(first) + " is not a blocking address (0.0.0.0, 127.0.0.1, :: or ::1) "
                                       "or a host name"));
        }
        throw std::runtime_error(
            line_error(number, shown(first) + " " + shown(text_of(line, fields[1])) +
                                   (fields.size() > 2 ? " ..." : "") +
                                   ": more than one name without a blocking address ahead of them; "
                                   "write one name a line, and \"#\" ahead of a note"));
    }
    std::vector<std::string> names;
    for (std::size_t i = entry ? 1 : 0; i < fields.size(); ++i) {
        const std::string_view name = text_of(line, fields[i]);
        if (const std::string fault = host_name_fault(name); !fault.empty()) {
            throw std::runtime_error(line_error(number, not_a_host_name(name, fault)));
        }
        names.push_back(canonical_host_name(name));
    }
    return names;
}

// The entry line without the fields that name an allowed host, each taken out with the
// separators ahead of it; nothing when no name is left.
std::optional<std::string> without_allowed(std::string_view line,
                                           const std::unordered_set<std::string>& allowed) {
    const std::vector<Field> fields = fields_of(line);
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

std::vector<std::string> read_user_names(std::string_view text) {
    if (text.starts_with(BYTE_ORDER_MARK)) {
        text.remove_prefix(BYTE_ORDER_MARK.size());
    }
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    std::size_t number = 1;
    for (std::size_t begin = 0; begin <= text.size(); ++number) {
        const std::size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
        for (std::string& name : names_of_line(text.substr(begin, end - begin), number)) {
            if (seen.insert(name).second) {
                names.push_back(std::move(name));
            }
        }
        begin = text.substr(end).starts_with("\r\n") ? end + 2 : end + 1;
    }
    return names;
}

std::string with_user_names(std::string_view block_list, const std::vector<std::string>& allowed,
                            const std::vector<std::string>& blocked) {
    std::string list =
        allowed.empty() ? std::string(block_list) : without_allowed_names(block_list, allowed);
    if (blocked.empty()) {
        return list;
    }
    if (!list.empty()) {
        list.append(list.ends_with('\n') ? "\n" : "\n\n");
    }
    list.append(BLOCKED_HOSTS_HEADING).append("\n");
    for (const std::string& name : blocked) {
        list.append("0.0.0.0 ").append(name).append("\n:: ").append(name).append("\n");
    }
    return list;
}

} // namespace hosts
