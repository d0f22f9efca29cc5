#include "tray/menu.hpp"

#include "base/win32.hpp"
#include "tray/notify_icon.hpp"

#include <memory>
#include <shellapi.h>
#include <type_traits>

namespace tray {
namespace {

struct MenuDestroyer {
    void operator()(HMENU menu) const noexcept { DestroyMenu(menu); }
};
using UniqueMenu = std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer>;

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

} // namespace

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

} // namespace tray
