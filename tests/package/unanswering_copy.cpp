// Put in place of the installed HalvaneQuindle.exe and run from there without
// arguments: a copy of the program that holds its exe open (as every running program
// does) and makes the close event as the program does, but never answers the
// installer's request to close. It ends only when the test ends it. Run with --cleanup
// (by the uninstall) it ends at once.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc > 1 && std::wcscmp(argv[1], L"--cleanup") == 0) {
        return 0;
    }
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\HalvaneQuindle.Close");
    if (event == nullptr) {
        return 1;
    }
    Sleep(INFINITE);
    CloseHandle(event);
    return 0;
}
