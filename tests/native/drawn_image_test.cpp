#include "tray/drawn_image.hpp"

#include <gtest/gtest.h>

namespace {

constexpr tray::Rgb BLACK{0, 0, 0};
constexpr tray::Rgb GREEN{0x1D, 0xB9, 0x54};

// What any round disc centred in the square shows, whatever way it is drawn: green and
// black only, the same when mirrored left to right, top to bottom or across the
// diagonal, one unbroken green run on every row it touches, and about the area of a
// circle of radius 22.
TEST(SubstituteImage, IsABlack64SquareWithOneRoundGreenDiscInTheMiddle) {
    const tray::RgbImage image = tray::draw_substitute_image();
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 64);
    ASSERT_EQ(image.pixels.size(), 64u * 64u);
    int green = 0;
    for (int y = 0; y < 64; ++y) {
        int runs = 0;
        for (int x = 0; x < 64; ++x) {
            const tray::Rgb pixel = image.at(x, y);
            ASSERT_TRUE(pixel == GREEN || pixel == BLACK) << "at (" << x << ", " << y << ")";
            ASSERT_EQ(pixel, image.at(63 - x, y))
                << "not mirrored left to right at " << x << ", " << y;
            ASSERT_EQ(pixel, image.at(x, 63 - y))
                << "not mirrored top to bottom at " << x << ", " << y;
            ASSERT_EQ(pixel, image.at(y, x))
                << "not mirrored across the diagonal at " << x << ", " << y;
            green += pixel == GREEN ? 1 : 0;
            runs += pixel == GREEN && (x == 0 || image.at(x - 1, y) != GREEN) ? 1 : 0;
        }
        EXPECT_LE(runs, 1) << "row " << y << " has gaps in the disc";
    }
    const double circle = 3.14159265 * 22 * 22; // about 1521 pixels
    EXPECT_NEAR(green, circle, circle * 0.03) << "green pixels";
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
