#pragma once

#include <optional>
#include <string>
#include <string_view>

// The Task Scheduler task that starts the installed program at every logon of an
// administrator, elevated and without a prompt.
namespace logon_task {

// The name the task is registered under, and removed by.
inline constexpr std::string_view TASK_NAME = "Halvane Quindle";

// What the installer hands the registration (its CustomActionData), in fields
// separated by "|" (which no Windows path holds): the installed exe's full path; the
// product codes of the older versions that this install upgrades, empty on a first
// install; and AUTOSTART as this install has it: "1" or "0", or empty in an upgrade
// that was not given it on the command line.
struct Registration {
    std::string program;
    bool upgrade;
    std::string autostart;
};
Registration registration_from(std::string_view action_data);

// The argument the task starts the program with: it tells the program that no person
// started it, so that a copy that finds another one running ends without a box.
inline constexpr std::string_view PROGRAM_ARGUMENTS = "--logon";

// What the task runs: the program, quoted, and its arguments. A new task and a task
// pointed at a moved exe get it from here alike.
struct TaskAction {
    std::string command;
    std::string arguments;
};
TaskAction task_action(std::string_view program_path);

// The action as one command line, as schtasks /Change /TR takes it.
std::string command_line(const TaskAction& action);

// The text as one argument of a Windows command line, as CommandLineToArgvW reads it
// back: in quotes, with its quotes and the backslashes in front of them escaped.
std::string command_line_argument(std::string_view text);

// The Exec action of a task's XML definition (as schtasks /Query /XML prints it), with
// XML's references read back; none when the text holds no <Command>.
std::optional<TaskAction> action_in(std::string_view definition);

// The task as the registration finds it.
struct FoundTask {
    bool exists;
    std::optional<TaskAction> action; // none when its definition could not be read
};

// What the registration does with the task. A first install registers it. An upgrade
// keeps the task the user left: it points one that runs another exe at the new one,
// adds one only when AUTOSTART=1 was given and there is none, and deletes one only when
// AUTOSTART=0 was given.
enum class TaskStep { none, create, repoint, remove };
TaskStep task_step(const Registration& registration, const FoundTask& found);

// The text as the content of an XML element: "&", "<" and ">" written as references.
std::string xml_text(std::string_view text);

// The task's XML definition (UTF-8 here; written as UTF-16 for schtasks) for the
// program at the given full Windows path, started with PROGRAM_ARGUMENTS. It names no
// working directory: an upgrade that moves the exe points the task at it with
// schtasks /Change /TR, which changes only the program and its arguments, and a start
// folder left naming the removed old folder would stop the task from starting. The
// program takes every path from its own, so the folder it starts in does not matter.
std::string task_definition(std::string_view program_path);

} // namespace logon_task
