// Checks what the installer reads back from schtasks and hands on to it against plain
// reference versions written out from their descriptions in the header.
// Input: any bytes, taken as schtasks /Query output, as a program path and as installer
// data alike.

#include "logon_task/task_definition.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "\nlogon_task_fuzz: invariant violated: %s\n", what);
        std::abort();
    }
}

// How CommandLineToArgvW splits a command line, from Microsoft's "Parsing C++
// command-line arguments": 2n backslashes before a quote are n backslashes and the quote
// toggles quoting; 2n+1 are n backslashes and a literal quote; other backslashes are
// themselves; outside quotes a space or tab ends an argument.
std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false, started = false;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == '\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == '\\') {
                ++n;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                current.append(n / 2, '\\');
                if (n % 2 == 1) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(n, '\\');
            }
            started = true;
        } else if (c == '"') {
            quoted = !quoted;
            started = true;
            ++i;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (started) {
                arguments.push_back(current);
                current.clear();
                started = false;
            }
            ++i;
        } else {
            current += c;
            started = true;
            ++i;
        }
    }
    if (started) {
        arguments.push_back(current);
    }
    return arguments;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Whatever schtasks prints, reading it back ends, and a found action has a command.
    if (const auto action = logon_task::action_in(input)) {
        check(input.find("<Exec>") != std::string_view::npos, "an action without <Exec>");
    }

    // A path with no NUL (which no Windows path holds) goes through the definition and
    // back unchanged, and through /TR's quoting as one argument, unchanged.
    if (input.find('\0') == std::string_view::npos) {
        const logon_task::TaskAction action = logon_task::task_action(input);
        const auto read_back = logon_task::action_in(logon_task::task_definition(input));
        check(read_back.has_value(), "no action read back from our own definition");
        check(read_back->command == action.command, "the command read back differs");
        check(read_back->arguments == action.arguments, "the arguments read back differ");

        const std::string line = logon_task::command_line(action);
        const std::vector<std::string> split =
            split_command_line("schtasks.exe /TR " + logon_task::command_line_argument(line));
        check(split.size() == 3, "the /TR value is not one argument");
        check(split.size() == 3 && split[2] == line, "the /TR value reads back differently");
    }

    // The installer's data: the program is the text before the first "|".
    const logon_task::Registration registration = logon_task::registration_from(input);
    check(input.substr(0, input.find('|')) == registration.program,
          "the program is not the first field");
    return 0;
}
