#pragma once

#include "tray/notify_icon.hpp"

#include <future>
#include <string_view>

namespace tray {

inline constexpr std::string_view DISPLAY_NAME = "Halvane Quindle";
// Said when a second copy is started: at the first copy's cat, or by the second copy
// itself where it cannot reach the first.
inline constexpr std::string_view ALREADY_RUNNING = "Halvane Quindle is already running.";

// The program's icon. Set once, before the workers start, and only read afterwards.
extern Icon* tray_icon;

// cat.ico from the resource directory at the given size in pixels; when it does not
// exist, the drawn substitute. Any other failure to read it throws.
Image create_image(int size = small_icon_size());

// The one-item menu: "Close".
Menu construct_menu();

// "Close": takes the block out of the hosts file, starts the cache flush without
// waiting for it, then stops the icon (close_outcome). A flush that cannot start is
// logged, and the icon stops all the same. When the block cannot be taken out, shows
// "Error writing hosts: <error>" and keeps the icon, so that Close can be chosen again
// once the cause is gone.
void on_quit(Icon& icon, const MenuItem& item);

// The program is asked to end: a close (WM_CLOSE, as from taskkill) is "Close"; at the
// session's end the block is taken out within Windows' few seconds and the icon stops
// whatever the outcome; a flush that cannot start is logged there too. Done before it
// returns. Does nothing once the icon has stopped.
void on_end(Icon& icon, EndRequest request);

// Logged when the installer asks the program to close, before it does what Close does.
inline constexpr std::string_view CLOSED_BY_INSTALLER = "The installer asked the program to close.";

// The installer set the close event (app::CLOSE_EVENT): logs CLOSED_BY_INSTALLER and
// does what Close does.
void on_close_request(Icon& icon);

// A second copy was started: shows ALREADY_RUNNING.
void on_another_copy(Icon& icon);

// The icon's handlers beyond its menu: the three above, and create_image for a new DPI.
Handlers handlers();

// The notice worker: after two seconds, once the update has come to an end, says
// "Ad blocking active." when the block was installed. Once the event `icon_stopped` is
// set it says nothing and returns at once: the program is closing, and a notice would
// keep it running for no one.
void notify_start(std::shared_future<bool> block_installed, HANDLE icon_stopped);

// Posts a notice with the program's title through tray_icon, when it is set.
void notify(std::string_view message) noexcept;

} // namespace tray
