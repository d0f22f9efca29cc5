// Stands in for Wine's schtasks.exe, whose task store keeps too little of a definition
// to check it. Copied over C:\windows\system32\schtasks.exe, with schtasks.exe set to
// "native" in HKCU\Software\Wine\DllOverrides, it hands each call on to Wine's own
// schtasks (so that the task store changes as it would) and writes down, in
// C:\schtasks-record:
//   calls.txt         a line for each call: the exit status and the arguments, tab-separated
//   definition-N.xml  the file that the N-th call named after /XML, as it was given
// While a file "refuse-create" (or "refuse-query", "refuse-delete") stands there, it
// answers /Create (/Query, /Delete) itself, as a Task Scheduler that refuses the task
// would: a line on standard output and status 1.
// While a file "hang-create" stands there, it registers the task as asked and then never
// answers, as a Task Scheduler that registered the task and hangs before it says so: it
// writes the call down with the status "hung", holds the file "hanging" open, made to be
// deleted when its handle closes, that is when the process is ended, and sleeps.
//
// Wine's schtasks has no /Query and no /Change /Disable; the stand-in answers those
// itself, from its own copy of the registered definition (registered.xml, kept while
// Wine's task store holds the task), as Windows documents them: /Query /XML prints the
// definition; /Change /Disable sets the task's Enabled to false. Where there is no task,
// /Query, /Change and /Delete fail as Windows' schtasks does, which Wine's /Delete does
// without a word: "ERROR: " and the system's text for ERROR_FILE_NOT_FOUND, status 1.
#include "base/win32.hpp"

#include <algorithm>
#include <cwctype>
#include <optional>
#include <shellapi.h>
#include <string>
#include <string_view>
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

// Whether the test has the action refused: a file "refuse-" and the action's name, in
// lower case.
bool refused(const std::wstring& action) {
    std::wstring name = L"refuse-" + action.substr(action.starts_with(L'/') ? 1 : 0);
    std::transform(name.begin(), name.end(), name.begin(), towlower);
    return standing(name.c_str());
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

std::wstring record_file(const wchar_t* name) {
    return std::wstring(RECORD) + L"\\" + name;
}

bool is(const std::wstring& arg, const wchar_t* name) {
    return _wcsicmp(arg.c_str(), name) == 0;
}

// The value after the named switch, or empty.
std::wstring value_of(const std::vector<std::wstring>& args, const wchar_t* name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (is(args[i], name)) {
            return args[i + 1];
        }
    }
    return {};
}

bool in_wines_store(const std::vector<std::wstring>& args) {
    const std::wstring store = L"C:\\windows\\system32\\tasks\\" + value_of(args, L"/TN");
    return GetFileAttributesW(store.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool task_registered(const std::vector<std::wstring>& args) {
    return in_wines_store(args) &&
           GetFileAttributesW(record_file(L"registered.xml").c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write_out(std::string_view text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// The registered definition, UTF-16 little-endian after its byte-order mark.
std::wstring read_definition() {
    const base::UniqueHandle file =
        base::make_handle(CreateFileW(record_file(L"registered.xml").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (file && ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        bytes.append(buffer, read);
    }
    std::wstring text(bytes.size() / 2, L'\0');
    std::copy_n(bytes.data(), text.size() * 2, reinterpret_cast<char*>(text.data()));
    return text;
}

void write_definition(const std::wstring& text) {
    const base::UniqueHandle file =
        base::make_handle(CreateFileW(record_file(L"registered.xml").c_str(), GENERIC_WRITE, 0,
                                      nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), &written,
              nullptr);
}

void disable() {
    std::wstring xml = read_definition();
    const auto settings = xml.find(L"<Settings>");
    const auto enabled = xml.find(L"<Enabled>", settings);
    const auto end = xml.find(L"</Enabled>", enabled);
    if (settings != std::wstring::npos && enabled != std::wstring::npos) {
        xml.replace(enabled + 9, end - enabled - 9, L"false");
    }
    write_definition(xml);
}

// What Windows' schtasks prints for a task that is not there: the system's text for
// the error that Task Scheduler answers (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
void write_not_found() {
    write_out("ERROR: " + base::error_text(ERROR_FILE_NOT_FOUND) + "\r\n");
}

// The calls that Wine's schtasks cannot answer as Windows' does: a status, or none to
// hand the call on.
std::optional<DWORD> answer_itself(const std::vector<std::wstring>& args) {
    const bool query = is(args[0], L"/Query") && !value_of(args, L"/TN").empty();
    bool disabling = false;
    for (const std::wstring& arg : args) {
        disabling = disabling || is(arg, L"/Disable");
    }
    const bool change = is(args[0], L"/Change") && disabling;
    const bool removal = is(args[0], L"/Delete");
    if (removal && !in_wines_store(args)) {
        write_not_found();
        return 1;
    }
    if (!query && !change) {
        return std::nullopt;
    }
    if (!task_registered(args)) {
        write_not_found();
        return 1;
    }
    if (query) {
        const std::wstring xml = read_definition();
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), xml.data(),
                  static_cast<DWORD>(xml.size() * sizeof(wchar_t)), &written, nullptr);
        return 0;
    }
    disable();
    write_out("SUCCESS: The parameters of the scheduled task have been changed.\r\n");
    return 0;
}

} // namespace

int wmain() {
    CreateDirectoryW(RECORD, nullptr);
    const std::vector<std::wstring> args = arguments();
    const int call = call_count() + 1;
    const std::wstring definition = value_of(args, L"/XML");
    if (!definition.empty()) {
        const std::wstring copy =
            std::wstring(RECORD) + L"\\definition-" + std::to_wstring(call) + L".xml";
        CopyFileW(definition.c_str(), copy.c_str(), FALSE);
    }
    if (args.empty()) {
        return static_cast<int>(run_wine_schtasks());
    }
    const bool create = is(args[0], L"/Create");
    DWORD status = 1;
    if (refused(args[0])) {
        write_out("ERROR: The task was refused by the test.\r\n");
    } else if (const std::optional<DWORD> answer = answer_itself(args)) {
        status = *answer;
    } else {
        status = run_wine_schtasks();
        if (status == 0 && create && !definition.empty()) {
            CopyFileW(definition.c_str(), record_file(L"registered.xml").c_str(), FALSE);
        }
        if (status == 0 && is(args[0], L"/Delete")) {
            DeleteFileW(record_file(L"registered.xml").c_str());
        }
        if (create && standing(L"hang-create")) {
            hang(args);
        }
    }
    append_line(call_line(std::to_string(status), args));
    return static_cast<int>(status);
}
