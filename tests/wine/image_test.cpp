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

std::uint16_t le16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      static_cast<unsigned char>(bytes.at(at + 1)) << 8);
}

std::uint32_t le32(std::string_view bytes, std::size_t at) {
    return le16(bytes, at) | static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16;
}

// The colours of the icon file's frame of the given size, read from the file itself:
// an uncompressed 32-bit frame (a BITMAPINFOHEADER of twice the height, its rows bottom
// to top in blue, green, red, alpha), as cat.ico holds for every size but 256.
std::optional<std::vector<tray::Rgb>> frame_in_file(std::string_view icon, int size) {
    const std::uint16_t count = le16(icon, 4);
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16u * i;
        const int width = static_cast<unsigned char>(icon.at(entry));
        if (width != size) {
            continue;
        }
        const std::size_t header = le32(icon, entry + 12);
        EXPECT_EQ(le32(icon, header), 40u) << "not a BITMAPINFOHEADER";
        EXPECT_EQ(static_cast<int>(le32(icon, header + 8)), 2 * size);
        EXPECT_EQ(le16(icon, header + 14), 32) << "not 32 bits a pixel";
        EXPECT_EQ(le32(icon, header + 16), static_cast<std::uint32_t>(BI_RGB));
        const std::size_t bits = header + 40;
        std::vector<tray::Rgb> pixels;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const std::size_t at =
                    bits + 4u * static_cast<std::size_t>((size - 1 - y) * size + x);
                pixels.push_back(tray::Rgb{static_cast<unsigned char>(icon.at(at + 2)),
                                           static_cast<unsigned char>(icon.at(at + 1)),
                                           static_cast<unsigned char>(icon.at(at))});
            }
        }
        return pixels;
    }
    return std::nullopt;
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
// and 200 %): the icon comes at the size asked for, not scaled from another frame,
// so its pixels are those of the file's frame of that size.
TEST_F(ImageFile, LoadsTheProgramIconAtTheSizeAskedFor) {
    const fs::path path = source_path("resources/cat.ico");
    const std::string file = read_file(path).value_or("");
    ASSERT_GT(file.size(), 6u) << utf8(path.native());

    for (const int size : {tray::small_icon_size(), 24, 32}) {
        SCOPED_TRACE(::testing::Message() << size << " pixels");
        const std::optional<std::vector<tray::Rgb>> frame = frame_in_file(file, size);
        ASSERT_TRUE(frame) << "cat.ico has no frame of this size";
        const std::optional<tray::Image> image = tray::load_image(path, size);

        ASSERT_TRUE(image.has_value());
        ASSERT_TRUE(*image);
        const IconPixels pixels = read_icon(image->get());
        ASSERT_EQ(pixels.width, size);
        ASSERT_EQ(pixels.height, size);
        int differing = 0;
        for (std::size_t i = 0; i < frame->size(); ++i) {
            differing += pixels.colour[i] == (*frame)[i] ? 0 : 1;
        }
        EXPECT_EQ(differing, 0) << "pixels that differ from the file's frame";
    }
}

// The prefix runs at Windows' standard 96 DPI, where the small icon is 16 pixels.
TEST(SmallIconSize, IsSixteenPixelsAtNinetySixDpi) {
    ASSERT_EQ(GetDpiForSystem(), 96u);
    EXPECT_EQ(tray::small_icon_size(), 16);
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
