// A DLL that tells whether it was loaded: on loading it writes its own path to
// "<its file name>.loaded" beside itself, then refuses to load, so that the process
// goes on as without it. A test plants it under the name of a system DLL.

#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    wchar_t buffer[MAX_PATH * 4]{};
    const DWORD length = GetModuleFileNameW(instance, buffer, MAX_PATH * 4);
    const std::wstring path(buffer, length);
    const HANDLE file = CreateFileW((path + L".loaded").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, path.data(), static_cast<DWORD>(path.size() * sizeof(wchar_t)), &written,
                  nullptr);
        CloseHandle(file);
    }
    return FALSE;
}
