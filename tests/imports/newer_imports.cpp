// Imports, on purpose, functions that Windows 10 1507 lacks: the import check must
// find them. Built, never run.
#include <windows.h>

// Not in these headers; kernel32's import library has it.
extern "C" __declspec(dllimport) HRESULT WINAPI
    SetThreadDescription(HANDLE thread, PCWSTR description);

int wmain() {
    SetThreadDescription(GetCurrentThread(), L"fixture");
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return static_cast<int>(GetDpiForWindow(GetDesktopWindow()));
}
