#pragma once

#include <string>
#include <string_view>

// The Task Scheduler task that starts the installed program at every logon of an
// administrator, elevated and without a prompt.
namespace logon_task {

// The name the task is registered under, and removed by.
inline constexpr std::string_view TASK_NAME = "Halvane Quindle";

// What the installer hands the registration (its CustomActionData): the installed
// exe's full path and, after a "|" (which no Windows path holds), the product codes of
// the older versions that this install upgrades, empty on a first install.
struct Registration {
    std::string program;
    bool upgrade;
};
Registration registration_from(std::string_view action_data);

// The argument the task starts the program with: it tells the program that no person
// started it, so that a copy that finds another one running ends without a box.
inline constexpr std::string_view PROGRAM_ARGUMENTS = "--logon";

// The text as the content of an XML element: "&", "<" and ">" written as references.
std::string xml_text(std::string_view text);

// The task's XML definition (UTF-8 here; written as UTF-16 for schtasks) for the
// program at the given full Windows path, started with PROGRAM_ARGUMENTS. The folder of
// that path is the working directory.
std::string task_definition(std::string_view program_path);

} // namespace logon_task
