#include "tray/notices.hpp"

#include "base/win32.hpp"
#include "tray/notify_icon.hpp"

#include <mutex>
#include <shellapi.h>
#include <vector>

namespace tray {
namespace {

void show_balloon(const Icon& icon, const Notice& notice) {
    NOTIFYICONDATAW data = icon_data(icon, NIF_INFO);
    base::copy_truncated(data.szInfo, notice.message);
    base::copy_truncated(data.szInfoTitle, notice.title);
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

} // namespace

void show_waiting_notices(Icon& icon) {
    std::vector<Notice> notices;
    {
        const std::lock_guard lock(icon.notices_mutex);
        notices.swap(icon.notices);
    }
    for (const Notice& notice : notices) {
        show_balloon(icon, notice);
    }
}

void post_notice(Icon& icon, std::string_view message, std::string_view title) noexcept {
    try {
        Notice notice{base::to_utf16(message), base::to_utf16(title)};
        {
            const std::lock_guard lock(icon.notices_mutex);
            if (icon.stopped) {
                return;
            }
            icon.notices.push_back(std::move(notice));
        }
        PostMessageW(icon.window.get(), WM_TRAY_NOTICE, 0, 0);
    } catch (...) {
        // Out of memory: the notice is lost, the caller goes on.
    }
}

} // namespace tray
