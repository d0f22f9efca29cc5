// The installer's custom actions around a running copy and a moved install, in the same
// DLL as the logon task's. The close and the start are immediate, so that they run in
// the installer's own context (an elevated msiexec in the user's session, or SYSTEM as a
// fleet tool runs it) and hand the closed copies' sessions on in a property; the move and
// the logs' removal are deferred and not impersonated, as LocalSystem. None of them fails
// the install: what they cannot do is logged, with the system's text.
#include "app/close_request.hpp"
#include "base/win32.hpp"
#include "msi_session.hpp"
#include "upgrade/upgrade_plan.hpp"

#include <shlobj.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace upgrade {
namespace {

using installer::log_line;
using Clock = std::chrono::steady_clock;

constexpr wchar_t PROGRAM_FILE[] = L"HalvaneQuindle.exe";
// How long each copy gets to take its block out and end once asked.
constexpr std::chrono::seconds CLOSE_TIME_LIMIT{10};
// From the close to the start, in the same sequence: the sessions of the copies found.
constexpr wchar_t CLOSED_SESSIONS[] = L"HqClosedSessions";
// The new version's argument: a copy that finds another running ends without a box.
constexpr wchar_t START_ARGUMENTS[] = L"--logon";

struct RunningCopy {
    DWORD id;
    unsigned long session;
    base::UniqueHandle process;
};

bool same_path(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring in_folder(const std::wstring& folder, std::wstring_view name) {
    return base::to_utf16(upgrade::in_folder(base::to_utf8(folder), base::to_utf8(name)));
}

// Where the program is or was installed: this install's target and, in an upgrade, the
// folder that the older version recorded or registered as its InstallLocation.
std::vector<std::wstring> installed_programs(MSIHANDLE install) {
    std::vector<std::wstring> programs{installer::formatted(install, L"[#HalvaneQuindle.exe]")};
    const std::wstring remembered = installer::property(install, L"REMEMBEREDFOLDER");
    if (!remembered.empty()) {
        programs.push_back(in_folder(remembered, PROGRAM_FILE));
    }
    std::wstring older = installer::property(install, L"WIX_UPGRADE_DETECTED");
    while (!older.empty()) {
        const std::size_t end = std::min(older.find(L';'), older.size());
        const std::wstring code = older.substr(0, end);
        older.erase(0, std::min(end + 1, older.size()));
        wchar_t location[MAX_PATH + 1] = L"";
        DWORD length = MAX_PATH + 1;
        if (MsiGetProductInfoW(code.c_str(), INSTALLPROPERTY_INSTALLLOCATION, location, &length) ==
                ERROR_SUCCESS &&
            length > 0) {
            programs.push_back(in_folder(location, PROGRAM_FILE));
        }
    }
    return programs;
}

std::optional<std::wstring> image_path(HANDLE process) {
    wchar_t path[32768];
    DWORD length = 32768;
    if (!QueryFullProcessImageNameW(process, 0, path, &length)) {
        return std::nullopt;
    }
    return std::wstring(path, length);
}

// Every running process of one of the programs, with its session.
std::vector<RunningCopy> running_copies(MSIHANDLE install,
                                        const std::vector<std::wstring>& programs) {
    const base::UniqueHandle snapshot =
        base::make_handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        throw base::system_error("CreateToolhelp32Snapshot");
    }
    std::vector<RunningCopy> copies;
    PROCESSENTRY32W entry{.dwSize = sizeof(PROCESSENTRY32W)};
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (!same_path(entry.szExeFile, PROGRAM_FILE)) {
            continue;
        }
        base::UniqueHandle process = base::make_handle(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
        if (!process) {
            log_line(install, "could not look at process " + std::to_string(entry.th32ProcessID) +
                                  " (" + base::to_utf8(PROGRAM_FILE) +
                                  "): " + base::error_text(GetLastError()));
            continue;
        }
        const std::optional<std::wstring> path = image_path(process.get());
        bool installed = false;
        for (const std::wstring& program : programs) {
            installed = installed || (path && same_path(*path, program));
        }
        DWORD session = 0;
        if (!installed || !ProcessIdToSessionId(entry.th32ProcessID, &session)) {
            continue;
        }
        copies.push_back(
            {.id = entry.th32ProcessID, .session = session, .process = std::move(process)});
    }
    return copies;
}

std::string copy_text(const RunningCopy& copy) {
    return "the copy in session " + std::to_string(copy.session) + " (process " +
           std::to_string(copy.id) + ")";
}

// Sets the close event and waits for each copy, CLOSE_TIME_LIMIT in all; then takes the
// request back, so that the new version, started later, runs.
void close_copies(MSIHANDLE install, const std::vector<RunningCopy>& copies) {
    const base::UniqueHandle event =
        base::make_handle(OpenEventW(EVENT_MODIFY_STATE, FALSE, app::CLOSE_EVENT));
    if (!event || !SetEvent(event.get())) {
        log_line(install, "could not ask the running copy to close (" +
                              base::error_text(GetLastError()) +
                              "): it is left to Windows Installer's Restart Manager");
        return;
    }
    const auto asked = Clock::now();
    const auto deadline = asked + CLOSE_TIME_LIMIT;
    for (const RunningCopy& copy : copies) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now()));
        const DWORD waited = WaitForSingleObject(copy.process.get(), static_cast<DWORD>(left.count()));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        if (waited == WAIT_OBJECT_0) {
            log_line(install, "closed " + copy_text(copy) + " in " + std::to_string(took) + " ms");
        } else {
            log_line(install, copy_text(copy) + " did not end within " +
                                  std::to_string(CLOSE_TIME_LIMIT.count()) +
                                  " s of the request to close: it is left to Windows "
                                  "Installer's Restart Manager");
        }
    }
    ResetEvent(event.get());
}

} // namespace
} // namespace upgrade

// Before InstallValidate, in an install, upgrade, repair and uninstall alike: asks every
// running copy of the installed exe to close, in whichever session it runs, so that
// InstallValidate's files-in-use check and Restart Manager find nothing to close, and
// nothing waits for a restart. Writes the copies' sessions to CLOSED_SESSIONS.
extern "C" __declspec(dllexport) UINT __stdcall CloseRunningCopies(MSIHANDLE install) {
    using namespace upgrade;
    try {
        const std::vector<RunningCopy> copies = running_copies(install, installed_programs(install));
        if (copies.empty()) {
            log_line(install, "no copy of the program is running");
            return ERROR_SUCCESS;
        }
        std::vector<unsigned long> sessions;
        for (const RunningCopy& copy : copies) {
            sessions.push_back(copy.session);
        }
        installer::set_property(install, CLOSED_SESSIONS, base::to_utf16(sessions_text(sessions)));
        close_copies(install, copies);
    } catch (const std::exception& error) {
        log_line(install, std::string("could not close the running copies: ") + error.what());
    }
    return ERROR_SUCCESS;
}

namespace upgrade {
namespace {

bool token_is_system(HANDLE token) {
    alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) {
        throw base::system_error("GetTokenInformation");
    }
    return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid);
}

// Whether the token's user is an administrator with the rights in force. CheckTokenMembership
// takes an impersonation token, or the caller's own (null).
bool token_is_admin(HANDLE token) {
    base::UniqueHandle identification;
    if (token != nullptr) {
        HANDLE duplicate = nullptr;
        if (!DuplicateToken(token, SecurityIdentification, &duplicate)) {
            throw base::system_error("DuplicateToken");
        }
        identification = base::make_handle(duplicate);
    }
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) {
        throw base::system_error("CreateWellKnownSid");
    }
    BOOL member = FALSE;
    if (!CheckTokenMembership(identification.get(), sid, &member)) {
        throw base::system_error("CheckTokenMembership");
    }
    return member != FALSE;
}

InstallerContext installer_context() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) {
        throw base::system_error("OpenProcessToken");
    }
    const base::UniqueHandle token = base::make_handle(own);
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
        throw base::system_error("ProcessIdToSessionId");
    }
    return {.is_system = token_is_system(token.get()),
            .is_admin = token_is_admin(nullptr),
            .session = session};
}

std::wstring folder_of(const std::wstring& program) {
    return program.substr(0, program.find_last_of(L'\\') + 1);
}

// The command line of the start: exactly the installed exe's full path, quoted.
std::wstring start_command_line(const std::wstring& program) {
    return L"\"" + program + L"\" " + START_ARGUMENTS;
}

void start_directly(const std::wstring& program) {
    std::wstring command_line = start_command_line(program);
    const std::wstring folder = folder_of(program);
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
        throw base::system_error("CreateProcessW");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// The session user's token with administrator rights in force. Microsoft's contract
// (GetTokenInformation, TokenLinkedToken): for a user whose logon was split by UAC
// (TokenElevationTypeLimited) the linked token is the elevated one, and a caller that
// holds SeTcbPrivilege, as LocalSystem does, gets it as a primary token that
// CreateProcessAsUserW takes. A full token is used as it is; a user who is no
// administrator gets nothing started, as the program needs the rights.
base::UniqueHandle elevated_token(base::UniqueHandle user) {
    TOKEN_ELEVATION_TYPE type{};
    DWORD length = 0;
    if (!GetTokenInformation(user.get(), TokenElevationType, &type, sizeof type, &length)) {
        throw base::system_error("GetTokenInformation(TokenElevationType)");
    }
    if (type == TokenElevationTypeLimited) {
        TOKEN_LINKED_TOKEN linked{};
        if (!GetTokenInformation(user.get(), TokenLinkedToken, &linked, sizeof linked, &length)) {
            throw base::system_error("GetTokenInformation(TokenLinkedToken)");
        }
        return base::make_handle(linked.LinkedToken);
    }
    if (!token_is_admin(user.get())) {
        throw std::runtime_error("the session's user is not an administrator");
    }
    return user;
}

struct EnvironmentDestroyer {
    void operator()(void* block) const noexcept { DestroyEnvironmentBlock(block); }
};

// Microsoft's contract for starting a program in another session from a service:
// WTSQueryUserToken (callable by LocalSystem alone) gives the primary token of the
// user logged on to the session, and CreateProcessAsUserW with lpDesktop
// "winsta0\default" puts the program on that session's interactive desktop, with the
// user's own environment (CreateEnvironmentBlock).
void start_as_session_user(const std::wstring& program, unsigned long session) {
    HANDLE user = nullptr;
    if (!WTSQueryUserToken(session, &user)) {
        throw base::system_error("WTSQueryUserToken");
    }
    const base::UniqueHandle token = elevated_token(base::make_handle(user));
    void* block = nullptr;
    if (!CreateEnvironmentBlock(&block, token.get(), FALSE)) {
        throw base::system_error("CreateEnvironmentBlock");
    }
    const std::unique_ptr<void, EnvironmentDestroyer> environment(block);
    std::wstring command_line = start_command_line(program);
    const std::wstring folder = folder_of(program);
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW), .lpDesktop = desktop};
    PROCESS_INFORMATION process{};
    if (!CreateProcessAsUserW(token.get(), program.c_str(), command_line.data(), nullptr, nullptr,
                              FALSE, CREATE_UNICODE_ENVIRONMENT, environment.get(), folder.c_str(),
                              &startup, &process)) {
        throw base::system_error("CreateProcessAsUserW");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void start_in(MSIHANDLE install, const InstallerContext& context, const std::wstring& program,
              unsigned long session) {
    const std::string where = "in session " + std::to_string(session);
    const StartDecision decision = start_path(context, session);
    try {
        switch (decision.path) {
        case StartPath::none:
            log_line(install, "the program was not started " + where + ": " + decision.why_not);
            return;
        case StartPath::direct:
            start_directly(program);
            log_line(install, "started " + base::to_utf8(program) + " " + where);
            return;
        case StartPath::user_token:
            start_as_session_user(program, session);
            log_line(install, "started " + base::to_utf8(program) + " " + where +
                                  " as the session's user");
            return;
        }
    } catch (const std::exception& error) {
        log_line(install, "the program was not started " + where + ": " + error.what());
    }
}

} // namespace
} // namespace upgrade

// After InstallFinalize, in an install, an upgrade and a repair, not in an uninstall;
// and at the end of an install that failed or was cancelled, once the rollback has put
// the older version back: starts the installed exe with --logon in each session where
// CloseRunningCopies found a copy, unless a copy runs there still (one that did not
// answer). A start that fails is logged and fails nothing.
extern "C" __declspec(dllexport) UINT __stdcall StartClosedCopies(MSIHANDLE install) {
    using namespace upgrade;
    try {
        const std::vector<unsigned long> sessions =
            sessions_from(base::to_utf8(installer::property(install, CLOSED_SESSIONS)));
        if (sessions.empty()) {
            log_line(install, "no copy was running, so none is started");
            return ERROR_SUCCESS;
        }
        const std::wstring program = installer::formatted(install, L"[#HalvaneQuindle.exe]");
        const std::vector<RunningCopy> still_running = running_copies(install, {program});
        const InstallerContext context = installer_context();
        for (const unsigned long session : sessions) {
            bool runs = false;
            for (const RunningCopy& copy : still_running) {
                runs = runs || copy.session == session;
            }
            if (runs) {
                log_line(install, "a copy still runs in session " + std::to_string(session) +
                                      ", so none is started there");
                continue;
            }
            start_in(install, context, program, session);
        }
    } catch (const std::exception& error) {
        log_line(install, std::string("the program was not started: ") + error.what());
    }
    return ERROR_SUCCESS;
}
