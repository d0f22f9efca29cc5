#include "tray/notify_icon.hpp"

#include "base/win32.hpp"

#include <algorithm>
#include <shellapi.h>

namespace tray {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_NOTICE = WM_APP + 2;
constexpr UINT ICON_ID = 1;
constexpr UINT_PTR ADD_RETRY_TIMER = 1;
constexpr UINT ADD_RETRY_INTERVAL_MS = 2000;
// Two minutes of tries: a logon start can come well before Explorer's taskbar.
constexpr int ADD_ATTEMPTS = 60;

struct BitmapDeleter {
    void operator()(HBITMAP bitmap) const noexcept { DeleteObject(bitmap); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

struct MenuDestroyer {
    void operator()(HMENU menu) const noexcept { DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

std::wstring another_copy_message_name(std::string_view id) {
    return base::to_utf16(id) + L".AnotherCopy";
}

// Copies as much of the text as the field holds, never cutting a surrogate pair.
template <std::size_t N> void copy_truncated(wchar_t (&field)[N], std::wstring_view text) {
    std::size_t length = std::min(text.size(), N - 1);
    if (length < text.size() && length > 0 && IS_HIGH_SURROGATE(text[length - 1])) {
        --length;
    }
    text.copy(field, length);
    field[length] = L'\0';
}

NOTIFYICONDATAW icon_data(const Icon& icon, UINT flags) {
    return NOTIFYICONDATAW{
        .cbSize = sizeof(NOTIFYICONDATAW),
        .hWnd = icon.window.get(),
        .uID = ICON_ID,
        .uFlags = flags,
    };
}

// Adds the icon, or with NIM_MODIFY sets its image, tooltip and callback again.
bool put_icon(const Icon& icon, DWORD operation) {
    NOTIFYICONDATAW data = icon_data(icon, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    data.uCallbackMessage = WM_TRAY_CALLBACK;
    data.hIcon = icon.image.get();
    copy_truncated(data.szTip, base::to_utf16(icon.title));
    if (!Shell_NotifyIconW(operation, &data)) {
        return false;
    }
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
}

void show_balloon(const Icon& icon, const Notice& notice) {
    NOTIFYICONDATAW data = icon_data(icon, NIF_INFO);
    copy_truncated(data.szInfo, notice.message);
    copy_truncated(data.szInfoTitle, notice.title);
    data.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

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
        icon.image = icon.handlers.make_image(GetSystemMetricsForDpi(SM_CXSMICON, dpi));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void on_dpi_changed(Icon& icon, UINT dpi) {
    if (make_image_for_dpi(icon, dpi) && icon.shown) {
        put_icon(icon, NIM_MODIFY);
    }
}

// Explorer sends "TaskbarCreated" also after the display's DPI has changed, and
// nothing says that the window's own WM_DPICHANGED comes first: the icon goes back
// at the window's DPI as it is now.
void on_taskbar_created(Icon& icon) {
    if (icon.stopped) {
        return;
    }
    make_image_for_dpi(icon, GetDpiForWindow(icon.window.get()));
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

void show_menu(Icon& icon, POINT anchor) {
    const UniqueMenu menu(CreatePopupMenu());
    if (!menu) {
        return;
    }
    for (std::size_t index = 0; index < icon.menu.size(); ++index) {
        AppendMenuW(menu.get(), MF_STRING, first_menu_command + index,
                    base::to_utf16(icon.menu[index].label).c_str());
    }
    // The window must be in the foreground for the menu to close when the user
    // clicks elsewhere; the posted WM_NULL makes the next click work as well.
    SetForegroundWindow(icon.window.get());
    const UINT alignment = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(menu.get(), alignment | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, anchor.x, anchor.y,
                     icon.window.get(), nullptr);
    PostMessageW(icon.window.get(), WM_NULL, 0, 0);
}

void on_tray_event(Icon& icon, WPARAM wparam, LPARAM lparam) {
    switch (LOWORD(lparam)) {
    case WM_CONTEXTMENU:
    case NIN_SELECT:
    case NIN_KEYSELECT:
        show_menu(icon,
                  POINT{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))});
        break;
    default:
        break;
    }
}

void on_command(Icon& icon, UINT command) {
    if (command < first_menu_command || command - first_menu_command >= icon.menu.size()) {
        return;
    }
    const MenuItem& item = icon.menu[command - first_menu_command];
    item.action(icon, item);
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

int small_icon_size() {
    return GetSystemMetrics(SM_CXSMICON);
}

std::optional<Image> load_image(const std::filesystem::path& path, int size) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        base::is_not_found(GetLastError())) {
        return std::nullopt;
    }
    SetLastError(ERROR_SUCCESS);
    Image image(static_cast<HICON>(
        LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)));
    if (image) {
        return image;
    }
    const DWORD error = GetLastError();
    if (base::is_not_found(error)) {
        return std::nullopt;
    }
    if (error == ERROR_SUCCESS) {
        throw std::runtime_error(base::path_text(path) + ": The file is not a usable icon.");
    }
    throw base::system_error(base::path_text(path), error);
}

Image image_from_pixels(const RgbImage& picture) {
    const BITMAPV5HEADER header{
        .bV5Size = sizeof(BITMAPV5HEADER),
        .bV5Width = picture.width,
        .bV5Height = -picture.height, // rows top to bottom
        .bV5Planes = 1,
        .bV5BitCount = 32,
        .bV5Compression = BI_RGB,
    };
    void* bits = nullptr;
    const UniqueBitmap colour(CreateDIBSection(
        nullptr, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!colour) {
        throw base::system_error("CreateDIBSection");
    }
    auto* pixel = static_cast<std::uint8_t*>(bits);
    for (const Rgb& rgb : picture.pixels) {
        *pixel++ = rgb.blue;
        *pixel++ = rgb.green;
        *pixel++ = rgb.red;
        *pixel++ = 0xFF; // opaque
    }
    // An all-zero mask: every pixel of the colour bitmap is shown.
    const std::vector<std::uint8_t> mask_bits(
        static_cast<std::size_t>((picture.width + 15) / 16 * 2 * picture.height), 0);
    const UniqueBitmap mask(CreateBitmap(picture.width, picture.height, 1, 1, mask_bits.data()));
    if (!mask) {
        throw base::system_error("CreateBitmap");
    }
    ICONINFO info{.fIcon = TRUE, .hbmMask = mask.get(), .hbmColor = colour.get()};
    Image image(CreateIconIndirect(&info));
    if (!image) {
        throw base::system_error("CreateIconIndirect");
    }
    return image;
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
    MSG message{};
    for (;;) {
        const BOOL result = GetMessageW(&message, nullptr, 0, 0);
        if (result == 0) {
            icon.running = false;
            return;
        }
        if (result == -1) {
            icon.running = false;
            throw base::system_error("GetMessageW");
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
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
