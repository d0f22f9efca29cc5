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

// Loads an icon file at the given size in pixels. Nothing when the file (or
// a directory on its path) does not exist; any other failure throws with the
// system's text.
std::optional<Image> load_image(const std::filesystem::path& path, int size);

// Turns an RGB picture into an opaque icon.
Image image_from_pixels(const RgbImage& picture);

} // namespace tray
