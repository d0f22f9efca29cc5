// Says where a window shows on Wine's desktop, so that a test which clicks with a real
// mouse finds its target by the window and not by pixels of text:
//   window_rect menu      the open popup menu (window class #32768)
//   window_rect balloon   a notice balloon (a tooltip window with TTS_BALLOON)
// Prints "left top right bottom" in screen pixels of the first visible one and exits
// 0; exits 1 when none shows, 2 on wrong usage or when the windows cannot be listed.

#include "base/win32.hpp"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace window_rect {

struct Kind {
    std::string_view name;
    std::wstring_view window_class;
    LONG style; // every bit of it must be set
};

constexpr Kind KINDS[] = {
    {.name = "menu", .window_class = L"#32768", .style = 0},
    {.name = "balloon", .window_class = L"tooltips_class32", .style = TTS_BALLOON},
};

std::optional<Kind> kind_named(std::string_view name) {
    for (const Kind& kind : KINDS) {
        if (kind.name == name) {
            return kind;
        }
    }
    return std::nullopt;
}

struct Search {
    Kind kind;
    std::optional<RECT> found;
};

std::wstring class_of(HWND window) {
    wchar_t name[256] = {};
    const int length = GetClassNameW(window, name, static_cast<int>(std::size(name)));
    return std::wstring(name, static_cast<std::size_t>(length > 0 ? length : 0));
}

BOOL CALLBACK visit(HWND window, LPARAM context) {
    auto& search = *reinterpret_cast<Search*>(context);
    if (!IsWindowVisible(window) || class_of(window) != search.kind.window_class) {
        return TRUE;
    }
    if ((GetWindowLongW(window, GWL_STYLE) & search.kind.style) != search.kind.style) {
        return TRUE;
    }
    RECT rect = {};
    if (!GetWindowRect(window, &rect) || rect.right <= rect.left || rect.bottom <= rect.top) {
        return TRUE;
    }
    search.found = rect;
    return FALSE;
}

int run(std::string_view name) {
    const std::optional<Kind> kind = kind_named(name);
    if (!kind) {
        std::fprintf(stderr, "usage: window_rect menu|balloon\n");
        return 2;
    }
    Search search = {.kind = *kind};
    SetLastError(ERROR_SUCCESS);
    if (!EnumWindows(visit, reinterpret_cast<LPARAM>(&search)) && !search.found) {
        if (const DWORD code = GetLastError(); code != ERROR_SUCCESS) {
            std::fprintf(stderr, "window_rect: cannot list the windows: %s\n",
                         base::error_text(code).c_str());
            return 2;
        }
    }
    if (!search.found) {
        return 1;
    }
    const RECT& rect = *search.found;
    std::printf("%ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
    return 0;
}

} // namespace window_rect

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_rect menu|balloon\n");
        return 2;
    }
    return window_rect::run(argv[1]);
}
