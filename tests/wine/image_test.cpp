#include "tray/drawn_image.hpp"
#include "tray/notify_icon.hpp"

#include "test_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace test_files;

// A Linux path of the source tree as Windows sees it (Wine maps it to a drive).
fs::path source_path(const char* relative) {
    const std::string unix_path = std::string(HQ_SOURCE_DIR) + "/" + relative;
    using DosName = WCHAR* CDECL(const char*);
    const auto to_dos = reinterpret_cast<DosName*>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (to_dos == nullptr) {
        return fs::path(unix_path);
    }
    WCHAR* dos = to_dos(unix_path.c_str());
    EXPECT_NE(dos, nullptr) << unix_path;
    fs::path path = dos != nullptr ? fs::path(dos) : fs::path(unix_path);
    HeapFree(GetProcessHeap(), 0, dos);
    return path;
}

struct BitmapOwner {
    HBITMAP bitmap;
    ~BitmapOwner() { DeleteObject(bitmap); }
};

// The icon's pixels and mask as 32-bit colours, rows top to bottom.
struct IconPixels {
    int width = 0;
    int height = 0;
    std::vector<tray::Rgb> colour;
    std::vector<tray::Rgb> mask;
    tray::Rgb at(int x, int y) const { return colour[static_cast<std::size_t>(y * width + x)]; }
};

std::vector<tray::Rgb> bitmap_pixels(HBITMAP bitmap, int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{
        .biSize = sizeof(BITMAPINFOHEADER),
        .biWidth = width,
        .biHeight = -height,
        .biPlanes = 1,
        .biBitCount = 32,
        .biCompression = BI_RGB,
    };
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(width * height * 4));
    const HDC dc = CreateCompatibleDC(nullptr);
    const int rows =
        GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), bits.data(), &info, DIB_RGB_COLORS);
    DeleteDC(dc);
    EXPECT_EQ(rows, height);
    std::vector<tray::Rgb> pixels;
    for (std::size_t i = 0; i < bits.size(); i += 4) {
        pixels.push_back(tray::Rgb{bits[i + 2], bits[i + 1], bits[i]});
    }
    return pixels;
}

IconPixels read_icon(HICON icon) {
    ICONINFO info{};
    EXPECT_TRUE(GetIconInfo(icon, &info));
    const BitmapOwner colour{info.hbmColor};
    const BitmapOwner mask{info.hbmMask};
    EXPECT_TRUE(info.fIcon);
    IconPixels pixels;
    BITMAP header{};
    if (info.hbmColor == nullptr || !GetObjectW(info.hbmColor, sizeof header, &header)) {
        ADD_FAILURE() << "the icon has no colour bitmap";
        return pixels;
    }
    pixels.width = header.bmWidth;
    pixels.height = header.bmHeight;
    pixels.colour = bitmap_pixels(info.hbmColor, pixels.width, pixels.height);
    pixels.mask = bitmap_pixels(info.hbmMask, pixels.width, pixels.height);
    return pixels;
}

std::string describe(tray::Rgb rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", rgb.red, rgb.green, rgb.blue);
    return text;
}

class ImageFile : public ::testing::Test {
  protected:
    const TemporaryDirectory directory;
};

TEST_F(ImageFile, IsNothingWhenTheFileIsNotThere) {
    const fs::path cases[] = {
        directory.path() / L"cat.ico",
        directory.path() / L"missing" / L"cat.ico",
    };
    for (const fs::path& path : cases) {
        SCOPED_TRACE(utf8(path.native()));
        EXPECT_FALSE(tray::load_image(path, tray::small_icon_size()).has_value());
    }
}

TEST_F(ImageFile, ThrowsNamingThePathWhenTheFileIsNoIcon) {
    const std::string icon = read_file(source_path("resources/cat.ico")).value_or("");
    ASSERT_GT(icon.size(), 64u);
    struct Case {
        const char* name;
        const wchar_t* file_name;
        std::optional<std::string> bytes; // a directory when none
    };
    const Case cases[] = {
        {"a text file", L"cat.ico", "0.0.0.0 ads.example\r\n"},
        {"an empty file", L"empty.ico", ""},
        {"the head of an icon file only", L"cut.ico", icon.substr(0, 30)},
        {"a name that is not ASCII", L"n\u00E9ant \u732B.ico", "not an icon"},
        {"a directory named like the file", L"folder.ico", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = directory.path() / c.file_name;
        if (c.bytes) {
            write_file(path, *c.bytes);
        } else {
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        }
        try {
            const std::optional<tray::Image> image =
                tray::load_image(path, tray::small_icon_size());
            ADD_FAILURE() << "no exception; " << (image ? "an icon" : "nothing") << " came back";
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(utf8(path.native())), std::string::npos) << text;
        }
    }
}

// The small-icon size of the display, and the sizes a DPI change asks for (150 %
// and 200 %): the icon comes at the size asked for, not scaled from another.
TEST_F(ImageFile, LoadsTheProgramIconAtTheSizeAskedFor) {
    const fs::path path = source_path("resources/cat.ico");
    ASSERT_TRUE(present(path)) << utf8(path.native());

    for (const int size : {tray::small_icon_size(), 24, 32}) {
        SCOPED_TRACE(::testing::Message() << size << " pixels");
        const std::optional<tray::Image> image = tray::load_image(path, size);

        ASSERT_TRUE(image.has_value());
        ASSERT_TRUE(*image);
        const IconPixels pixels = read_icon(image->get());
        EXPECT_EQ(pixels.width, size);
        EXPECT_EQ(pixels.height, size);
    }
    EXPECT_EQ(tray::small_icon_size(), GetSystemMetrics(SM_CXSMICON));
}

TEST(ImageFromPixels, KeepsEveryPixelInPlaceAndOpaque) {
    // Not symmetric in any way, so that swapped channels, rows or columns show.
    tray::RgbImage picture = tray::make_image(3, 2, tray::Rgb{0, 0, 0});
    const tray::Rgb colours[] = {{0xFF, 0, 0},       {0, 0xFF, 0},       {0, 0, 0xFF},
                                 {0x12, 0x34, 0x56}, {0xFF, 0xFF, 0xFF}, {0x01, 0x02, 0x03}};
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) {
        picture.pixels[i] = colours[i];
    }

    const tray::Image image = tray::image_from_pixels(picture);

    ASSERT_TRUE(image);
    const IconPixels pixels = read_icon(image.get());
    ASSERT_EQ(pixels.width, 3);
    ASSERT_EQ(pixels.height, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
            EXPECT_EQ(describe(pixels.at(x, y)), describe(picture.at(x, y)));
            EXPECT_EQ(describe(pixels.mask[static_cast<std::size_t>(y * 3 + x)]), "#000000")
                << "the mask hides it";
        }
    }
}

TEST(ImageFromPixels, ShowsTheSubstituteDiscOnBlack) {
    const tray::RgbImage picture = tray::draw_substitute_image();

    const tray::Image image = tray::image_from_pixels(picture);

    ASSERT_TRUE(image);
    const IconPixels pixels = read_icon(image.get());
    ASSERT_EQ(pixels.width, 64);
    ASSERT_EQ(pixels.height, 64);
    EXPECT_EQ(describe(pixels.at(32, 32)), "#1DB954") << "the disc's centre";
    EXPECT_EQ(describe(pixels.at(0, 0)), "#000000") << "a corner";
    EXPECT_EQ(describe(pixels.at(63, 63)), "#000000") << "the opposite corner";
    const int edges[][2] = {{10, 32}, {53, 32}, {9, 32}, {54, 32}, {32, 10}, {32, 53}};
    for (const auto& [x, y] : edges) {
        SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
        EXPECT_EQ(describe(pixels.at(x, y)), describe(picture.at(x, y)));
    }
    int differing = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            differing += pixels.at(x, y) == picture.at(x, y) ? 0 : 1;
        }
    }
    EXPECT_EQ(differing, 0) << "pixels that differ from the drawn picture";
}

} // namespace
