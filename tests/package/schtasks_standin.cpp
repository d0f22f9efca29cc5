// Stands in for Wine's schtasks.exe, whose task store keeps too little of a definition
// to check it. Copied over C:\windows\system32\schtasks.exe, with schtasks.exe set to
// "native" in HKCU\Software\Wine\DllOverrides, it hands each call on to Wine's own
// schtasks (so that the task store changes as it would) and writes down, in
// C:\schtasks-record:
//   calls.txt         a line for each call: the exit status and the arguments, tab-separated
//   definition-N.xml  the file that the N-th call named after /XML, as it was given
// While a file "refuse-create" stands there, it answers /Create itself, as a Task
// Scheduler that refuses the task would: a line on standard output and status 1.
// While a file "hang-create" stands there, it never answers /Create, as a Task
// Scheduler that hangs: it writes the call down with the status "hung", holds the file
// "hanging" open, made to be deleted when its handle closes, that is when the process
// is ended, and sleeps.
#include "base/win32.hpp"

#include <algorithm>
#include <shellapi.h>
#include <string>
#include <vector>

namespace {

const wchar_t* const RECORD = L"C:\\schtasks-record";

std::vector<std::wstring> arguments() {
    int count = 0;
    const base::LocalMemory<wchar_t*> list(CommandLineToArgvW(GetCommandLineW(), &count));
    return std::vector<std::wstring>(list.get() + 1, list.get() + count);
}

int call_count() {
    const base::UniqueHandle file =
        base::make_handle(CreateFileW((std::wstring(RECORD) + L"\\calls.txt").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    int lines = 0;
    char buffer[4096];
    DWORD read = 0;
    while (file && ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        lines += static_cast<int>(std::count(buffer, buffer + read, '\n'));
    }
    return lines;
}

// The load order of schtasks.exe in this prefix: "native" runs this stand-in,
// "builtin" Wine's own. Wine reads it when a process starts; WINEDLLOVERRIDES set here
// would not reach a child.
void set_load_order(const wchar_t* order) {
    const auto size = static_cast<DWORD>((wcslen(order) + 1) * sizeof(wchar_t));
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", L"schtasks.exe", REG_SZ,
                    order, size);
}

DWORD run_wine_schtasks() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command_line = GetCommandLineW();
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION process{};
    set_load_order(L"builtin");
    const BOOL started = CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    if (!started) {
        set_load_order(L"native");
        return 255;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    set_load_order(L"native");
    DWORD status = 255;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

void append_line(const std::string& line) {
    const base::UniqueHandle file =
        base::make_handle(CreateFileW((std::wstring(RECORD) + L"\\calls.txt").c_str(),
                                      FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
    DWORD written = 0;
    WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string call_line(std::string_view status, const std::vector<std::wstring>& args) {
    std::string line(status);
    for (const std::wstring& arg : args) {
        line += '\t' + base::to_utf8(arg);
    }
    return line + '\n';
}

bool standing(const wchar_t* name) {
    return GetFileAttributesW((std::wstring(RECORD) + L"\\" + name).c_str()) !=
           INVALID_FILE_ATTRIBUTES;
}

[[noreturn]] void hang(const std::vector<std::wstring>& args) {
    const HANDLE hanging = CreateFileW((std::wstring(RECORD) + L"\\hanging").c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                       FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    static_cast<void>(hanging);
    append_line(call_line("hung", args));
    for (;;) {
        Sleep(INFINITE);
    }
}

} // namespace

int wmain() {
    CreateDirectoryW(RECORD, nullptr);
    const std::vector<std::wstring> args = arguments();
    const int call = call_count() + 1;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (_wcsicmp(args[i].c_str(), L"/XML") == 0) {
            const std::wstring copy =
                std::wstring(RECORD) + L"\\definition-" + std::to_wstring(call) + L".xml";
            CopyFileW(args[i + 1].c_str(), copy.c_str(), FALSE);
        }
    }
    const bool create = !args.empty() && _wcsicmp(args[0].c_str(), L"/Create") == 0;
    if (create && standing(L"hang-create")) {
        hang(args);
    }
    const bool refuse = create && standing(L"refuse-create");
    DWORD status = 1;
    if (refuse) {
        const std::string message = "ERROR: The task was refused by the test.\r\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), message.data(),
                  static_cast<DWORD>(message.size()), &written, nullptr);
    } else {
        status = run_wine_schtasks();
    }
    append_line(call_line(std::to_string(status), args));
    return static_cast<int>(status);
}
