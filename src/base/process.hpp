#pragma once

#include "base/win32.hpp"

#include <filesystem>
#include <string_view>

namespace base {

// Starts the program, named by its full path, with the arguments and without a window
// (CREATE_NO_WINDOW). Its standard input, output and error are `standard`, the one
// handle it inherits, whatever else this process holds. Returns the process's handle;
// throws with the system's text when it cannot start.
UniqueHandle start_hidden(const std::filesystem::path& program, std::wstring_view arguments,
                          HANDLE standard);

} // namespace base
