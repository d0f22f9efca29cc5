#include "base/no_link_file.hpp"

#include <stdexcept>

namespace base {

UniqueHandle open_no_link_file(const std::filesystem::path& path, DWORD access, DWORD share_mode) {
    // GetFileInformationByHandle needs FILE_READ_ATTRIBUTES on the handle.
    UniqueHandle file = make_handle(
        CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share_mode, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        throw system_error(path_text(path));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) {
        throw system_error(path_text(path));
    }
    if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        throw std::runtime_error(path_text(path) +
                                 ": The file is a link (a reparse point); it is left alone.");
    }
    if (information.nNumberOfLinks > 1) {
        throw std::runtime_error(path_text(path) +
                                 ": The file has another hard link; it is left alone.");
    }
    return file;
}

} // namespace base
