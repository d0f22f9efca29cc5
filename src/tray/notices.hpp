#pragma once

#include <string>
#include <string_view>

// The icon's balloon notices: handed over from any thread, kept until the icon is
// shown, then shown one after another by the icon's thread; none are taken after stop.
namespace tray {

struct Icon;

struct Notice {
    std::wstring message;
    std::wstring title;
};

// Hands a notice to the icon's thread; safe from any thread and never fails.
// A notice that arrives before the icon is shown waits for it; one that arrives
// after stop is dropped.
void post_notice(Icon& icon, std::string_view message, std::string_view title) noexcept;

// Shows every notice that waits, as balloons at the icon. On the icon's thread, once
// the icon is shown.
void show_waiting_notices(Icon& icon);

} // namespace tray
