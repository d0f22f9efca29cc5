#pragma once

#include <string>
#include <string_view>

namespace hosts {

// The block list with the user's own lists beside the exe applied (read_user_list,
// limit_blocked_names, with_user_names). A list costs only what is wrong with it, never
// the block: a line that is not a host name, or a name of Microsoft's in
// my_blocked_hosts.txt, is skipped; a file that cannot be read or decoded, is a folder
// or is larger than MAX_USER_LIST_BYTES is left out whole; the blocked names past
// MAX_BLOCK_NAMES are left out. Each of these is logged, naming the path and each
// skipped line, and shown in one notice for the file, naming it. A file that is not there
// is no error and leaves no line in the log.
std::string apply_user_lists(std::string_view block_list);

} // namespace hosts
