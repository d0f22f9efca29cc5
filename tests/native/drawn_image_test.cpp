#include "tray/drawn_image.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace {

constexpr tray::Rgb BLACK{0, 0, 0};
constexpr tray::Rgb GREEN{0x1D, 0xB9, 0x54};

TEST(SubstituteImage, IsABlack64SquareWithAGreenDiscInTheBox) {
    const tray::RgbImage image = tray::draw_substitute_image();
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.pixels.size(), 64u * 64u);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Pixel centres within the circle of radius 22 around (32, 32) are green.
            const double dx = x + 0.5 - 32;
            const double dy = y + 0.5 - 32;
            const bool inside = std::sqrt(dx * dx + dy * dy) <= 22.0;
            ASSERT_EQ(image.at(x, y), inside ? GREEN : BLACK) << "at (" << x << ", " << y << ")";
        }
    }
}

TEST(SubstituteImage, DiscTouchesTheBoxEdgesAndStaysInside) {
    const tray::RgbImage image = tray::draw_substitute_image();
    struct Case {
        int x;
        int y;
        tray::Rgb expected;
    };
    const Case cases[] = {
        {32, 32, GREEN}, {10, 32, GREEN}, {53, 32, GREEN}, {32, 10, GREEN}, {32, 53, GREEN},
        {9, 32, BLACK},  {54, 32, BLACK}, {32, 9, BLACK},  {32, 54, BLACK}, {10, 10, BLACK},
        {53, 53, BLACK}, {0, 0, BLACK},   {63, 63, BLACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(image.at(c.x, c.y), c.expected);
    }
}

TEST(DrawFilledEllipse, FillsAnEllipseOfAnyShapeAndIgnoresAnEmptyBox) {
    tray::RgbImage image = tray::make_image(8, 4, BLACK);
    tray::draw_filled_ellipse(image, tray::Box{0, 0, 8, 4}, GREEN);
    EXPECT_EQ(image.at(0, 2), GREEN);
    EXPECT_EQ(image.at(7, 1), GREEN);
    EXPECT_EQ(image.at(0, 0), BLACK);
    EXPECT_EQ(image.at(7, 3), BLACK);

    tray::RgbImage untouched = tray::make_image(4, 4, BLACK);
    tray::draw_filled_ellipse(untouched, tray::Box{2, 2, 2, 3}, GREEN);
    EXPECT_EQ(untouched.pixels, tray::make_image(4, 4, BLACK).pixels);
}

} // namespace
