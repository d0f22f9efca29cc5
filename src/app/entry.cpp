#include "app/entry.hpp"

#include <algorithm>
#include <cstdlib>

namespace app {
namespace {

int run_cleanup(bool admin, std::string_view program_path, const System& system) {
    if (!admin) {
        // The status is the elevated run's, so that a script learns whether the block
        // is out; a declined prompt leaves it in.
        const std::optional<int> status =
            system.run_elevated(relaunch_parameters(program_path, RunMode::cleanup));
        return status.value_or(EXIT_FAILURE);
    }
    // A block left in place is a failure that the script or installer that ran us must
    // see, and so is a flush that could not start: the script has no log to read.
    const hosts::RestoreResult result = system.restore_hosts();
    return result.error || result.flush_error ? EXIT_FAILURE : EXIT_SUCCESS;
}

// A start at logon has no console and no one who waits at one: it asks and ends.
int relaunch_at_logon(std::string_view program_path, const System& system) {
    const auto error = system.request_elevation(relaunch_parameters(program_path, RunMode::logon));
    return error ? EXIT_FAILURE : EXIT_SUCCESS;
}

int relaunch_elevated(std::string_view program_path, const System& system) {
    system.write_output("Requesting admin privileges...\n");
    const auto error = system.request_elevation(relaunch_parameters(program_path, RunMode::normal));
    if (!error) {
        return EXIT_SUCCESS;
    }
    system.write_output("Failed to elevate: " + *error + "\n");
    system.write_output("Press Enter to close...");
    return system.read_line() ? EXIT_SUCCESS : EXIT_FAILURE;
}

std::string with_crlf(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            result += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else if (c == '\n') {
            result += "\r\n";
        } else {
            result += c;
        }
    }
    return result;
}

} // namespace

RunMode run_mode(const std::vector<std::string>& arguments) {
    const auto given = [&arguments](std::string_view argument) {
        return std::ranges::find(arguments, argument) != arguments.end();
    };
    if (given("--cleanup")) {
        return RunMode::cleanup;
    }
    return given("--logon") ? RunMode::logon : RunMode::normal;
}

bool is_relaunched(const std::vector<std::string>& arguments) {
    return std::ranges::find(arguments, RELAUNCHED) != arguments.end();
}

std::string relaunch_parameters(std::string_view program_path, RunMode mode) {
    std::string parameters;
    parameters.append("\"").append(program_path).append("\"");
    if (mode == RunMode::cleanup) {
        parameters += " --cleanup";
    } else if (mode == RunMode::logon) {
        parameters += " --logon";
    }
    parameters.append(" ").append(RELAUNCHED);
    return parameters;
}

std::string crash_log_text(std::string_view error) {
    return with_crlf("Crash Error: " + std::string(error));
}

std::string error_box_text(std::string_view error) {
    return "Application encountered an error: " + std::string(error);
}

int run_entry(RunMode mode, bool relaunched, std::string_view program_path, const System& system) {
    const bool admin = system.is_admin();
    // "runas" starts the program without elevating it where it cannot elevate (User
    // Account Control turned off for a standard user). Asking again would start copy
    // after copy, each waiting for the next in the cleanup mode.
    if (relaunched && !admin) {
        system.log_debug(STILL_NOT_ADMIN);
        return EXIT_FAILURE;
    }
    if (mode == RunMode::cleanup) {
        return run_cleanup(admin, program_path, system);
    }
    if (!admin) {
        return mode == RunMode::logon ? relaunch_at_logon(program_path, system)
                                      : relaunch_elevated(program_path, system);
    }
    return system.run_normal(mode);
}

} // namespace app
