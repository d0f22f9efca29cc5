#pragma once

#include <string>
#include <vector>
#include <windows.h>

// The icon's context menu: its items, the menu that a click on the icon opens at the
// icon, and the item that a chosen command runs.
namespace tray {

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

// The icon's callback message (wparam and lparam as NOTIFYICON_VERSION_4 gives them):
// a right click, a click or the keyboard's choice opens the menu at the icon.
void on_tray_event(Icon& icon, WPARAM wparam, LPARAM lparam);

// A command from the menu: runs its item's action; any other command is ignored.
void on_command(Icon& icon, UINT command);

} // namespace tray
