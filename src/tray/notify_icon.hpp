#pragma once

#include "tray/icon_image.hpp"
#include "tray/menu.hpp"
#include "tray/notices.hpp"

#include <memory>
#include <mutex>
#include <shellapi.h>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <windows.h>

// The notification-area icon's hidden window, on the thread that runs it: making it,
// adding the icon (again when the notification area is made anew, and at a new DPI),
// its message loop, the requests to end (Close, taskkill, the session's end), and the
// signal from a second copy. Its menu, notices and image are in rooms of their own.
namespace tray {

struct WindowDestroyer {
    void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
using UniqueWindow = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// How the program is asked to end.
enum class EndRequest {
    close,       // the menu's "Close", or WM_CLOSE (taskkill): the program may stay
    closing_app, // WM_ENDSESSION with ENDSESSION_CLOSEAPP: Restart Manager, for an installer
    logoff,      // WM_ENDSESSION with ENDSESSION_LOGOFF: the user's session ends
    shutdown,    // WM_ENDSESSION otherwise: the machine shuts down or restarts
};

// What the icon's window does beyond its menu. Each may be left empty.
struct Handlers {
    // The program is asked to end. For a close it may keep running; at the session's end
    // (any other request) it must stop the icon before it returns, since Windows may end
    // the process as soon as WM_ENDSESSION is answered. Empty: the icon just stops.
    void (*on_end)(Icon& icon, EndRequest request) = nullptr;
    // Another copy of the program was started and asks this one to show itself.
    void (*on_another_copy)(Icon& icon) = nullptr;
    // The image again at a small-icon size in pixels: after a DPI change, and when the
    // notification area is made again ("TaskbarCreated"), at the window's DPI.
    Image (*make_image)(int size) = nullptr;
    // The icon's close_request was set. Empty: the request is ignored.
    void (*on_close_request)(Icon& icon) = nullptr;
};

struct Icon {
    Image image;
    std::string title;
    Menu menu;
    Handlers handlers;
    // Created with the icon and not changed afterwards, so other threads may post to it.
    UniqueWindow window;
    UINT taskbar_created_message = 0;
    UINT another_copy_message = 0;
    // An event that another process sets to ask the program to end, or null. run
    // serves it along with the window's messages, once.
    HANDLE close_request = nullptr;
    // The system's DPI functions, as found at the start.
    DpiFunctions dpi_functions = tray::dpi_functions();
    // Touched on the window's thread only.
    bool shown = false;
    UINT changed_dpi = 0; // of the last WM_DPICHANGED; 0 before any
    bool running = false;
    int add_attempts_left = 0;
    // Notices from other threads wait here until the icon is shown; after stop none
    // are taken any more.
    std::mutex notices_mutex;
    std::vector<Notice> notices;
    bool stopped = false;
};

// Makes the icon's hidden window, whose class is named after the identifier.
// Throws on failure. The icon is shown by run.
std::unique_ptr<Icon> create_icon(std::string_view id, Image image, std::string title, Menu menu,
                                  Handlers handlers = {});

// Shows the icon and serves its window until stop is called or the window is
// destroyed. Throws when the message loop fails. When the notification area is not
// there yet, adding the icon is tried again every two seconds for two minutes, and
// whenever the notification area announces itself, with the image made again at the
// window's DPI. Once the icon's close_request is set, its handler runs on this thread.
void run(Icon& icon);

// After run has returned, serves this thread's windows until every one of the events
// is set, so that the icon's window goes on answering while the program ends: the icon
// is stopped then, and a request to end or to show itself does nothing. Throws when
// the wait fails.
void serve_until(std::span<const HANDLE> events);

// Asks the copy of the program whose icon has this identifier, in this session, to
// run its on_another_copy handler. Waits a few seconds for that copy's window to
// appear; false when there is none.
bool signal_running_copy(std::string_view id);

// Removes the icon and makes run return. Called on the thread that runs the icon.
void stop(Icon& icon);

// For the tray's own rooms: the icon's entry in the notification area, and the message
// that tells the window a notice waits.
NOTIFYICONDATAW icon_data(const Icon& icon, UINT flags);
inline constexpr UINT WM_TRAY_NOTICE = WM_APP + 2;

} // namespace tray
