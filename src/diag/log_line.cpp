#include "diag/log_line.hpp"

namespace diag {

std::string format_log_line(const std::tm& local_time, std::string_view message) {
    char timestamp[32];
    const std::size_t length =
        std::strftime(timestamp, sizeof timestamp, "%Y-%m-%d %H:%M:%S", &local_time);
    std::string line;
    line.reserve(length + message.size() + 6);
    line.append("[").append(timestamp, length).append("] ");
    for (const char c : message) {
        if (c == '\n') {
            line += '\r';
        }
        line += c;
    }
    line.append("\r\n");
    return line;
}

} // namespace diag
