#include "tray/tray.hpp"

#include "base/paths.hpp"
#include "diag/debug_log.hpp"
#include "hosts/hosts.hpp"
#include "tray/close_outcome.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace tray {
namespace {

// A program with no visible window gets about 5 s after WM_ENDSESSION before Windows
// ends it. From the message on, one deadline of 4 s covers the restore: the waits for
// both locks, the rewrite and the cache flush, which runs only at a logoff or when
// Restart Manager closes the program for an installer (at a shutdown or restart the
// cache goes with the machine). The process ends within it too: an update whose flush
// is still running stops waiting for it (see hosts::RestoreLimits).
constexpr std::chrono::seconds SESSION_END_TIME{4};

// Close ends the program as soon as the block is out: its flush is started and
// finishes by itself, so that the window never stops answering for it, and a start
// soon after finds no copy that is still ending.
constexpr hosts::RestoreLimits CLOSE_LIMITS{.await_flush = false};

hosts::RestoreLimits session_end_limits(EndRequest request) {
    return hosts::RestoreLimits{
        .deadline = std::chrono::steady_clock::now() + SESSION_END_TIME,
        .flush = request != EndRequest::shutdown,
    };
}

} // namespace

Icon* tray_icon = nullptr;

Image create_image(int size) {
    if (std::optional<Image> image = load_image(base::resource_path("cat.ico"), size)) {
        return std::move(*image);
    }
    return image_from_pixels(draw_substitute_image());
}

Menu construct_menu() {
    return Menu{MenuItem{"Close", on_quit}};
}

void on_quit(Icon& icon, const MenuItem& /*item*/) {
    on_end(icon, EndRequest::close);
}

void on_end(Icon& icon, EndRequest request) {
    // A Close that was queued behind the session's end, or behind another Close, is
    // dispatched before the loop ends: the restore has run, and another one could wait
    // for a lock without limit.
    if (icon.stopped) {
        return;
    }
    const bool closing = request == EndRequest::close;
    const CloseOutcome outcome =
        close_outcome(hosts::restore_hosts(closing ? CLOSE_LIMITS : session_end_limits(request)));
    if (outcome.log_line) {
        diag::log_debug(*outcome.log_line);
    }
    // At the session's end the program cannot stay: a block left now is replaced at the
    // next start.
    if (closing && !outcome.ends) {
        post_notice(icon, *outcome.notice, DISPLAY_NAME);
        return;
    }
    stop(icon);
}

void on_another_copy(Icon& icon) {
    post_notice(icon, ALREADY_RUNNING, DISPLAY_NAME);
}

void on_close_request(Icon& icon) {
    diag::log_debug(CLOSED_BY_INSTALLER);
    on_end(icon, EndRequest::close);
}

Handlers handlers() {
    return Handlers{
        .on_end = on_end,
        .on_another_copy = on_another_copy,
        .make_image = [](int size) { return create_image(size); },
        .on_close_request = on_close_request,
    };
}

void notify_start(std::shared_future<bool> block_installed, HANDLE icon_stopped) {
    constexpr DWORD NOTICE_DELAY_MS = 2000;
    if (WaitForSingleObject(icon_stopped, NOTICE_DELAY_MS) == WAIT_OBJECT_0) {
        return;
    }
    if (block_installed.get()) {
        notify("Ad blocking active.");
    }
}

void notify(std::string_view message) noexcept {
    if (tray_icon != nullptr) {
        post_notice(*tray_icon, message, DISPLAY_NAME);
    }
}

} // namespace tray
