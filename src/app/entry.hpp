#pragma once

#include "hosts/restore_result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// logon is the normal run as the logon task starts it: it never waits on a person.
enum class RunMode { normal, cleanup, logon };

// Cleanup when any argument is exactly "--cleanup", else logon when one is exactly
// "--logon"; no other argument means anything.
RunMode run_mode(const std::vector<std::string>& arguments);

// The switch that marks a copy started by the elevated relaunch.
inline constexpr std::string_view RELAUNCHED = "--relaunched";

// True when any argument is exactly RELAUNCHED.
bool is_relaunched(const std::vector<std::string>& arguments);

// The parameters of the elevated relaunch: the program path in double quotes, behind it
// " --cleanup" or " --logon" in those modes, and last " --relaunched".
std::string relaunch_parameters(std::string_view program_path, RunMode mode);

// Logged by a relaunched copy that still lacks administrator rights, before it ends.
inline constexpr std::string_view STILL_NOT_ADMIN =
    "Error elevating: the relaunched copy still has no administrator rights, so it ends.";

// The whole content of crash_log.txt, with every line break as CR LF.
std::string crash_log_text(std::string_view error);

// The text of the error box that follows a crash.
std::string error_box_text(std::string_view error);

// What the entry needs from the system; the real one is Win32, tests drive a fake.
struct System {
    std::function<bool()> is_admin;
    // Asks the shell to run the program again elevated with these parameters.
    // Returns the error text when the request cannot be issued at all.
    std::function<std::optional<std::string>(const std::string& parameters)> request_elevation;
    // Runs the program again elevated with these parameters and waits for that run:
    // its exit status, or nothing when the elevation was declined or failed.
    std::function<std::optional<int>(const std::string& parameters)> run_elevated;
    std::function<void(std::string_view text)> write_output;
    // Appends a line to the debug log.
    std::function<void(std::string_view message)> log_debug;
    // Reads one line from standard input; false when none can be read.
    std::function<bool()> read_line;
    // Takes the block out, as hosts::restore_hosts does.
    std::function<hosts::RestoreResult()> restore_hosts;
    // The normal run with administrator rights: icon, workers, loop, crash report. The
    // mode is normal or logon.
    std::function<int(RunMode mode)> run_normal;
};

// Chooses what to do from the mode, the mark and the rights, does it, and returns the
// exit status. A relaunched copy without rights never asks again: it logs
// STILL_NOT_ADMIN and ends with 1.
int run_entry(RunMode mode, bool relaunched, std::string_view program_path, const System& system);

} // namespace app
