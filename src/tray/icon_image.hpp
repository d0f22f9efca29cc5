#pragma once

#include "tray/drawn_image.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <windows.h>

// The icon's image: loaded from an icon file or made from a picture, at the small-icon
// size of a display.
namespace tray {

struct IconDestroyer {
    void operator()(HICON icon) const noexcept { DestroyIcon(icon); }
};
using Image = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroyer>;

// The small-icon size, in pixels, of the display the program started on.
int small_icon_size();

// The two functions of user32.dll that give a window's DPI and a metric at a DPI.
// Windows 10 1607 brought them: the program looks them up at run time, so that its exe
// still loads on 1507 and 1511, where either may be missing (empty here).
struct DpiFunctions {
    UINT(WINAPI* dpi_for_window)(HWND window) = nullptr;
    int(WINAPI* system_metrics_for_dpi)(int index, UINT dpi) = nullptr;
};

// Looks both up in user32.dll, which is loaded in every process that has a window.
DpiFunctions find_dpi_functions();

// find_dpi_functions() as this system answered it, looked up once.
const DpiFunctions& dpi_functions();

// The DPI of the window; without GetDpiForWindow, the screen's (GetDeviceCaps with
// LOGPIXELSX), which is the system DPI.
UINT window_dpi(HWND window, const DpiFunctions& functions = dpi_functions());

// The DPI to make the icon's image at: the window's where GetDpiForWindow is there.
// Without it (1507, 1511) the screen's DPI stays the one of the logon, so the DPI of
// the last WM_DPICHANGED counts; the screen's until one came (changed_dpi 0).
UINT icon_dpi(HWND window, UINT changed_dpi, const DpiFunctions& functions = dpi_functions());

// The small-icon size in pixels at the DPI; without GetSystemMetricsForDpi, the
// system's (GetSystemMetrics), scaled from the screen's DPI to the one asked for.
int small_icon_size(UINT dpi, const DpiFunctions& functions = dpi_functions());

// Loads an icon file at the given size in pixels. Nothing when the file (or
// a directory on its path) does not exist; any other failure throws with the
// system's text.
std::optional<Image> load_image(const std::filesystem::path& path, int size);

// Turns an RGB picture into an opaque icon.
Image image_from_pixels(const RgbImage& picture);

} // namespace tray
