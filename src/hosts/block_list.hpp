#pragma once

#include <string_view>

namespace hosts {

// The addresses that a block list may point host names at: each makes the name
// unreachable, or reach this machine only.
inline constexpr std::string_view BLOCKING_ADDRESSES[] = {"0.0.0.0", "127.0.0.1", "::", "::1"};

// Checks that the block list can only block. Every entry line must be one of the
// BLOCKING_ADDRESSES, spelled exactly so, followed by at least one host name; blank
// lines and comments stay as they are. Fields are parted by spaces and tabs, "#" starts
// a comment anywhere on a line, and a byte-order mark at the start of the first line
// is passed over. CR LF, a lone CR and a lone LF each end a line.
// Other spellings of the same addresses (0:0:0:0:0:0:0:1, 127.000.000.001, ::0001,
// 127.1) are refused as well: the check compares spellings and does not guess how a
// resolver reads unusual forms. Throws std::runtime_error naming the line and the
// address of the first entry that breaks the rule.
void check_block_list(std::string_view text);

} // namespace hosts
