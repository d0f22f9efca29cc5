#include "tray/icon_image.hpp"

#include "base/win32.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tray {
namespace {

struct BitmapDeleter {
    void operator()(HBITMAP bitmap) const noexcept { DeleteObject(bitmap); }
};
using UniqueBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

struct ScreenDcReleaser {
    void operator()(HDC dc) const noexcept { ReleaseDC(nullptr, dc); }
};
using ScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDcReleaser>;

// The DPI that GDI gives the screen: the system DPI. Windows' standard 96 when there is
// no screen to ask.
int screen_dpi() {
    const ScreenDc screen(GetDC(nullptr));
    const int dpi = screen ? GetDeviceCaps(screen.get(), LOGPIXELSX) : 0;
    return dpi > 0 ? dpi : USER_DEFAULT_SCREEN_DPI;
}

} // namespace

int small_icon_size() {
    return GetSystemMetrics(SM_CXSMICON);
}

DpiFunctions find_dpi_functions() {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return DpiFunctions{
        .dpi_for_window = base::find_function<UINT WINAPI(HWND)>(user32, "GetDpiForWindow"),
        .system_metrics_for_dpi =
            base::find_function<int WINAPI(int, UINT)>(user32, "GetSystemMetricsForDpi"),
    };
}

const DpiFunctions& dpi_functions() {
    static const DpiFunctions functions = find_dpi_functions();
    return functions;
}

UINT window_dpi(HWND window, const DpiFunctions& functions) {
    if (functions.dpi_for_window != nullptr) {
        return functions.dpi_for_window(window);
    }
    return static_cast<UINT>(screen_dpi());
}

UINT icon_dpi(HWND window, UINT changed_dpi, const DpiFunctions& functions) {
    if (functions.dpi_for_window == nullptr && changed_dpi != 0) {
        return changed_dpi;
    }
    return window_dpi(window, functions);
}

int small_icon_size(UINT dpi, const DpiFunctions& functions) {
    if (functions.system_metrics_for_dpi != nullptr) {
        return functions.system_metrics_for_dpi(SM_CXSMICON, dpi);
    }
    return MulDiv(GetSystemMetrics(SM_CXSMICON), static_cast<int>(dpi), screen_dpi());
}

std::optional<Image> load_image(const std::filesystem::path& path, int size) {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        base::is_not_found(GetLastError())) {
        return std::nullopt;
    }
    SetLastError(ERROR_SUCCESS);
    Image image(static_cast<HICON>(
        LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)));
    if (image) {
        return image;
    }
    const DWORD error = GetLastError();
    if (base::is_not_found(error)) {
        return std::nullopt;
    }
    if (error == ERROR_SUCCESS) {
        throw std::runtime_error(base::path_text(path) + ": The file is not a usable icon.");
    }
    throw base::system_error(base::path_text(path), error);
}

Image image_from_pixels(const RgbImage& picture) {
    const BITMAPV5HEADER header{
        .bV5Size = sizeof(BITMAPV5HEADER),
        .bV5Width = picture.width,
        .bV5Height = -picture.height, // rows top to bottom
        .bV5Planes = 1,
        .bV5BitCount = 32,
        .bV5Compression = BI_RGB,
    };
    void* bits = nullptr;
    const UniqueBitmap colour(CreateDIBSection(
        nullptr, reinterpret_cast<const BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!colour) {
        throw base::system_error("CreateDIBSection");
    }
    auto* pixel = static_cast<std::uint8_t*>(bits);
    for (const Rgb& rgb : picture.pixels) {
        *pixel++ = rgb.blue;
        *pixel++ = rgb.green;
        *pixel++ = rgb.red;
        *pixel++ = 0xFF; // opaque
    }
    // An all-zero mask: every pixel of the colour bitmap is shown.
    const std::vector<std::uint8_t> mask_bits(
        static_cast<std::size_t>((picture.width + 15) / 16 * 2 * picture.height), 0);
    const UniqueBitmap mask(CreateBitmap(picture.width, picture.height, 1, 1, mask_bits.data()));
    if (!mask) {
        throw base::system_error("CreateBitmap");
    }
    ICONINFO info{.fIcon = TRUE, .hbmMask = mask.get(), .hbmColor = colour.get()};
    Image image(CreateIconIndirect(&info));
    if (!image) {
        throw base::system_error("CreateIconIndirect");
    }
    return image;
}

} // namespace tray
