// Stands in for the system's ipconfig.exe in a test prefix: appends one line to the
// file that HQ_IPCONFIG_RECORD names for every run,
//   <its own path> TAB <its arguments> TAB <"block" or "no block">
// the last saying whether the hosts file held the program's block at that moment, so
// that a test sees which change of the file the run came after. When HQ_IPCONFIG_DELAY_MS
// names a number of milliseconds, it then takes that long before it ends, as a slow
// flush would: the line is the sign that the run has begun. A test that is done with a
// slow run sets the event RELEASE_EVENT, and the run ends at once: a test never ends a
// run by force, since Wine leaves the console host of a console program killed during
// its start running, holding the test's output open. Exits 0, as Windows'
// ipconfig /flushdns does; 2 when there is nowhere to write.

#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>

namespace ipconfig_recorder {

// The same name as in the tests' support.
constexpr wchar_t RELEASE_EVENT[] = L"HalvaneQuindleTests.IpconfigRelease";

std::string utf8(std::wstring_view text) {
    const int size = static_cast<int>(text.size());
    std::string narrow(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), size,
                                                                    nullptr, 0, nullptr, nullptr)),
                       '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(),
                        static_cast<int>(narrow.size()), nullptr, nullptr);
    return narrow;
}

std::wstring own_path() {
    wchar_t buffer[MAX_PATH * 4]{};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    return std::wstring(buffer, length);
}

// The command line after the program's name, quoted or not.
std::wstring_view arguments() {
    std::wstring_view line = GetCommandLineW();
    if (line.starts_with(L'"')) {
        const std::size_t end = line.find(L'"', 1);
        line.remove_prefix(end == std::wstring_view::npos ? line.size() : end + 1);
    } else {
        const std::size_t end = line.find(L' ');
        line.remove_prefix(end == std::wstring_view::npos ? line.size() : end);
    }
    while (line.starts_with(L' ')) {
        line.remove_prefix(1);
    }
    return line;
}

bool hosts_has_block() {
    wchar_t directory[MAX_PATH + 1]{};
    GetSystemDirectoryW(directory, MAX_PATH + 1);
    const std::wstring path = std::wstring(directory) + L"\\drivers\\etc\\hosts";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::string bytes;
    char chunk[65536];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) {
        bytes.append(chunk, read);
    }
    CloseHandle(file);
    return bytes.find("### HALVANE AD BLOCK START ###") != std::string::npos;
}

int record() {
    wchar_t record_path[MAX_PATH * 4]{};
    if (GetEnvironmentVariableW(L"HQ_IPCONFIG_RECORD", record_path, MAX_PATH * 4) == 0) {
        return 2;
    }
    const HANDLE file = CreateFileW(record_path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 2;
    }
    const std::string line = utf8(own_path()) + "\t" + utf8(arguments()) + "\t" +
                             (hosts_has_block() ? "block" : "no block") + "\n";
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == line.size() ? 0 : 2;
}

// The time that HQ_IPCONFIG_DELAY_MS asks for; none when it is not set.
DWORD delay_milliseconds() {
    wchar_t text[32]{};
    const DWORD length = GetEnvironmentVariableW(L"HQ_IPCONFIG_DELAY_MS", text, 32);
    if (length == 0 || length >= 32) {
        return 0;
    }
    return static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
}

// Takes the time that HQ_IPCONFIG_DELAY_MS asks for, or less once the test releases it.
void take_the_delay() {
    const DWORD delay = delay_milliseconds();
    if (delay == 0) {
        return;
    }
    const HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, RELEASE_EVENT);
    if (release == nullptr) {
        Sleep(delay);
        return;
    }
    WaitForSingleObject(release, delay);
    CloseHandle(release);
}

} // namespace ipconfig_recorder

int wmain() {
    const int status = ipconfig_recorder::record();
    ipconfig_recorder::take_the_delay();
    return status;
}
