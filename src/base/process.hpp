#pragma once

#include "base/win32.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace base {

// Starts the program, named by its full path, with the arguments and without a window
// (CREATE_NO_WINDOW). Its standard input, output and error are `standard`, the one
// handle it inherits, whatever else this process holds. Returns the process's handle;
// throws with the system's text when it cannot start.
UniqueHandle start_hidden(const std::filesystem::path& program, std::wstring_view arguments,
                          HANDLE standard);

// Waits at most `limit` for the process to end. One still running then is ended
// (TerminateProcess, exit status ERROR_TIMEOUT) and awaited a little, as the end is
// asynchronous. Returns false when the limit ended it, true when it ended by itself;
// throws with the system's text when it can be neither awaited nor ended.
bool wait_or_end(HANDLE process, std::chrono::milliseconds limit);

} // namespace base
