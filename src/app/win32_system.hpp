#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entry's dealings with Windows: rights, the elevated relaunch, the console and
// the crash report.
namespace app {

// The command-line arguments without the program name, as UTF-8.
std::vector<std::string> command_line_arguments();

// True when the process's token holds the Administrators group enabled, as
// CheckTokenMembership tells; false when it does not, or when that cannot be told.
bool is_admin();

// ShellExecuteW "runas" of the program with the parameters, in the program directory,
// hidden, owned by the console's window or the one in front, with COM initialised. Its
// result is not examined; an error text only when the shell function cannot be reached.
std::optional<std::string> request_elevation(const std::filesystem::path& program,
                                             const std::string& parameters);

// ShellExecuteExW "runas" of the program with the parameters, in the program directory,
// hidden, owned by the console's window or the one in front, with COM initialised and
// without the attachment (zone) check, and then waits for that run to end: its exit
// status. Nothing when the user declined the elevation (ERROR_CANCELLED), when the
// request failed, or when the shell gave no process to wait for. A failure shows no box
// of the shell's.
std::optional<int> run_elevated(const std::filesystem::path& program,
                                const std::string& parameters);

// Standard output and input, attaching to the parent's console when the program has
// no standard handles of its own.
void write_output(std::string_view text);
bool read_line();

// The text in the system's ANSI code page; characters it lacks become '?'.
std::string to_ansi(std::string_view text);

// Creates or replaces crash_log.txt in the directory with "Crash Error: <error>".
// False when the file cannot be written; a crash_log.txt that is a link, or has
// another hard link, is refused so and keeps its content.
bool write_crash_log(const std::filesystem::path& directory, std::string_view error);

// The error box of a crash; returns when the user closes it.
void show_error_box(std::string_view error);

} // namespace app
