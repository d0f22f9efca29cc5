#pragma once

#include <filesystem>
#include <string_view>

namespace base {

// The full path of the running executable.
std::filesystem::path program_path();

// The directory that holds the running executable; the logs are written there.
std::filesystem::path program_directory();

// The path of a data file that ships with the program. The program keeps its data
// files beside the executable, so this is the program directory joined with the
// name. It never fails and does not check that the file exists.
std::filesystem::path resource_path(std::string_view relative_path);

// The system directory, from GetSystemDirectoryW (C:\Windows\System32 as a rule).
std::filesystem::path system_directory();

} // namespace base
