#include "hosts/block_list.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace hosts {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// What parts the fields of a line. Any other character, white space of other kinds
// included, belongs to a field, so that an address cannot hide behind one.
constexpr std::string_view FIELD_SEPARATORS = " \t";

bool is_blocking(std::string_view address) {
    return std::ranges::find(BLOCKING_ADDRESSES, address) != std::end(BLOCKING_ADDRESSES);
}

// The first field of the text from `from` on, and where it ends; empty when none.
std::string_view next_field(std::string_view text, std::size_t& from) {
    const std::size_t begin = text.find_first_not_of(FIELD_SEPARATORS, from);
    if (begin == std::string_view::npos) {
        from = text.size();
        return {};
    }
    const std::size_t end = std::min(text.find_first_of(FIELD_SEPARATORS, begin), text.size());
    from = end;
    return text.substr(begin, end - begin);
}

void check_line(std::string_view line, std::size_t number) {
    line = line.substr(0, line.find('#'));
    std::size_t position = 0;
    const std::string_view address = next_field(line, position);
    if (address.empty()) {
        return; // a blank line or a comment
    }
    const std::string where = "line " + std::to_string(number) + ": ";
    if (!is_blocking(address)) {
        throw std::runtime_error(where + std::string(address) +
                                 " is not a blocking address (0.0.0.0, 127.0.0.1, :: or ::1)");
    }
    if (next_field(line, position).empty()) {
        throw std::runtime_error(where + "the address " + std::string(address) +
                                 " has no host name behind it");
    }
}

} // namespace

void check_block_list(std::string_view text) {
    if (text.starts_with(BYTE_ORDER_MARK)) {
        text.remove_prefix(BYTE_ORDER_MARK.size());
    }
    std::size_t number = 1;
    for (std::size_t begin = 0; begin <= text.size(); ++number) {
        const std::size_t end = std::min(text.find_first_of("\r\n", begin), text.size());
        check_line(text.substr(begin, end - begin), number);
        begin = text.substr(end).starts_with("\r\n") ? end + 2 : end + 1;
    }
}

} // namespace hosts
