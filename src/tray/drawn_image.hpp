#pragma once

#include <cstdint>
#include <vector>

namespace tray {

struct Rgb {
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    bool operator==(const Rgb&) const = default;
};

// An RGB picture, rows top to bottom, pixels left to right.
struct RgbImage {
    int width;
    int height;
    std::vector<Rgb> pixels;
    Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Edges of a bounding box in pixels from the top-left corner; right and bottom are
// exclusive, so the box (10, 10, 54, 54) is 44 pixels wide and high.
struct Box {
    int left;
    int top;
    int right;
    int bottom;
};

RgbImage make_image(int width, int height, Rgb fill);

// Fills every pixel whose centre lies inside the ellipse that touches the box's edges.
void draw_filled_ellipse(RgbImage& image, Box box, Rgb colour);

// The icon drawn when cat.ico is missing: a black 64 x 64 square with a green disc.
RgbImage draw_substitute_image();

} // namespace tray
