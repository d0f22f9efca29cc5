#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace diag {

// One debug-log line as it goes into the file: "[%Y-%m-%d %H:%M:%S] message" and a
// line break. Every LF, in the message and at its end, is written as CR LF; a CR in
// the message is written as it is.
std::string format_log_line(const std::tm& local_time, std::string_view message);

} // namespace diag
