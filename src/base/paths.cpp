#include "base/paths.hpp"

#include "base/win32.hpp"

#include <string>

namespace base {

std::filesystem::path program_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0) {
            throw system_error("GetModuleFileNameW");
        }
        if (length < size) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::filesystem::path program_directory() {
    return program_path().parent_path();
}

std::filesystem::path resource_path(std::string_view relative_path) {
    return program_directory() / to_utf16(relative_path);
}

std::filesystem::path system_directory() {
    wchar_t buffer[MAX_PATH + 1]{};
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        throw system_error("GetSystemDirectoryW");
    }
    return std::filesystem::path(std::wstring_view(buffer, length));
}

} // namespace base
