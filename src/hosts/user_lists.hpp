#pragma once

#include <cstddef>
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

// The most that one of the user's files may hold; a larger one is left out whole.
inline constexpr std::size_t MAX_USER_LIST_BYTES = 2 * 1024 * 1024;

// The most names the block holds, the block list's and the user's together: Windows' DNS
// Client slows down badly with hosts files of tens of thousands of lines.
inline constexpr std::size_t MAX_BLOCK_NAMES = 10000;

// What the reading of one of the user's lists takes into account.
struct UserListRules {
    // For my_blocked_hosts.txt: a name under one of MICROSOFT_SUFFIXES skips its line.
    bool skip_microsoft = false;
    // This computer's own names, canonical: passed over like localhost.
    std::vector<std::string> own_names;
};

// A line of a user's list that was skipped, by its number from 1, and why.
struct SkippedLine {
    std::size_t number;
    std::string reason;
};

// What one of the user's lists gives.
struct UserList {
    // Canonical, each once, in the order they first appear.
    std::vector<std::string> names;
    // The lines that are not blank, a comment, one host name or a blocking hosts entry,
    // in order; the rest of the file applies.
    std::vector<SkippedLine> skipped;
    // What a pasted hosts file holds that blocks nothing, passed over without complaint:
    // names of this machine (localhost and its kin, the computer's own names), entries
    // on an address that is not a blocking one (255.255.255.255 broadcasthost, fe80::1%lo0
    // localhost), and addresses where a name belongs (0.0.0.0 0.0.0.0).
    std::size_t machine_names = 0;
    std::size_t other_addresses = 0;
    std::size_t addresses_as_names = 0;
};

// Reads one of the user's lists from its file's bytes. A line is blank, a comment ("#"
// starts one anywhere on a line), one host name, or a hosts-file entry: one of the
// BLOCKING_ADDRESSES and then one or more host names, which are taken. Two names on a
// line without an address are skipped, so that a note written without "#" cannot block
// its words. Fields are parted by spaces and tabs, and CR LF, a lone CR and a lone LF
// each end a line. A file that starts with a UTF-16 byte-order mark is read as UTF-16;
// any other as UTF-8, its byte-order mark passed over. A byte that is not UTF-8 is
// passed over in a comment (an ANSI code page's accented letter), and skips its line
// elsewhere. Names of this machine are passed over, and in my_blocked_hosts.txt a
// name of Microsoft's skips its line (see UserListRules). Throws std::runtime_error
// only for a UTF-16 file that cannot be decoded (decode_utf16).
UserList read_user_list(std::string_view bytes, const UserListRules& rules = {});

// Leaves out of `blocked` the names that would take the block past `limit`: the block
// list's names that are not allowed and the blocked names that it lacks count together,
// the first blocked names stay and the further ones go. Returns how many went. The list
// is one that passed check_block_list, with its line breaks as "\n".
std::size_t limit_blocked_names(std::string_view block_list,
                                const std::vector<std::string>& allowed,
                                std::vector<std::string>& blocked,
                                std::size_t limit = MAX_BLOCK_NAMES);

// The block list without the allowed names, followed, when there are any blocked
// names, by BLOCKED_HOSTS_HEADING and each blocked name on 0.0.0.0 and on ::. An entry
// line loses each allowed name, on whatever address; one left with no name goes whole,
// with any comment behind it, and the other lines stay as they are. A name in both
// lists is blocked. Names are compared as canonical_host_name gives them; `allowed` and
// `blocked` hold canonical names (read_user_list gives such). With no name to drop and
// none to add, the list comes back byte for byte. The list is one that passed
// check_block_list, with its line breaks as "\n".
std::string with_user_names(std::string_view block_list, const std::vector<std::string>& allowed,
                            const std::vector<std::string>& blocked);

} // namespace hosts
