#pragma once

// What the end-to-end tests need around the real program: a stand-in for the
// notification area that writes down every Shell_NotifyIconW call, a fresh program
// folder, the started process, and the prefix's hosts file.

#include "test_files.hpp"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's hidden window, by which a test finds it, and its menu's one command.
inline const wchar_t* const PROGRAM_CLASS = L"HalvaneQuindle";
inline const wchar_t* const PROGRAM_TITLE = L"Halvane Quindle";
inline constexpr WPARAM CLOSE_COMMAND = 1;

// Generous limits: Wine starts a process in about a second on an idle machine, but a
// loaded CI machine can take many times that.
inline constexpr std::chrono::milliseconds LONG_WAIT = 60s;

// Polls the condition every 50 ms until it holds or the time is up; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = LONG_WAIT);

// The file helpers shared with the Win32-layer tests.
using test_files::read_file;
using test_files::utf8;

// A Linux path as Wine sees it, on drive Z:.
fs::path wine_path(std::string_view linux_path);

void write_file(const fs::path& path, std::string_view bytes);
std::optional<FILETIME> write_time(const fs::path& path);
void set_write_time(const fs::path& path, FILETIME time);

struct Rgb {
    int red;
    int green;
    int blue;
};

inline std::ostream& operator<<(std::ostream& out, Rgb colour) {
    return out << "rgb(" << colour.red << ", " << colour.green << ", " << colour.blue << ")";
}

// The icon bitmap that Wine's Shell_NotifyIconW sends along with NIF_ICON: the mask
// and the colour bitmap as GetBitmapBits gives them.
struct IconBits {
    int width = 0;
    int height = 0;
    int planes = 0;
    int bits_per_pixel = 0;
    std::string mask;
    std::string colour;

    // The colour of a pixel of a 24- or 32-bit colour bitmap.
    Rgb pixel(int x, int y) const;
};

// One Shell_NotifyIconW call as the notification area receives it.
struct TrayCall {
    DWORD message = 0;        // NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION, ...
    std::uint32_t window = 0; // the icon owner's window, as 32 bits
    UINT id = 0;
    UINT flags = 0;
    UINT callback_message = 0;
    UINT timeout_or_version = 0;
    DWORD info_flags = 0;
    std::wstring tip;
    std::wstring info;
    std::wstring info_title;
    std::optional<IconBits> icon;
    bool well_formed = true; // false when the payload was shorter than Wine's fixed part
};

// A hidden, topmost window of class Shell_TrayWnd on a thread of its own. In a
// prefix whose desktop shows no notification area, every Shell_NotifyIconW call of
// every process reaches it as WM_COPYDATA. Each call is written down and answered TRUE.
class StandInTray {
  public:
    StandInTray();
    ~StandInTray();
    StandInTray(const StandInTray&) = delete;
    StandInTray& operator=(const StandInTray&) = delete;

    std::vector<TrayCall> calls() const;
    // Waits for a call that satisfies the condition; returns the first such call.
    std::optional<TrayCall> wait_for(const std::function<bool(const TrayCall&)>& condition,
                                     std::chrono::milliseconds limit = LONG_WAIT) const;

  private:
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam);
    void serve();
    void record(const COPYDATASTRUCT& data);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TrayCall> calls_;
    HWND window_ = nullptr;
    DWORD thread_id_ = 0;
    bool ready_ = false;
    std::thread thread_;
};

// The texts of the notices among the calls, in order.
std::vector<std::wstring> notices(const std::vector<TrayCall>& calls);

// A fresh, empty folder under the temporary folder, removed with everything in it.
class ProgramFolder {
  public:
    ProgramFolder();
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::wstring_view name) const { return path_ / name; }
    // Copies the program into the folder; returns the copy's path.
    fs::path add_program() const;
    // Copies one of the data files that ship with the program into the folder.
    void add_resource(std::wstring_view name) const;

    // The program's debug log in the folder, when there is one; its messages in order,
    // without their timestamps; and whether it holds the message as a whole line.
    std::optional<std::string> debug_log() const;
    std::vector<std::string> logged() const;
    bool has_logged(std::string_view message) const;

  private:
    fs::path path_;
};

// No exit status that any case expects.
inline constexpr DWORD UNKNOWN_EXIT_CODE = 0xDEADBEEF;

// The program run as a separate process; ended by force if it is still running when
// the owner goes.
class Process {
  public:
    Process(const fs::path& program, std::wstring_view arguments = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool wait_for_exit(std::chrono::milliseconds limit = LONG_WAIT) const;
    bool running() const;
    // The exit status; UNKNOWN_EXIT_CODE, and a failure of the test, when it cannot be read.
    DWORD exit_code() const;
    // How many threads the process runs now. (Wine starts no threads of its own in a
    // program's process: a program with no workers left runs one.)
    int thread_count() const;
    // From the process's creation to its exit, as the system measured them.
    std::chrono::milliseconds lifetime() const;
    // A top-level window of the class that belongs to this process, hidden or not.
    HWND find_window(const wchar_t* class_name, const wchar_t* title = nullptr) const;
    HWND wait_for_window(const wchar_t* class_name, const wchar_t* title = nullptr,
                         std::chrono::milliseconds limit = LONG_WAIT) const;
    DWORD id() const { return id_; }

  private:
    HANDLE process_ = nullptr;
    DWORD id_ = 0;
};

// The prefix's C:\Windows\System32\drivers\etc\hosts, put back as it was (or removed
// again) when the owner goes.
class HostsFile {
  public:
    HostsFile();
    ~HostsFile();
    HostsFile(const HostsFile&) = delete;
    HostsFile& operator=(const HostsFile&) = delete;

    static fs::path path();
    std::optional<std::string> read() const { return read_file(path()); }
    void write(std::string_view bytes) const { write_file(path(), bytes); }
    void remove() const;

  private:
    std::optional<std::string> original_;
};

// Holds a file open for reading (or with the given access) with the given sharing: with
// none, no other process can open it; with FILE_SHARE_READ, others can read it but not
// write or replace it.
class FileHold {
  public:
    explicit FileHold(const fs::path& path, DWORD share_mode = 0, DWORD access = GENERIC_READ);
    ~FileHold() { release(); }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    bool held() const { return file_ != INVALID_HANDLE_VALUE; }
    void release();

  private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Wine's load order for one module (DllOverrides in Wine's settings, such as
// "native,builtin"), read by every process started from then on; put back when the
// owner goes. (WINEDLLOVERRIDES does the same only from the Unix environment that Wine
// starts with: set in a Windows program's environment, it reaches no process it starts.)
class LoadOrder {
  public:
    LoadOrder(std::wstring module, std::wstring_view order);
    ~LoadOrder();
    LoadOrder(const LoadOrder&) = delete;
    LoadOrder& operator=(const LoadOrder&) = delete;

  private:
    std::wstring module_;
    std::optional<std::wstring> before_;
};

// One run of the system's ipconfig.exe, as the recorder that stands in for it saw it.
struct IpconfigRun {
    std::string program; // the path it was started from
    std::string arguments;
    bool hosts_had_block; // whether the hosts file held the block while it ran

    bool operator==(const IpconfigRun&) const = default;
};

std::ostream& operator<<(std::ostream& out, const IpconfigRun& run);

// The system directory's ipconfig.exe.
fs::path system_ipconfig();

// Puts the tests' recorder (HQ_IPCONFIG_RECORDER) in place of the prefix's
// C:\Windows\System32\ipconfig.exe, so that each run is written down; puts everything
// back when the owner goes. Wine runs its own built-in ipconfig whatever file stands
// there, unless its load order says native (measured).
class IpconfigRecorder {
  public:
    IpconfigRecorder();
    ~IpconfigRecorder();
    IpconfigRecorder(const IpconfigRecorder&) = delete;
    IpconfigRecorder& operator=(const IpconfigRecorder&) = delete;

    // Every run so far, in order. A run is written down as it starts.
    std::vector<IpconfigRun> runs() const;
    // Each run started from now on takes this long before it ends, as a slow flush does.
    void take(std::chrono::milliseconds time) const;
    // Whether a run of the recorder is still going on.
    static bool running();
    // Waits for every run still going on to end, for at most the limit; then releases
    // the rest, which end at once by themselves. False when one had to be released.
    // No run is ended by force: Wine leaves the console host of a console program that
    // is killed during its start running, and it holds the test's output open.
    static bool wait_for_runs(std::chrono::milliseconds limit = LONG_WAIT);

  private:
    std::optional<std::string> original_;
    HANDLE release_;
    fs::path record_;
    std::optional<LoadOrder> native_;
};

// The messages of the debug log in order, without their timestamps. Fails the
// current test on a line that is not "[YYYY-MM-DD HH:MM:SS] message" ended by CR LF.
std::vector<std::string> log_messages(std::string_view log);

// A child window (of a message box: its text, its icon or a button): its class, text
// and style.
struct ChildWindow {
    std::wstring class_name;
    std::wstring text;
    LONG style;
    HWND window;
};
std::vector<ChildWindow> child_windows(HWND window);

// The texts of the child windows (the static text and the buttons of a message box).
std::vector<std::wstring> child_texts(HWND window);

// The marker lines of the program's block in the hosts file.
inline const std::string START_MARKER = "### HALVANE AD BLOCK START ###";
inline const std::string END_MARKER = "### HALVANE AD BLOCK END ###";

// Whether the hosts text, when it could be read, holds the program's block.
inline bool has_block(const std::optional<std::string>& hosts) {
    return hosts && hosts->find(START_MARKER) != std::string::npos;
}

// Every line break (CR LF, lone CR, lone LF) as CR LF.
std::string with_crlf(std::string_view text);

// The hosts file as the program leaves it: the kept text, an empty line, the block.
std::string hosts_with_block(std::string_view kept, std::string_view list);

// A time long before any test ran, to tell a file's time that the program left alone.
FILETIME long_ago();

// Whether both times are there and the same.
bool same_time(const std::optional<FILETIME>& a, const std::optional<FILETIME>& b);

} // namespace e2e_support
