// The smallest tray program that does what Halvane Quindle's icon does: a hidden
// window, one notification-area icon and a message loop. The idle benchmark sets
// its memory and CPU use beside the real program's.
#include <windows.h>

#include <shellapi.h>

namespace {

constexpr UINT WM_TRAY_CALLBACK = WM_APP + 1;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const WNDCLASSEXW window_class{
        .cbSize = sizeof(WNDCLASSEXW),
        .lpfnWndProc = window_procedure,
        .hInstance = instance,
        .lpszClassName = L"MinimalTray",
    };
    RegisterClassExW(&window_class);
    const HWND window = CreateWindowExW(0, L"MinimalTray", L"Minimal tray", WS_OVERLAPPED, 0, 0, 0,
                                        0, nullptr, nullptr, instance, nullptr);
    NOTIFYICONDATAW data{
        .cbSize = sizeof(NOTIFYICONDATAW),
        .hWnd = window,
        .uID = 1,
        .uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP,
        .uCallbackMessage = WM_TRAY_CALLBACK,
        .hIcon = LoadIconW(nullptr, IDI_APPLICATION),
        .szTip = L"Minimal tray",
    };
    Shell_NotifyIconW(NIM_ADD, &data);
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    Shell_NotifyIconW(NIM_DELETE, &data);
    return 0;
}
