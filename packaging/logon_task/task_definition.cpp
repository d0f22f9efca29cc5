#include "logon_task/task_definition.hpp"

namespace logon_task {

std::string xml_text(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

Registration registration_from(std::string_view action_data) {
    const auto separator = action_data.find('|');
    if (separator == std::string_view::npos) {
        return {.program = std::string(action_data), .upgrade = false};
    }
    const std::string_view products = action_data.substr(separator + 1);
    return {.program = std::string(action_data.substr(0, separator)),
            .upgrade = products.find_first_not_of(" ;") != std::string_view::npos};
}

namespace {

// The folder that holds the file, without a trailing separator unless it is a drive's
// root ("C:\"), whose separator makes it the root rather than that drive's current folder.
std::string_view folder_of(std::string_view path) {
    const auto separator = path.find_last_of("\\/");
    if (separator == std::string_view::npos) {
        return {};
    }
    const bool is_root = separator > 0 && path[separator - 1] == ':';
    return path.substr(0, is_root ? separator + 1 : separator);
}

// Version 1.2 (Windows 7 and later) has every element used here. The trigger names no
// user, so every logon counts; the principal is the Administrators group, so only an
// administrator's logon starts the program, with the full (elevated) token. The
// settings undo the defaults that would keep the program from running all session:
// the 72-hour time limit, the battery rules and the below-normal priority 7.
constexpr std::string_view DEFINITION_HEAD = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>Halvane Quindle</Author>
    <Description>Starts Halvane Quindle when an administrator logs on, so that ad servers are blocked from the start of the session.</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Administrators">
      <GroupId>S-1-5-32-544</GroupId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>true</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>5</Priority>
  </Settings>
  <Actions Context="Administrators">
    <Exec>
)";
constexpr std::string_view DEFINITION_TAIL = R"(    </Exec>
  </Actions>
</Task>
)";

} // namespace

std::string task_definition(std::string_view program_path) {
    std::string quoted = "\"";
    quoted.append(program_path);
    quoted += '"';
    std::string definition(DEFINITION_HEAD);
    definition += "      <Command>" + xml_text(quoted) + "</Command>\n";
    definition += "      <Arguments>" + xml_text(PROGRAM_ARGUMENTS) + "</Arguments>\n";
    definition +=
        "      <WorkingDirectory>" + xml_text(folder_of(program_path)) + "</WorkingDirectory>\n";
    definition += DEFINITION_TAIL;
    return definition;
}

} // namespace logon_task
