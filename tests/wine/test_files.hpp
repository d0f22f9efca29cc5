#pragma once

// File helpers for the Windows-side tests. They go straight to Win32, so that what
// a test sets up or reads back does not depend on the code under test.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace test_files {

namespace fs = std::filesystem;

inline const fs::path HOSTS_FILE = L"C:\\Windows\\System32\\drivers\\etc\\hosts";
// The same file as the program names it: in the folder that the prefix's DataBasePath
// names, which Wine sets to C:\windows\system32\drivers\etc.
inline const std::string HOSTS_PATH_USED = "C:\\windows\\system32\\drivers\\etc\\hosts";

inline std::string utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    std::string narrow(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), size,
                                                                    nullptr, 0, nullptr, nullptr)),
                       '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(),
                        static_cast<int>(narrow.size()), nullptr, nullptr);
    return narrow;
}

// The folder of the test executable, which the code under test takes as its program
// directory.
inline fs::path exe_directory() {
    wchar_t buffer[MAX_PATH * 4]{};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    return fs::path(std::wstring_view(buffer, length)).parent_path();
}

// The whole file, or nothing when it cannot be opened (missing, a directory, locked).
inline std::optional<std::string> read_file(const fs::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) {
        bytes.append(chunk, read);
    }
    CloseHandle(file);
    return bytes;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << utf8(path.native());
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == bytes.size()) << utf8(path.native());
}

inline bool present(const fs::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool is_folder(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Removes a file or an empty directory at the path; nothing there is fine.
inline void delete_path(const fs::path& path) {
    if (is_folder(path)) {
        RemoveDirectoryW(path.c_str());
    } else {
        DeleteFileW(path.c_str());
    }
}

inline std::set<std::wstring> names_in(const fs::path& directory) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        names.insert(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

inline std::uint64_t ticks(const FILETIME& time) {
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

// The file's last-write time in 100 ns ticks.
inline std::uint64_t write_ticks(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    return ticks(data.ftLastWriteTime);
}

// Sets the file's last-write time to noon on 1 January 2001, so that any rewrite
// shows, and returns it.
inline std::uint64_t make_old(const fs::path& path) {
    const SYSTEMTIME noon{.wYear = 2001, .wMonth = 1, .wDay = 1, .wHour = 12};
    FILETIME old{};
    SystemTimeToFileTime(&noon, &old);
    const HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &old));
    CloseHandle(file);
    return ticks(old);
}

// Starts a Linux program from the Windows side (Wine starts Unix executables as
// well). Wine's process handle for it does not follow the Linux process, so a caller
// waits for the program's effect instead. False when it did not start.
inline bool start_linux(const wchar_t* program, std::wstring command_line) {
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// Polls every 10 ms, for up to a minute, until the path is there or gone as asked.
inline bool wait_for_presence(const fs::path& path, bool wanted) {
    for (int i = 0; i < 6000; ++i) {
        if ((GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) == wanted) {
            return true;
        }
        Sleep(10);
    }
    return false;
}

// The Linux path of a Windows path, from Wine's kernel32.
inline std::wstring linux_path(const fs::path& path) {
    using Converter = char* (*)(const wchar_t*);
    const auto convert = reinterpret_cast<Converter>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    EXPECT_NE(convert, nullptr) << "not running under Wine";
    char* const converted = convert ? convert(path.c_str()) : nullptr;
    std::wstring result;
    for (const char* c = converted; c && *c; ++c) {
        result += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
}

// A Linux symbolic link at `link` to the existing directory `target` in the same
// folder. Wine shows a link to a directory with FILE_ATTRIBUTE_REPARSE_POINT; one to
// a file looks like the file itself, and CreateSymbolicLinkW makes nothing.
inline void make_linux_link(const fs::path& link, std::wstring_view target) {
    EXPECT_TRUE(start_linux(L"Z:\\bin\\ln", L"ln -s -T \"" + std::wstring(target) + L"\" \"" +
                                                linux_path(link) + L"\""));
    EXPECT_TRUE(wait_for_presence(link, true)) << "no link at " << utf8(link.native());
}

inline void remove_linux_link(const fs::path& link) {
    EXPECT_TRUE(start_linux(L"Z:\\bin\\rm", L"rm -f \"" + linux_path(link) + L"\""));
    EXPECT_TRUE(wait_for_presence(link, false)) << "the link stays at " << utf8(link.native());
}

// A second name for the existing file `target`; false when it cannot be made.
inline bool make_hard_link(const fs::path& link, const fs::path& target) {
    return CreateHardLinkW(link.c_str(), target.c_str(), nullptr) != FALSE;
}

// The number of names the file has, or 0 when it cannot be opened.
inline DWORD link_count(const fs::path& path) {
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL ok = GetFileInformationByHandle(file, &information);
    CloseHandle(file);
    return ok ? information.nNumberOfLinks : 0;
}

// Holds a file open without sharing it, so that every other open fails.
class ExclusiveLock {
  public:
    explicit ExclusiveLock(const fs::path& path)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << utf8(path.native());
    }
    ~ExclusiveLock() { release(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    void release() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

  private:
    HANDLE handle_;
};

// A new empty directory under the temporary folder, removed with all it holds.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        wchar_t base[MAX_PATH + 1]{};
        GetTempPathW(MAX_PATH + 1, base);
        static int serial = 0;
        path_ = fs::path(base) / (L"hq-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++serial));
        fs::create_directories(path_);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Makes another directory the current one while it lives, so that a file the code
// under test finds relative to the current directory instead of the program
// directory goes astray.
class ElsewhereCurrentDirectory {
  public:
    ElsewhereCurrentDirectory() : previous_(fs::current_path()) {
        fs::current_path(elsewhere_.path());
    }
    ~ElsewhereCurrentDirectory() { fs::current_path(previous_); }
    ElsewhereCurrentDirectory(const ElsewhereCurrentDirectory&) = delete;
    ElsewhereCurrentDirectory& operator=(const ElsewhereCurrentDirectory&) = delete;

    const fs::path& path() const { return elsewhere_.path(); }

  private:
    fs::path previous_;
    TemporaryDirectory elsewhere_;
};

// The messages of debug_log.txt in the program directory, one per line, without
// their timestamps. Every line must have the "[YYYY-MM-DD HH:MM:SS] " head and end
// in CR LF; an absent log gives no messages.
inline std::vector<std::string> logged_messages() {
    const std::optional<std::string> log = read_file(exe_directory() / L"debug_log.txt");
    std::vector<std::string> messages;
    if (!log) {
        return messages;
    }
    std::size_t start = 0;
    while (start < log->size()) {
        const std::size_t end = log->find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "log line without CR LF: " << log->substr(start);
            break;
        }
        const std::string line = log->substr(start, end - start);
        const bool stamped =
            line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ';
        EXPECT_TRUE(stamped) << "log line without a timestamp: " << line;
        messages.push_back(stamped ? line.substr(22) : line);
        start = end + 2;
    }
    return messages;
}

// Sets DataBasePath, the resolver's folder for the hosts file, while it lives, and puts
// the prefix's own value back when it goes. Nothing: the value is deleted.
class DataBasePath {
  public:
    DataBasePath(std::optional<std::wstring> value, DWORD type = REG_SZ) {
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        std::wstring old(1024, L'\0');
        DWORD size = static_cast<DWORD>(old.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key_, NAME, nullptr, &old_type_, reinterpret_cast<BYTE*>(old.data()),
                             &size) == ERROR_SUCCESS) {
            old.resize(size / sizeof(wchar_t));
            old_ = old;
        }
        set(value, type);
    }
    ~DataBasePath() {
        set(old_, old_type_);
        RegCloseKey(key_);
    }
    DataBasePath(const DataBasePath&) = delete;
    DataBasePath& operator=(const DataBasePath&) = delete;

  private:
    static constexpr const wchar_t* KEY = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
    static constexpr const wchar_t* NAME = L"DataBasePath";

    void set(const std::optional<std::wstring>& value, DWORD type) {
        if (!value) {
            RegDeleteValueW(key_, NAME);
            return;
        }
        const std::wstring terminated = value->c_str(); // one NUL at its end, whatever it held
        EXPECT_EQ(RegSetValueExW(key_, NAME, 0, type,
                                 reinterpret_cast<const BYTE*>(terminated.c_str()),
                                 static_cast<DWORD>((terminated.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    HKEY key_ = nullptr;
    std::optional<std::wstring> old_;
    DWORD old_type_ = REG_SZ;
};

} // namespace test_files
