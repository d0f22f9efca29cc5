#include "tray/drawn_image.hpp"

namespace tray {

RgbImage make_image(int width, int height, Rgb fill) {
    return RgbImage{width, height,
                    std::vector<Rgb>(static_cast<std::size_t>(width * height), fill)};
}

void draw_filled_ellipse(RgbImage& image, Box box, Rgb colour) {
    const double centre_x = (box.left + box.right) / 2.0;
    const double centre_y = (box.top + box.bottom) / 2.0;
    const double radius_x = (box.right - box.left) / 2.0;
    const double radius_y = (box.bottom - box.top) / 2.0;
    if (radius_x <= 0 || radius_y <= 0) {
        return;
    }
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const double dx = (x + 0.5 - centre_x) / radius_x;
            const double dy = (y + 0.5 - centre_y) / radius_y;
            if (dx * dx + dy * dy <= 1.0) {
                image.pixels[static_cast<std::size_t>(y * image.width + x)] = colour;
            }
        }
    }
}

RgbImage draw_substitute_image() {
    RgbImage image = make_image(64, 64, Rgb{0, 0, 0});
    draw_filled_ellipse(image, Box{10, 10, 54, 54}, Rgb{0x1D, 0xB9, 0x54});
    return image;
}

} // namespace tray
