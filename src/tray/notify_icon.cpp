#include "tray/notify_icon.hpp"

#include "base/win32.hpp"

#include <algorithm>
#include <shellapi.h>

namespace tray {
namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;
constexpr UINT WM_TRAY_NOTICE = WM_APP + 2;
constexpr UINT ICON_ID = 1;

struct BitmapDeleter {
    void operator()(HBITMAP bitmap) const noexcept { DeleteObject(bitmap); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

struct MenuDestroyer {
    void operator()(HMENU menu) const noexcept { DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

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
        show_waiting_notices(icon);
    }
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
        if (!icon->stopped) {
            show_icon(*icon);
        }
        return 0;
    }
    switch (message) {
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

std::optional<Image> load_image(const std::filesystem::path& path) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        base::is_not_found(GetLastError())) {
        return std::nullopt;
    }
    const int size = GetSystemMetrics(SM_CXSMICON);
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

std::unique_ptr<Icon> create_icon(std::string_view id, Image image, std::string title, Menu menu) {
    auto icon = std::make_unique<Icon>();
    icon->image = std::move(image);
    icon->title = std::move(title);
    icon->menu = std::move(menu);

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
    // A hidden top-level window rather than a message-only one: only top-level
    // windows hear the "TaskbarCreated" broadcast.
    icon->window.reset(CreateWindowExW(0, class_name.c_str(), base::to_utf16(icon->title).c_str(),
                                       WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                                       icon.get()));
    if (!icon->window) {
        throw base::system_error("CreateWindowExW");
    }
    // The program runs elevated; let the unelevated Explorer's broadcast through.
    ChangeWindowMessageFilterEx(icon->window.get(), icon->taskbar_created_message, MSGFLT_ALLOW,
                                nullptr);
    return icon;
}

void run(Icon& icon) {
    show_icon(icon);
    MSG message{};
    for (;;) {
        const BOOL result = GetMessageW(&message, nullptr, 0, 0);
        if (result == 0) {
            return;
        }
        if (result == -1) {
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
    if (icon.shown) {
        NOTIFYICONDATAW data = icon_data(icon, 0);
        Shell_NotifyIconW(NIM_DELETE, &data);
        icon.shown = false;
    }
    PostQuitMessage(0);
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
