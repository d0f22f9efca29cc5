#pragma once

#include "tray/drawn_image.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <windows.h>

// A notification-area icon with a context menu and balloon notices, owned by a
// hidden window on the thread that runs it.
namespace tray {

struct IconDestroyer {
    void operator()(HICON icon) const noexcept { DestroyIcon(icon); }
};
using Image = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;

struct Icon;
struct MenuItem;
using MenuAction = void (*)(Icon& icon, const MenuItem& item);

struct MenuItem {
    std::string label;
    MenuAction action;
};
using Menu = std::vector<MenuItem>;

// The command identifier that the window receives in WM_COMMAND for menu[index].
inline constexpr UINT first_menu_command = 1;

struct Notice {
    std::wstring message;
    std::wstring title;
};

struct WindowDestroyer {
    void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

struct Icon {
    Image image;
    std::string title;
    Menu menu;
    // Created with the icon and not changed afterwards, so other threads may post to it.
    UniqueWindow window;
    UINT taskbar_created_message = 0;
    // Touched on the window's thread only.
    bool shown = false;
    // Notices from other threads wait here until the icon is shown; after stop none
    // are taken any more.
    std::mutex notices_mutex;
    std::vector<Notice> notices;
    bool stopped = false;
};

// Loads an icon file at the small-icon size of the display. Nothing when the file (or
// a directory on its path) does not exist; any other failure throws with the
// system's text.
std::optional<Image> load_image(const std::filesystem::path& path);

// Turns an RGB picture into an opaque icon.
Image image_from_pixels(const RgbImage& picture);

// Makes the icon's hidden window, whose class is named after the identifier.
// Throws on failure. The icon is shown by run.
std::unique_ptr<Icon> create_icon(std::string_view id, Image image, std::string title, Menu menu);

// Shows the icon and serves its window until stop is called. Throws when the
// message loop fails. When the notification area is not there yet, the icon is
// added as soon as it announces itself.
void run(Icon& icon);

// Removes the icon and makes run return. Called on the thread that runs the icon.
void stop(Icon& icon);

// Hands a notice to the icon's thread; safe from any thread and never fails.
// A notice that arrives before the icon is shown waits for it; one that arrives
// after stop is dropped.
void post_notice(Icon& icon, std::string_view message, std::string_view title) noexcept;

} // namespace tray
