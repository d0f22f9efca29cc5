// The installer's custom actions for the logon task, in a DLL that the MSI carries in
// its Binary table and that is never installed. Windows Installer runs them deferred
// and not impersonated, as LocalSystem, which may register a task for the
// Administrators group. Each writes what schtasks said, and its status, to the
// installer's log.
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/win32.hpp"
#include "logon_task/task_definition.hpp"

#include <chrono>
#include <filesystem>
#include <msi.h>
#include <msiquery.h>
#include <stdexcept>
#include <string>

namespace logon_task {
namespace {

namespace fs = std::filesystem;

// Owns an installer handle.
struct MsiHandle {
    MSIHANDLE handle;
    ~MsiHandle() { MsiCloseHandle(handle); }
};

// Writes a line to the installer's log. The text goes in as a field, so that brackets
// in it are not taken for properties.
void log_line(MSIHANDLE install, const std::string& text) {
    const MsiHandle record{MsiCreateRecord(1)};
    MsiRecordSetStringW(record.handle, 0, L"[1]");
    MsiRecordSetStringW(record.handle, 1, base::to_utf16("Halvane Quindle: " + text).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.handle);
}

// What a deferred action is given: the value of the property named after it, which an
// immediate action set while the install's properties were at hand.
std::wstring custom_action_data(MSIHANDLE install) {
    wchar_t none[1] = L"";
    DWORD length = 0;
    MsiGetPropertyW(install, L"CustomActionData", none, &length);
    std::wstring value(length + 1, L'\0');
    length = static_cast<DWORD>(value.size());
    const UINT status = MsiGetPropertyW(install, L"CustomActionData", value.data(), &length);
    if (status != ERROR_SUCCESS) {
        throw base::system_error("CustomActionData", status);
    }
    value.resize(length);
    return value;
}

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

// Text in the OEM code page, which console programs write when their output is a file.
std::string from_oem(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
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
            .output = from_oem(read_all(output.get())),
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

// Registers the task for the program named in the action's data, replacing a task of
// the same name. On a first install a failure fails the install: it was asked to start
// the program at logon, nothing is lost, and an administrator can install again with
// AUTOSTART=0. In an upgrade the older version is already gone (RemoveExistingProducts
// runs before this install's files), so failing would leave the machine without the
// program: the failure is logged and the upgrade goes on, without a task.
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
        const TemporaryFile definition{new_temporary_file()};
        write_utf16(definition.path, base::to_utf16(task_definition(registration.program)));
        const Outcome outcome = run_schtasks(L"/Create /TN " + quoted_task_name() + L" /XML \"" +
                                             definition.path.native() + L"\" /F");
        if (outcome.status != 0 || outcome.ended_by_limit) {
            return not_registered(said(outcome));
        }
        log_line(install, "registered the logon task for " + registration.program);
        return ERROR_SUCCESS;
    } catch (const std::exception& error) {
        return not_registered(error.what());
    }
}

// Deletes the task. Never fails the uninstall: a task that is not there is what was
// wanted, and one that cannot be deleted starts nothing once the program is gone.
extern "C" __declspec(dllexport) UINT __stdcall RemoveLogonTask(MSIHANDLE install) {
    using namespace logon_task;
    try {
        const Outcome outcome = run_schtasks(L"/Delete /TN " + quoted_task_name() + L" /F");
        log_line(install, outcome.status == 0 ? std::string("deleted the logon task")
                                              : "no logon task deleted: " + said(outcome));
    } catch (const std::exception& error) {
        log_line(install, std::string("no logon task deleted: ") + error.what());
    }
    return ERROR_SUCCESS;
}
