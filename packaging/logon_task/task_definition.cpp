#include "logon_task/task_definition.hpp"

#include <algorithm>
#include <utility>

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

namespace {

// The text up to the next "|", taken off the front of the rest.
std::string_view next_field(std::string_view& rest) {
    const auto separator = rest.find('|');
    const std::string_view field = rest.substr(0, separator);
    rest = separator == std::string_view::npos ? std::string_view{} : rest.substr(separator + 1);
    return field;
}

} // namespace

Registration registration_from(std::string_view action_data) {
    std::string_view rest = action_data;
    const std::string_view program = next_field(rest);
    const std::string_view products = next_field(rest);
    const std::string_view autostart = next_field(rest);
    return {.program = std::string(program),
            .upgrade = products.find_first_not_of(" ;") != std::string_view::npos,
            .autostart = std::string(autostart)};
}

TaskAction task_action(std::string_view program_path) {
    std::string quoted = "\"";
    quoted.append(program_path);
    quoted += '"';
    return {.command = quoted, .arguments = std::string(PROGRAM_ARGUMENTS)};
}

namespace {

constexpr std::string_view EXEC_OPEN = "<Exec>";
constexpr std::string_view EXEC_CLOSE = "</Exec>";

// The text of XML content with the predefined references read back.
std::string plain_text(std::string_view text) {
    static constexpr std::pair<std::string_view, char> references[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [reference, character] : references) {
            if (text.substr(i, reference.size()) == reference) {
                plain += character;
                i += reference.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            plain += text[i++];
        }
    }
    return plain;
}

// The content of the first element of that name, or none.
std::optional<std::string> element_text(std::string_view xml, std::string_view name) {
    std::string open = "<", close = "</";
    open.append(name).append(">");
    close.append(name).append(">");
    const auto start = xml.find(open);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const auto content = start + open.size();
    const auto end = xml.find(close, content);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return plain_text(xml.substr(content, end - content));
}

// Windows paths name the same file whatever the case of their ASCII letters.
bool same_path(std::string_view a, std::string_view b) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

} // namespace

std::optional<TaskAction> action_in(std::string_view definition) {
    const auto exec = definition.find(EXEC_OPEN);
    if (exec == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view action = definition.substr(exec);
    action = action.substr(0, action.find(EXEC_CLOSE));
    std::optional<std::string> command = element_text(action, "Command");
    if (!command) {
        return std::nullopt;
    }
    const std::optional<std::string> arguments = element_text(action, "Arguments");
    return TaskAction{.command = std::move(*command), .arguments = arguments.value_or("")};
}

TaskStep task_step(const Registration& registration, const FoundTask& found) {
    if (registration.autostart == "0") {
        return TaskStep::remove;
    }
    if (!registration.upgrade) {
        return TaskStep::create;
    }
    if (!found.exists) {
        return registration.autostart == "1" ? TaskStep::create : TaskStep::none;
    }
    const TaskAction wanted = task_action(registration.program);
    const bool same = found.action && same_path(found.action->command, wanted.command) &&
                      found.action->arguments == wanted.arguments;
    return same ? TaskStep::none : TaskStep::repoint;
}

bool needs_query(const Registration& registration) {
    return registration.upgrade && registration.autostart != "0";
}

bool says_no_such_task(unsigned long status, std::string_view output,
                       std::string_view file_not_found_text) {
    return status != 0 && !file_not_found_text.empty() &&
           output.find(file_not_found_text) != std::string_view::npos;
}

namespace {

// What the definition starts with, as schtasks /XML reads it.
constexpr std::string_view DECLARATION = R"(<?xml version="1.0" encoding="UTF-16"?>)";

// Version 1.2 (Windows 7 and later) has every element used here. The trigger names no
// user, so every logon counts; the principal is the Administrators group, so only an
// administrator's logon starts the program, with the full (elevated) token. The
// settings undo the defaults that would keep the program from running all session:
// the 72-hour time limit, the battery rules and the below-normal priority 7.
constexpr std::string_view DEFINITION_HEAD = R"(<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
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
    )";
constexpr std::string_view DEFINITION_TAIL = R"(
  </Actions>
</Task>
)";

// The Exec action that starts the program, from its open tag to its close tag.
std::string exec_action(std::string_view program_path) {
    const TaskAction action = task_action(program_path);
    std::string exec(EXEC_OPEN);
    exec += "\n      <Command>" + xml_text(action.command) + "</Command>\n";
    if (!action.arguments.empty()) {
        exec += "      <Arguments>" + xml_text(action.arguments) + "</Arguments>\n";
    }
    return exec.append("    ").append(EXEC_CLOSE);
}

// The definition after its XML declaration, if it has one.
std::string_view without_declaration(std::string_view definition) {
    const auto start = definition.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || definition.substr(start, 5) != "<?xml") {
        return definition;
    }
    const auto end = definition.find("?>", start);
    if (end == std::string_view::npos) {
        return definition;
    }
    return definition.substr(end + 2);
}

} // namespace

std::string task_definition(std::string_view program_path) {
    std::string definition(DECLARATION);
    definition += '\n';
    definition.append(DEFINITION_HEAD).append(exec_action(program_path)).append(DEFINITION_TAIL);
    return definition;
}

// The Exec action is written anew, as the schema has it (Command, Arguments,
// WorkingDirectory), rather than edited, so that nothing of the old one (a start folder
// in particular) is left.
std::optional<std::string> repointed_definition(std::string_view definition,
                                                std::string_view program_path) {
    const std::string_view body = without_declaration(definition);
    const auto exec = body.find(EXEC_OPEN);
    if (exec == std::string_view::npos || !action_in(body)) {
        return std::nullopt;
    }
    const auto exec_end = body.find(EXEC_CLOSE, exec);
    if (exec_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view before = body.substr(0, exec);
    std::string repointed(DECLARATION);
    repointed += '\n';
    repointed.append(before.substr(std::min(before.find_first_not_of(" \t\r\n"), before.size())));
    repointed += exec_action(program_path);
    repointed.append(body.substr(exec_end + EXEC_CLOSE.size()));
    return repointed;
}

} // namespace logon_task
