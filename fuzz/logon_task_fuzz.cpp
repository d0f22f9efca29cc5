// Checks what the installer reads back from schtasks and hands on to it against the
// promises of the header.
// Input: any bytes, taken as schtasks /Query output (read for the action, and repointed),
// as a program path and as installer data alike.

#include "logon_task/task_definition.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "\nlogon_task_fuzz: invariant violated: %s\n", what);
        std::abort();
    }
}

// An install folder with a character that XML escapes, longer than schtasks /Change /TR
// takes.
const std::string PROGRAM = R"(D:\Tools & Co\)" + std::string(260, 'x') + R"(\HalvaneQuindle.exe)";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Whatever schtasks prints, reading it back ends, and a found action has a command.
    if (const auto action = logon_task::action_in(input)) {
        check(input.find("<Exec>") != std::string_view::npos, "an action without <Exec>");
    }

    // A path with no NUL (which no Windows path holds) goes through the definition and
    // back unchanged.
    if (input.find('\0') == std::string_view::npos) {
        const logon_task::TaskAction action = logon_task::task_action(input);
        const auto read_back = logon_task::action_in(logon_task::task_definition(input));
        check(read_back.has_value(), "no action read back from our own definition");
        check(read_back->command == action.command, "the command read back differs");
        check(read_back->arguments == action.arguments, "the arguments read back differ");


        // Our own definition pointed at this path is our definition for it.
        const auto repointed = logon_task::repointed_definition(
            logon_task::task_definition(R"(C:\Program Files\Halvane Quindle\HalvaneQuindle.exe)"),
            input);
        check(repointed == logon_task::task_definition(input),
              "our own definition repointed differs from the new one");
    }

    // Whatever schtasks printed, a definition repointed from it declares UTF-16, runs the
    // program and nothing else, names no start folder, and stays as it is when repointed
    // again.
    if (const auto repointed = logon_task::repointed_definition(input, PROGRAM)) {
        check(repointed->starts_with(R"(<?xml version="1.0" encoding="UTF-16"?>)"),
              "the repointed definition does not declare UTF-16");
        const auto action = logon_task::action_in(*repointed);
        const logon_task::TaskAction wanted = logon_task::task_action(PROGRAM);
        check(action && action->command == wanted.command && action->arguments == wanted.arguments,
              "the repointed definition does not run the program");
        const auto exec = repointed->find("<Exec>");
        const auto exec_end = repointed->find("</Exec>", exec);
        check(exec_end != std::string::npos, "the repointed Exec action is not closed");
        check(repointed->substr(exec, exec_end - exec).find("WorkingDirectory") == std::string::npos,
              "the repointed action names a start folder");
        check(logon_task::repointed_definition(*repointed, PROGRAM) == repointed,
              "repointing again changes the definition");
    }

    // schtasks' output never says "no such task" for a success.
    check(!logon_task::says_no_such_task(0, input, input), "a success read as no such task");

    // The installer's data: the program is the text before the first "|".
    const logon_task::Registration registration = logon_task::registration_from(input);
    check(input.substr(0, input.find('|')) == registration.program,
          "the program is not the first field");
    return 0;
}
