#include "tray/icon_image.hpp"
#include "tray/notify_icon.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <vector>

namespace {

struct WindowDestroyer {
    void operator()(HWND window) const noexcept { DestroyWindow(window); }
};
using Window = std::unique_ptr<std::remove_pointer_t<HWND>, WindowDestroyer>;

// A hidden top-level window of a system class, as the icon's is.
Window hidden_window() {
    return Window(CreateWindowExW(0, L"STATIC", L"dpi test", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr));
}

// What GDI gives the screen, read here without the code under test.
int screen_dpi() {
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return dpi;
}

// As on Windows 10 1507 and 1511, whose user32.dll has neither function.
constexpr tray::DpiFunctions NONE{};

// The sizes a change of the display's scale asks for: 100 %, 150 % and 200 %.
constexpr UINT DPIS[] = {96, 144, 192};

// Wine's user32 has both, as Windows 10 1607 and later do: the lookup finds them.
TEST(DpiFunctions, AreFoundInUser32WhereTheSystemHasThem) {
    const tray::DpiFunctions found = tray::find_dpi_functions();
    EXPECT_NE(found.dpi_for_window, nullptr) << "GetDpiForWindow";
    EXPECT_NE(found.system_metrics_for_dpi, nullptr) << "GetSystemMetricsForDpi";
}

TEST(WindowDpi, IsTheScreensWithoutGetDpiForWindow) {
    const Window window = hidden_window();
    ASSERT_TRUE(window);
    ASSERT_GT(screen_dpi(), 0);

    EXPECT_EQ(tray::window_dpi(window.get(), NONE), static_cast<UINT>(screen_dpi()));
    // The prefix's only display is at the system DPI, so both ways agree here.
    EXPECT_EQ(tray::window_dpi(window.get(), tray::find_dpi_functions()),
              tray::window_dpi(window.get(), NONE));
}

TEST(WindowDpi, IsWhatGetDpiForWindowSaysWhereItIsThere) {
    const Window window = hidden_window();
    ASSERT_TRUE(window);
    const tray::DpiFunctions says_120{.dpi_for_window = [](HWND) -> UINT {
        return 120;
    }};

    EXPECT_EQ(tray::window_dpi(window.get(), says_120), 120u);
}

// Without GetSystemMetricsForDpi the size comes from GetSystemMetrics, scaled from the
// screen's DPI: the same sizes that the real function gives.
TEST(SmallIconSizeAtDpi, IsTheSameWithoutGetSystemMetricsForDpi) {
    const tray::DpiFunctions found = tray::find_dpi_functions();
    ASSERT_NE(found.system_metrics_for_dpi, nullptr);
    ASSERT_EQ(screen_dpi(), 96) << "the prefix runs at Windows' standard DPI";

    for (const UINT dpi : DPIS) {
        SCOPED_TRACE(::testing::Message() << dpi << " DPI");
        EXPECT_EQ(tray::small_icon_size(dpi, NONE), found.system_metrics_for_dpi(SM_CXSMICON, dpi));
        EXPECT_EQ(tray::small_icon_size(dpi, NONE), GetSystemMetrics(SM_CXSMICON) * dpi / 96);
    }
    EXPECT_EQ(tray::small_icon_size(96, NONE), tray::small_icon_size());
}

TEST(SmallIconSizeAtDpi, IsWhatGetSystemMetricsForDpiSaysWhereItIsThere) {
    const tray::DpiFunctions says_dpi_plus_index{.system_metrics_for_dpi = [](int index, UINT dpi) {
        return static_cast<int>(dpi) + index;
    }};

    EXPECT_EQ(tray::small_icon_size(144, says_dpi_plus_index), 144 + SM_CXSMICON);
}

// The sizes the icon's window asked its image for, in order.
std::vector<int> sizes_made;

tray::Image make_image_recording(int size) {
    sizes_made.push_back(size);
    return tray::image_from_pixels(
        tray::make_image(size, size, {.red = 0, .green = 128, .blue = 0}));
}

// Where GetDpiForWindow is missing, the screen's DPI stays the logon's: the icon that
// the notification area asks for again ("TaskbarCreated") after a scale change must
// keep the size of the change. Wine has the function, so the icon's window is handed
// none here, as on 1507 and 1511; with the function there, the window's DPI counts.
// The null prefix has no notification area: each showing of the icon fails, which
// changes nothing here.
TEST(IconDpi, TaskbarCreatedMakesTheImageAtTheDpiThatStillHolds) {
    ASSERT_EQ(screen_dpi(), 96) << "the prefix runs at Windows' standard DPI";
    const int at_96 = tray::small_icon_size(96, NONE);
    const int at_192 = tray::small_icon_size(192, NONE);
    ASSERT_NE(at_96, at_192);
    const struct {
        const char* name;
        tray::DpiFunctions functions;
        bool dpi_changed;
        std::vector<int> sizes; // at the change (if any), then at "TaskbarCreated"
    } cases[] = {
        {"1507: the last change's DPI", NONE, true, {at_192, at_192}},
        {"1507: no change yet, the screen's DPI", NONE, false, {at_96}},
        {"1607 and later: the window's DPI", tray::find_dpi_functions(), true, {at_192, at_96}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<tray::Icon> icon =
            tray::create_icon("HalvaneQuindleDpiTest", make_image_recording(at_96), "dpi test",
                              tray::Menu{}, tray::Handlers{.make_image = make_image_recording});
        icon->dpi_functions = c.functions;
        sizes_made.clear();
        const HWND window = icon->window.get();
        if (c.dpi_changed) {
            SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(192, 192), 0);
        }
        SendMessageW(window, icon->taskbar_created_message, 0, 0);
        EXPECT_EQ(sizes_made, c.sizes);
    }
}

} // namespace
