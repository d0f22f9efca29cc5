#include "tray/notify_icon.hpp"

#include "base/win32.hpp"

#include <stdexcept>
#include <vector>

namespace tray {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT ICON_ID = 1;
constexpr UINT_PTR ADD_RETRY_TIMER = 1;
constexpr UINT ADD_RETRY_INTERVAL_MS = 2000;
// Two minutes of tries: a logon start can come well before Explorer's taskbar.
constexpr int ADD_ATTEMPTS = 60;

std::wstring another_copy_message_name(std::string_view id) {
    return base::to_utf16(id) + L".AnotherCopy";
}

// Adds the icon, or with NIM_MODIFY sets its image, tooltip and callback again.
bool put_icon(const Icon& icon, DWORD operation) {
    NOTIFYICONDATAW data = icon_data(icon, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = icon.image.get();
    base::copy_truncated(data.szTip, base::to_utf16(icon.title));
    if (!Shell_NotifyIconW(operation, &data)) {
        return false;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
}

// Adds the icon, or renews it when it is still there: Explorer sends "TaskbarCreated"
// when it starts again and also when the display's DPI changes.
void show_icon(Icon& icon) {
    icon.shown = put_icon(icon, NIM_ADD) || put_icon(icon, NIM_MODIFY);
    if (icon.shown) {
        icon.add_attempts_left = 0;
        KillTimer(icon.window.get(), ADD_RETRY_TIMER);
        show_waiting_notices(icon);
    }
}

// Until the icon shows, "Close" cannot be reached: keep trying for a while.
void retry_adding(Icon& icon) {
    if (icon.shown || icon.stopped || icon.add_attempts_left <= 0) {
        KillTimer(icon.window.get(), ADD_RETRY_TIMER);
        return;
    }
    --icon.add_attempts_left;
    show_icon(icon);
}

// Makes the image again at the small-icon size of the DPI. False when there is no
// way to make it or making it failed: the icon keeps the image it has, only less sharp.
bool make_image_for_dpi(Icon& icon, UINT dpi) {
    if (icon.handlers.make_image == nullptr) {
        return false;
    }
    try {
        icon.image = icon.handlers.make_image(small_icon_size(dpi, icon.dpi_functions));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void on_dpi_changed(Icon& icon, UINT dpi) {
    icon.changed_dpi = dpi;
    if (make_image_for_dpi(icon, dpi) && icon.shown) {
        put_icon(icon, NIM_MODIFY);
    }
}

// Explorer sends "TaskbarCreated" also after the display's DPI has changed, and
// nothing says that the window's own WM_DPICHANGED comes first: the icon goes back
// at the window's DPI as it is now, or where the system cannot say, at the last
// change's.
void on_taskbar_created(Icon& icon) {
    if (icon.stopped) {
        return;
    }
    make_image_for_dpi(icon, icon_dpi(icon.window.get(), icon.changed_dpi, icon.dpi_functions));
    show_icon(icon);
}

void end(Icon& icon, EndRequest request) {
    if (icon.stopped) {
        return;
    }
    if (icon.handlers.on_end != nullptr) {
        icon.handlers.on_end(icon, request);
    } else {
        stop(icon);
    }
}

EndRequest session_end_request(LPARAM lparam) {
    if (lparam & ENDSESSION_LOGOFF) {
        return EndRequest::logoff;
    }
    return (lparam & ENDSESSION_CLOSEAPP) ? EndRequest::closing_app : EndRequest::shutdown;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* icon = reinterpret_cast<Icon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (icon == nullptr) {
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (message == icon->taskbar_created_message) {
        on_taskbar_created(*icon);
        return 0;
    }
    if (message == icon->another_copy_message) {
        if (!icon->stopped && icon->handlers.on_another_copy != nullptr) {
            icon->handlers.on_another_copy(*icon);
        }
        return 0;
    }
    switch (message) {
    // taskkill and Restart Manager ask with WM_CLOSE: end as "Close" does, instead of
    // letting DefWindowProcW destroy the window under a loop that would go on.
    case WM_CLOSE:
        end(*icon, EndRequest::close);
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    // Windows may end the process as soon as this returns, so the block goes now.
    case WM_ENDSESSION:
        if (wparam != FALSE) {
            end(*icon, session_end_request(lparam));
        }
        return 0;
    case WM_DESTROY:
        if (icon->running) {
            stop(*icon);
        }
        return 0;
    case WM_TIMER:
        if (wparam == ADD_RETRY_TIMER) {
            retry_adding(*icon);
        }
        return 0;
    case WM_DPICHANGED:
        on_dpi_changed(*icon, HIWORD(wparam));
        return 0;
    case WM_TRAY_CALLBACK:
        on_tray_event(*icon, wparam, lparam);
        return 0;
    case WM_TRAY_NOTICE:
        if (icon->shown) {
            show_waiting_notices(*icon);
        }
        return 0;
    case WM_COMMAND:
        on_command(*icon, LOWORD(wparam));
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace

NOTIFYICONDATAW icon_data(const Icon& icon, UINT flags) {
    return NOTIFYICONDATAW{
        .cbSize = sizeof(NOTIFYICONDATAW),
        .hWnd = icon.window.get(),
        .uID = ICON_ID,
        .uFlags = flags,
    };
}

std::unique_ptr<Icon> create_icon(std::string_view id, Image image, std::string title, Menu menu,
                                  Handlers handlers) {
    auto icon = std::make_unique<Icon>();
    icon->image = std::move(image);
    icon->title = std::move(title);
    icon->menu = std::move(menu);
    icon->handlers = handlers;

    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring class_name = base::to_utf16(id);
    const WNDCLASSEXW window_class{
        .cbSize = sizeof(WNDCLASSEXW),
        .lpfnWndProc = window_procedure,
        .hInstance = instance,
        .lpszClassName = class_name.c_str(),
    };
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw base::system_error("RegisterClassExW");
    }
    icon->taskbar_created_message = RegisterWindowMessageW(L"TaskbarCreated");
    icon->another_copy_message = RegisterWindowMessageW(another_copy_message_name(id).c_str());
    // A hidden top-level window rather than a message-only one: only top-level
    // windows hear the "TaskbarCreated" broadcast.
    icon->window.reset(CreateWindowExW(0, class_name.c_str(), base::to_utf16(icon->title).c_str(),
                                       WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                                       icon.get()));
    if (!icon->window) {
        throw base::system_error("CreateWindowExW");
    }
    // The program runs elevated; let the unelevated Explorer's broadcast through. Only
    // that one: WM_CLOSE from a lower integrity level stays blocked (UIPI), so no
    // unelevated process can make the program end.
    ChangeWindowMessageFilterEx(icon->window.get(), icon->taskbar_created_message, MSGFLT_ALLOW,
                                nullptr);
    return icon;
}

void run(Icon& icon) {
    icon.running = true;
    show_icon(icon);
    if (!icon.shown) {
        icon.add_attempts_left = ADD_ATTEMPTS;
        SetTimer(icon.window.get(), ADD_RETRY_TIMER, ADD_RETRY_INTERVAL_MS, nullptr);
    }
    HANDLE close_request = icon.close_request;
    for (;;) {
        // Peeking after the wait, not GetMessageW, which would go on waiting for a
        // posted message after dispatching a sent one and miss the request meanwhile.
        const DWORD count = close_request != nullptr ? 1 : 0;
        const DWORD result = MsgWaitForMultipleObjectsEx(count, &close_request, INFINITE,
                                                         QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (count == 1 && result == WAIT_OBJECT_0) {
            // A manual-reset event stays set: it is served once.
            close_request = nullptr;
            if (!icon.stopped && icon.handlers.on_close_request != nullptr) {
                icon.handlers.on_close_request(icon);
            }
            continue;
        }
        if (result != WAIT_OBJECT_0 + count) {
            icon.running = false;
            throw base::system_error("MsgWaitForMultipleObjectsEx");
        }
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                icon.running = false;
                return;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void serve_until(std::span<const HANDLE> events) {
    std::vector<HANDLE> waiting(events.begin(), events.end());
    while (!waiting.empty()) {
        const auto count = static_cast<DWORD>(waiting.size());
        const DWORD result = MsgWaitForMultipleObjectsEx(count, waiting.data(), INFINITE,
                                                         QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (result < WAIT_OBJECT_0 + count) {
            waiting.erase(waiting.begin() + (result - WAIT_OBJECT_0));
            continue;
        }
        if (result != WAIT_OBJECT_0 + count) {
            throw base::system_error("MsgWaitForMultipleObjectsEx");
        }
        // Peeking delivers the messages sent from other threads, too (WM_NULL from one
        // that asks whether the window hangs). No WM_QUIT comes any more: stop posted
        // the only one, which ended run.
        MSG message{};
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void stop(Icon& icon) {
    {
        const std::lock_guard lock(icon.notices_mutex);
        icon.stopped = true;
        icon.notices.clear();
    }
    KillTimer(icon.window.get(), ADD_RETRY_TIMER);
    if (icon.shown) {
        NOTIFYICONDATAW data = icon_data(icon, 0);
        Shell_NotifyIconW(NIM_DELETE, &data);
        icon.shown = false;
    }
    icon.running = false;
    PostQuitMessage(0);
}

bool signal_running_copy(std::string_view id) {
    const std::wstring class_name = base::to_utf16(id);
    const UINT message = RegisterWindowMessageW(another_copy_message_name(id).c_str());
    // The other copy may have taken the name a moment ago and not made its window yet.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (const HWND window = FindWindowW(class_name.c_str(), nullptr)) {
            return PostMessageW(window, message, 0, 0) != FALSE;
        }
        Sleep(100);
    }
    return false;
}

} // namespace tray
