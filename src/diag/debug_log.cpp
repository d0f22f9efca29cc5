#include "diag/debug_log.hpp"

#include "base/no_link_file.hpp"
#include "base/paths.hpp"
#include "base/win32.hpp"
#include "diag/log_line.hpp"

#include <ctime>

namespace diag {
namespace {

std::tm local_time_now() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return std::tm{
        .tm_sec = now.wSecond,
        .tm_min = now.wMinute,
        .tm_hour = now.wHour,
        .tm_mday = now.wDay,
        .tm_mon = now.wMonth - 1,
        .tm_year = now.wYear - 1900,
        .tm_wday = now.wDayOfWeek,
    };
}

} // namespace

void log_debug(std::string_view message) noexcept {
    try {
        const auto path = base::program_directory() / L"debug_log.txt";
        // The program runs elevated in a folder that others may be able to change: a
        // link planted at the log's name is refused rather than written through.
        const base::UniqueHandle file =
            base::open_no_link_file(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE);
        const std::string line = format_log_line(local_time_now(), message);
        DWORD written = 0;
        WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } catch (...) {
        // The log is best effort: a lost line must never disturb the caller.
    }
}

} // namespace diag
