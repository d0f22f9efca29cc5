#include "app/win32_system.hpp"

#include "app/entry.hpp"
#include "base/no_link_file.hpp"
#include "base/win32.hpp"

#include <objbase.h>
#include <shellapi.h>

#include <memory>

namespace app {
namespace {

// Looks a function up in shell32, loaded from the system folder only.
template <typename Function> Function* shell_function(const char* name) {
    return base::find_function<Function>(
        LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), name);
}

bool is_valid(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// Once per process: a windowed program has no console of its own.
bool attach_parent_console() {
    static const bool attached = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    return attached;
}

// The standard handle, or the parent's console when the program was given none.
HANDLE standard_handle(DWORD which, const wchar_t* console_name) {
    HANDLE handle = GetStdHandle(which);
    if (is_valid(handle)) {
        return handle;
    }
    if (!attach_parent_console()) {
        return nullptr;
    }
    handle = CreateFileW(console_name, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (!is_valid(handle)) {
        return nullptr;
    }
    SetStdHandle(which, handle);
    return handle;
}

struct ComUninitializer {
    void operator()(void* /*token*/) const noexcept { CoUninitialize(); }
};
// Held while the shell is asked; empty when COM could not be had.
using ComApartment = std::unique_ptr<void, ComUninitializer>;

// ShellExecute's and ShellExecuteEx's documentation: the shell may hand the request to
// extensions that COM activates, so COM is initialised first, apartment-threaded with
// OLE1 DDE off. A failure leaves the request to go on without it.
ComApartment enter_com_apartment() {
    static int token = 0;
    const HRESULT result =
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // S_FALSE (already initialised on this thread) wants its CoUninitialize too.
    return ComApartment(SUCCEEDED(result) ? &token : nullptr);
}

// The owner window of an elevation request. Microsoft's compatibility-fix documentation:
// a request without one brings its prompt up behind, flashing on the taskbar, where a
// script's user never sees it. The console of the prompt that started this copy
// (attached to for that), or else whichever window is in front.
HWND prompt_owner() {
    attach_parent_console();
    if (const HWND console = GetConsoleWindow()) {
        return console;
    }
    return GetForegroundWindow();
}

} // namespace

std::vector<std::string> command_line_arguments() {
    int count = 0;
    const base::LocalMemory<wchar_t*> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
    std::vector<std::string> result;
    for (int i = 1; arguments && i < count; ++i) {
        result.push_back(base::to_utf8(arguments.get()[i]));
    }
    return result;
}

// IsUserAnAdmin's documentation advises calling CheckTokenMembership directly. With no
// token given it checks the thread's (or the process's) own, and counts only enabled
// groups: the filtered token that User Account Control gives an administrator who has
// not elevated holds Administrators for deny only, and is no member.
bool is_admin() {
    BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof administrators;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
        return false;
    }
    BOOL member = FALSE;
    return CheckTokenMembership(nullptr, administrators, &member) && member;
}

std::optional<std::string> request_elevation(const std::filesystem::path& program,
                                             const std::string& parameters) {
    using ShellExecuteFunction = decltype(ShellExecuteW);
    const auto shell_execute = shell_function<ShellExecuteFunction>("ShellExecuteW");
    if (shell_execute == nullptr) {
        return "ShellExecuteW: " + base::error_text(GetLastError());
    }
    const ComApartment com = enter_com_apartment();
    shell_execute(prompt_owner(), L"runas", program.c_str(), base::to_utf16(parameters).c_str(),
                  program.parent_path().c_str(), SW_HIDE);
    return std::nullopt;
}

std::optional<int> run_elevated(const std::filesystem::path& program,
                                const std::string& parameters) {
    using ShellExecuteExFunction = decltype(ShellExecuteExW);
    const auto shell_execute = shell_function<ShellExecuteExFunction>("ShellExecuteExW");
    if (shell_execute == nullptr) {
        return std::nullopt;
    }
    const std::wstring wide_parameters = base::to_utf16(parameters);
    const std::filesystem::path directory = program.parent_path();
    const ComApartment com = enter_com_apartment();
    SHELLEXECUTEINFOW request{
        .cbSize = sizeof(SHELLEXECUTEINFOW),
        // A script waits for this run: a failure must come back as a status, not as a
        // box of the shell's, which SEE_MASK_FLAG_NO_UI keeps away. That flag keeps away
        // "any user interface (UI) including error dialogs, security warnings", so the
        // attachment check's warning for a program that carries the mark of the web (a
        // zip unpacked by Explorer) would fail the launch unseen: SEE_MASK_NOZONECHECKS
        // skips that check ("bypass zone checking put into place by
        // IAttachmentExecute"). SEE_MASK_NOASYNC: the launch is done when the call
        // returns, as a caller that waits needs. The elevation prompt is Windows' own
        // (consent.exe), not the shell's.
        .fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOZONECHECKS |
                 SEE_MASK_NOASYNC,
        .hwnd = prompt_owner(),
        .lpVerb = L"runas",
        .lpFile = program.c_str(),
        .lpParameters = wide_parameters.c_str(),
        .lpDirectory = directory.c_str(),
        .nShow = SW_HIDE,
    };
    if (!shell_execute(&request)) {
        return std::nullopt; // ERROR_CANCELLED when the prompt was declined
    }
    const base::UniqueHandle process = base::make_handle(request.hProcess);
    DWORD status = 0;
    if (!process || WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.get(), &status)) {
        return std::nullopt;
    }
    // Exit statuses are 32-bit words; the entry hands this one on unchanged.
    return static_cast<int>(status);
}

void write_output(std::string_view text) {
    const HANDLE output = standard_handle(STD_OUTPUT_HANDLE, L"CONOUT$");
    if (output == nullptr) {
        return;
    }
    DWORD written = 0;
    if (is_console(output)) {
        const std::wstring wide = base::to_utf16(text);
        WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

bool read_line() {
    const HANDLE input = standard_handle(STD_INPUT_HANDLE, L"CONIN$");
    if (input == nullptr) {
        return false;
    }
    const bool console = is_console(input);
    bool read_any = false;
    for (;;) {
        wchar_t character = 0;
        char byte = 0;
        DWORD read = 0;
        const BOOL ok = console ? ReadConsoleW(input, &character, 1, &read, nullptr)
                                : ReadFile(input, &byte, 1, &read, nullptr);
        if (!ok || read == 0) {
            return read_any; // the end of the input ends a last line without a break
        }
        read_any = true;
        if ((console ? character : static_cast<wchar_t>(byte)) == L'\n') {
            return true;
        }
    }
}

std::string to_ansi(std::string_view text) {
    return base::to_code_page(base::to_utf16(text), CP_ACP);
}

bool write_crash_log(const std::filesystem::path& directory, std::string_view error) {
    const auto path = directory / L"crash_log.txt";
    base::UniqueHandle file;
    try {
        // A link planted at the name is refused before anything is emptied, so the
        // file it points to keeps every byte.
        file = base::open_no_link_file(path, GENERIC_WRITE, 0);
    } catch (const std::exception&) {
        return false;
    }
    // Empty it: a new handle's file pointer is at the start.
    if (!SetEndOfFile(file.get())) {
        return false;
    }
    const std::string bytes = to_ansi(crash_log_text(error));
    DWORD written = 0;
    return WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
           written == bytes.size();
}

void show_error_box(std::string_view error) {
    MessageBoxW(nullptr, base::to_utf16(error_box_text(error)).c_str(), L"Halvane Quindle Error",
                MB_OK);
}

} // namespace app
