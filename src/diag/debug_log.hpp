#pragma once

#include <string_view>

namespace diag {

// Appends one timestamped line to debug_log.txt in the program directory. The file
// is opened and closed on every call; any failure loses the line without a word. A
// log that is a link, or has another hard link, counts as such a failure.
void log_debug(std::string_view message) noexcept;

} // namespace diag
