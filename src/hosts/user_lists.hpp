#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hosts {

// The user's own lists, beside the exe: names taken out of the shipped block list, and
// names blocked on top of it. No package installs, replaces or removes them.
inline constexpr std::string_view ALLOWED_HOSTS_FILE = "my_allowed_hosts.txt";
inline constexpr std::string_view BLOCKED_HOSTS_FILE = "my_blocked_hosts.txt";

// The comment line ahead of the names from BLOCKED_HOSTS_FILE in the block.
inline constexpr std::string_view BLOCKED_HOSTS_HEADING =
    "# Added from my_blocked_hosts.txt beside HalvaneQuindle.exe";

// Why the text is not a host name, or empty when it is one. A host name is at most 253
// characters of dot-separated labels of 1 to 63 ASCII letters, digits, hyphens and
// underscores, no label starting or ending with a hyphen, and a last label that is not
// all digits (that is an IPv4 address); one dot at the end is allowed. So a host name
// holds no space, "#", control character or other character that could change what a
// hosts line means. An international name is written in its xn-- form, as browsers
// look it up.
std::string host_name_fault(std::string_view text);

// A host name as it is compared and written: lower case, without a dot at the end.
std::string canonical_host_name(std::string_view name);

// The names of one of the user's lists, canonical, each once, in the order they first
// appear. A line is blank, a comment ("#" starts one anywhere on a line), one host name,
// or a hosts-file entry: one of the BLOCKING_ADDRESSES and then one or more host names,
// which are taken. Two names on a line without an address are refused, so that a note
// written without "#" cannot block its words. Fields are parted by spaces and tabs, a
// byte-order mark at the start is passed over, and CR LF, a lone CR and a lone LF each
// end a line. Throws std::runtime_error "line <n>: <why>" for the first line that
// breaks these rules.
std::vector<std::string> read_user_names(std::string_view text);

// The block list without the allowed names, followed, when there are any blocked
// names, by BLOCKED_HOSTS_HEADING and each blocked name on 0.0.0.0 and on ::. An entry
// line loses each allowed name, on whatever address; one left with no name goes whole,
// with any comment behind it, and the other lines stay as they are. A name in both
// lists is blocked. Names are compared as canonical_host_name gives them; `allowed` and
// `blocked` hold canonical names (read_user_names gives such). With no name to drop and
// none to add, the list comes back byte for byte. The list is one that passed
// check_block_list, with its line breaks as "\n".
std::string with_user_names(std::string_view block_list, const std::vector<std::string>& allowed,
                            const std::vector<std::string>& blocked);

} // namespace hosts
