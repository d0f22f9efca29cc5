// The installer's custom actions for the logon task, in a DLL that the MSI carries in
// its Binary table and that is never installed. Windows Installer runs them deferred
// and not impersonated, as LocalSystem, which may register a task for the
// Administrators group. Each writes what schtasks said, and its status, to the
// installer's log.
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/win32.hpp"
#include "logon_task/task_definition.hpp"
#include "msi_session.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <msi.h>
#include <msiquery.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace logon_task {
namespace {

namespace fs = std::filesystem;

using installer::custom_action_data;
using installer::log_line;

// A new, empty file of this process's own in the temporary folder, deleted with its
// owner.
struct TemporaryFile {
    fs::path path;
    ~TemporaryFile() { DeleteFileW(path.c_str()); }
};

fs::path new_temporary_file() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        throw base::system_error("GetTempPathW");
    }
    wchar_t name[MAX_PATH];
    if (GetTempFileNameW(folder, L"hqt", 0, name) == 0) {
        throw base::system_error("GetTempFileNameW");
    }
    return fs::path(name);
}

// Writes the text as UTF-16 little-endian with a byte-order mark, as schtasks /XML reads it.
void write_utf16(const fs::path& path, std::wstring_view text) {
    const base::UniqueHandle file = base::make_handle(CreateFileW(
        path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file) {
        throw base::system_error(base::path_text(path));
    }
    const std::wstring content = L"\xFEFF" + std::wstring(text);
    const DWORD size = static_cast<DWORD>(content.size() * sizeof(wchar_t));
    DWORD written = 0;
    if (!WriteFile(file.get(), content.data(), size, &written, nullptr) || written != size) {
        throw base::system_error(base::path_text(path));
    }
}

// How long schtasks may take. Task Scheduler answers within seconds; one that hangs
// must not hang the install with it, so a schtasks still running after this is ended
// and counts as a refusal.
constexpr std::chrono::seconds SCHTASKS_TIME_LIMIT{60};

struct Outcome {
    DWORD status;
    std::string output;
    bool ended_by_limit;
};

// What a console program wrote to a file: UTF-16 little-endian when it starts with a
// byte-order mark or its second byte is zero (schtasks /Query /XML may write the XML
// so), else text in the OEM code page, which console programs write when their output
// is a file.
std::string console_text(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    const bool utf16 = bytes.size() >= 2 && bytes.size() % 2 == 0 &&
                       (bytes.substr(0, 2) == "\xFF\xFE" || bytes[1] == '\0');
    if (utf16) {
        std::wstring wide(bytes.size() / 2, L'\0');
        std::memcpy(wide.data(), bytes.data(), bytes.size());
        if (!wide.empty() && wide.front() == L'\xFEFF') {
            wide.erase(0, 1);
        }
        return base::to_utf8(wide);
    }
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), length);
    return base::to_utf8(wide);
}

std::string read_all(HANDLE file) {
    std::string bytes;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
    }
    return bytes;
}

// Runs the system's schtasks.exe with the arguments and waits for it, at most
// SCHTASKS_TIME_LIMIT. Its output and errors go to a temporary file, the one handle it
// inherits, and come back as text.
Outcome run_schtasks(const std::wstring& arguments) {
    const fs::path schtasks = base::system_directory() / L"schtasks.exe";

    const TemporaryFile output_file{new_temporary_file()};
    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = TRUE};
    const base::UniqueHandle output = base::make_handle(CreateFileW(
        output_file.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!output) {
        throw base::system_error(base::path_text(output_file.path));
    }

    const base::UniqueHandle process = base::start_hidden(schtasks, arguments, output.get());
    const bool ended_by_itself = base::wait_or_end(process.get(), SCHTASKS_TIME_LIMIT);
    DWORD status = 0;
    if (!GetExitCodeProcess(process.get(), &status)) {
        throw base::system_error("GetExitCodeProcess");
    }
    return {.status = status,
            .output = console_text(read_all(output.get())),
            .ended_by_limit = !ended_by_itself};
}

std::wstring quoted_task_name() {
    return L"\"" + base::to_utf16(TASK_NAME) + L"\"";
}

std::string said(const Outcome& outcome) {
    std::string text = outcome.ended_by_limit
                           ? "schtasks did not answer within " +
                                 std::to_string(SCHTASKS_TIME_LIMIT.count()) + " s and was ended"
                           : "schtasks ended with status " + std::to_string(outcome.status);
    const std::string_view output = outcome.output;
    const auto end = output.find_last_not_of(" \r\n");
    if (end != std::string_view::npos) {
        text += ": " + std::string(output.substr(0, end + 1));
    }
    return text;
}

} // namespace
} // namespace logon_task

namespace logon_task {
namespace {

std::wstring delete_arguments() {
    return L"/Delete /TN " + quoted_task_name() + L" /F";
}

bool succeeded(const Outcome& outcome) {
    return outcome.status == 0 && !outcome.ended_by_limit;
}

// Whether schtasks said that there is no task of that name, as it does in the system's
// language.
bool no_such_task(const Outcome& outcome) {
    return !outcome.ended_by_limit &&
           says_no_such_task(outcome.status, outcome.output, base::error_text(ERROR_FILE_NOT_FOUND));
}

// The task as Task Scheduler has it, and its definition as schtasks printed it. A
// schtasks that does not answer, or fails otherwise than with "no such task" (its
// service stopped, the task's file corrupt, access denied), leaves it unknown.
struct QueriedTask {
    FoundTask found;
    std::string definition;
};

std::optional<QueriedTask> queried_task(MSIHANDLE install) {
    const Outcome outcome = run_schtasks(L"/Query /TN " + quoted_task_name() + L" /XML");
    if (no_such_task(outcome)) {
        return QueriedTask{.found = {.exists = false, .action = std::nullopt}};
    }
    if (!succeeded(outcome)) {
        log_line(install, "could not tell whether there is a logon task: " + said(outcome));
        return std::nullopt;
    }
    // Filled in place: GCC 12 takes the aggregate's optional for uninitialised in a copy.
    std::optional<QueriedTask> queried(std::in_place);
    queried->found = {.exists = true, .action = action_in(outcome.output)};
    queried->definition = outcome.output;
    return queried;
}

// What a schtasks /Delete did, for the log, in the words of the case: deleted the task,
// found none to delete, or failed (followed by what schtasks said).
std::string deletion(const Outcome& outcome, std::string_view deleted, std::string_view none,
                     std::string_view failed) {
    if (succeeded(outcome)) {
        return std::string(deleted);
    }
    if (no_such_task(outcome)) {
        return std::string(none);
    }
    return std::string(failed) + said(outcome);
}

// Registers the definition as the task, replacing a task of that name (/F).
Outcome register_task(const std::string& definition) {
    const TemporaryFile file{new_temporary_file()};
    write_utf16(file.path, base::to_utf16(definition));
    return run_schtasks(L"/Create /TN " + quoted_task_name() + L" /XML \"" + file.path.native() +
                        L"\" /F");
}

// Registers the task; on a refusal returns why. A schtasks ended by the limit may
// already have registered the task (ending the client does not undo what the service
// did), so the task is deleted then, within the same limit, and the log says whether
// that worked.
std::optional<std::string> create_task(const std::string& program) {
    const Outcome outcome = register_task(task_definition(program));
    if (outcome.ended_by_limit) {
        return said(outcome) + deletion(run_schtasks(delete_arguments()),
                                        "; the task that it may have registered is deleted",
                                        "; it had registered no task",
                                        "; the task that it may have registered was not "
                                        "deleted: schtasks /Delete afterwards: ");
    }
    if (outcome.status != 0) {
        return said(outcome);
    }
    return std::nullopt;
}

// Points the task at the program: registers its queried definition again with only its
// Exec action new, the way a first install registers the task. So whether it is enabled,
// its triggers and its principal stay as they were, and the path may be longer than the
// 261 characters that schtasks /Change /TR takes (Microsoft's schtasks change
// reference). A schtasks ended by the limit leaves the task old or new: either is the
// user's task, and neither is deleted.
std::optional<std::string> repoint_task(const std::string& program, std::string_view queried) {
    const std::optional<std::string> repointed = repointed_definition(queried, program);
    if (!repointed) {
        return "its definition, as schtasks /Query printed it, holds no Exec action with a "
               "Command";
    }
    const Outcome outcome = register_task(*repointed);
    if (!succeeded(outcome)) {
        return said(outcome);
    }
    return std::nullopt;
}

// What the log says when an upgrade leaves the task alone.
std::string why_left_alone(const FoundTask& found) {
    if (found.exists) {
        return "the logon task is left as it is";
    }
    return "no logon task, and none is added: AUTOSTART=1 was not given to the upgrade";
}

} // namespace
} // namespace logon_task

// Sees to the task for the program named in the action's data, by task_step. AUTOSTART=0
// deletes it; a task that cannot be deleted is logged and fails nothing. A first
// install registers it, replacing a task of the same name; a refusal fails the install:
// it was asked to start the program at logon, nothing is lost, and an administrator can
// install again with AUTOSTART=0. An upgrade keeps the task as the user left it, and
// what it cannot do is logged and does not fail the upgrade, which would take the
// program away for the sake of a logon task.
extern "C" __declspec(dllexport) UINT __stdcall RegisterLogonTask(MSIHANDLE install) {
    using namespace logon_task;
    Registration registration{};
    try {
        registration = registration_from(base::to_utf8(custom_action_data(install)));
    } catch (const std::exception& error) {
        log_line(install, std::string("the logon task was not registered: ") + error.what());
        return ERROR_INSTALL_FAILURE;
    }
    const auto not_registered = [&](const std::string& why) -> UINT {
        if (registration.upgrade) {
            log_line(install,
                     "the logon task was not registered, and the upgrade goes on without it: " +
                         why);
            return ERROR_SUCCESS;
        }
        log_line(install, "the logon task was not registered: " + why);
        return ERROR_INSTALL_FAILURE;
    };
    try {
        if (registration.program.empty()) {
            return not_registered("no program path in CustomActionData");
        }
        QueriedTask queried{.found = {.exists = false, .action = std::nullopt}};
        if (needs_query(registration)) {
            std::optional<QueriedTask> answer = queried_task(install);
            if (!answer) {
                log_line(install, "the logon task is left as it is");
                return ERROR_SUCCESS;
            }
            queried = std::move(*answer);
        }
        switch (task_step(registration, queried.found)) {
        case TaskStep::none:
            log_line(install, why_left_alone(queried.found));
            return ERROR_SUCCESS;
        case TaskStep::remove:
            // A task that cannot be deleted starts the program at logon as before: the
            // install goes on with it, and the log says so.
            log_line(install, deletion(run_schtasks(delete_arguments()),
                                       "deleted the logon task, as AUTOSTART=0 asks",
                                       "no logon task, as AUTOSTART=0 asks",
                                       "the logon task was not deleted: "));
            return ERROR_SUCCESS;
        case TaskStep::repoint:
            if (const auto why = repoint_task(registration.program, queried.definition)) {
                log_line(install, "the logon task was not pointed at " + registration.program +
                                      ", and the upgrade goes on: " + *why);
            } else {
                log_line(install, "pointed the logon task at " + registration.program);
            }
            return ERROR_SUCCESS;
        case TaskStep::create:
            break;
        }
        if (const auto why = create_task(registration.program)) {
            return not_registered(*why);
        }
        log_line(install, "registered the logon task for " + registration.program);
        return ERROR_SUCCESS;
    } catch (const std::exception& error) {
        return not_registered(error.what());
    }
}

// Deletes the task on a full uninstall, not on the old version's removal in an upgrade
// (the sequence's condition). Never fails the uninstall: a task that is not there is
// what was wanted, and one that cannot be deleted starts nothing once the program is
// gone.
extern "C" __declspec(dllexport) UINT __stdcall RemoveLogonTask(MSIHANDLE install) {
    using namespace logon_task;
    try {
        log_line(install, deletion(run_schtasks(delete_arguments()), "deleted the logon task",
                                   "no logon task to delete", "no logon task deleted: "));
    } catch (const std::exception& error) {
        log_line(install, std::string("no logon task deleted: ") + error.what());
    }
    return ERROR_SUCCESS;
}
