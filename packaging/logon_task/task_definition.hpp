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

// The Exec action of a task's XML definition (as schtasks /Query /XML prints it), with
// XML's references read back; none when the text holds no <Command>.
std::optional<TaskAction> action_in(std::string_view definition);

// The task as the registration finds it.
struct FoundTask {
    bool exists;
    std::optional<TaskAction> action; // none when its definition could not be read
};

// What the registration does with the task. AUTOSTART=0 deletes it, whether or not
// there is one: a task that cannot be queried (its service stopped, its file corrupt,
// access denied) may still be there. Otherwise a first install registers it. An upgrade
// keeps the task the user left: it points one that runs another exe at the new one, and
// adds one only when AUTOSTART=1 was given and there is none.
enum class TaskStep { none, create, repoint, remove };
TaskStep task_step(const Registration& registration, const FoundTask& found);

// Whether task_step needs the task as Task Scheduler has it (schtasks /Query): only in
// an upgrade that was not given AUTOSTART=0.
bool needs_query(const Registration& registration);

// Whether schtasks, having ended with the status and written the output, said that
// there is no such task. It says so with the system's own text for
// ERROR_FILE_NOT_FOUND, in the system's language, which the caller passes in.
bool says_no_such_task(unsigned long status, std::string_view output,
                       std::string_view file_not_found_text);

// The text as the content of an XML element: "&", "<" and ">" written as references.
std::string xml_text(std::string_view text);

// The task's XML definition (UTF-8 here; written as UTF-16 for schtasks) for the
// program at the given full Windows path, started with PROGRAM_ARGUMENTS. It names no
// working directory: the program takes every path from its own, so the folder it
// starts in does not matter, and a start folder that an upgrade left naming the removed
// old folder would stop the task from starting.
std::string task_definition(std::string_view program_path);

// The queried definition pointed at the program: the first Exec action's <Command> and
// <Arguments> as task_action gives them, its <WorkingDirectory> dropped (for the reason
// above), and the XML declaration saying UTF-16, as it is written for schtasks.
// Everything else stays as the definition has it: whether the task is enabled, its
// triggers, its principal and its settings. None when the definition holds no Exec
// action with a <Command>.
std::optional<std::string> repointed_definition(std::string_view definition,
                                                std::string_view program_path);

} // namespace logon_task
