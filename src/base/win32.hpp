#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <windows.h>

// Small helpers at the Win32 edge: text conversion, the system's error texts and
// owners for handles.
namespace base {

std::wstring to_utf16(std::string_view text);
std::string to_utf8(std::wstring_view text);

// The text in the given code page; characters it lacks become its default character.
std::string to_code_page(std::wstring_view text, UINT code_page);

// A path as UTF-8, for messages.
inline std::string path_text(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

// Copies as much of the text into a fixed field of a Win32 struct as it holds, never
// cutting a surrogate pair.
template <std::size_t N> void copy_truncated(wchar_t (&field)[N], std::wstring_view text) {
    std::size_t length = std::min(text.size(), N - 1);
    if (length < text.size() && length > 0 && IS_HIGH_SURROGATE(text[length - 1])) {
        --length;
    }
    text.copy(field, length);
    field[length] = L'\0';
}

// A function of a loaded module, looked up at run time, so that a Windows without it
// lets the program take a fallback instead of refusing to load it; null when the module
// or the function is missing. Function is the function's type.
template <typename Function> Function* find_function(HMODULE module, const char* name) {
    if (module == nullptr) {
        return nullptr;
    }
    // Through void*: a FARPROC is a pointer to a function of another type.
    return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The system's own description of an error code, without the trailing line break.
std::string error_text(DWORD code);

// A runtime_error "<what>: <system text of code>".
std::runtime_error system_error(std::string_view what, DWORD code = GetLastError());

// A runtime_error "<path>: <system text of code>".
inline std::runtime_error file_error(const std::filesystem::path& path,
                                     DWORD code = GetLastError()) {
    return system_error(path_text(path), code);
}

// True for the errors that say a file, or a directory on its path, does not exist.
inline bool is_not_found(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
// Owns a kernel handle. Construct it with make_handle, which maps the two "no
// handle" values (nullptr and INVALID_HANDLE_VALUE) to an empty owner.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

inline UniqueHandle make_handle(HANDLE handle) {
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};
// Owns memory that the system allocated with LocalAlloc for the caller (security
// descriptors, FormatMessageW's buffer, CommandLineToArgvW's array).
template <typename T = void> using LocalMemory = std::unique_ptr<T, LocalFreer>;

} // namespace base
