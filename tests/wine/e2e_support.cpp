#include "e2e_support.hpp"

#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <regex>
#include <stdexcept>

namespace e2e_support {
namespace {

// Set to end every slow run of the recorder at once; the recorder knows it by this name.
constexpr wchar_t IPCONFIG_RELEASE_EVENT[] = L"HalvaneQuindleTests.IpconfigRelease";

// Wine's own layout of a Shell_NotifyIconW call in WM_COPYDATA (shell32's struct
// notify_data, read by explorer's systray.c): the same on 32 and 64 bits, every
// text a fixed, NUL-padded UTF-16 field. With NIF_ICON the icon's mask bits and then
// its colour bits follow.
struct WireNotifyData {
    LONG window;
    UINT id;
    UINT flags;
    UINT callback_message;
    WCHAR tip[128];
    DWORD state;
    DWORD state_mask;
    WCHAR info[256];
    UINT timeout_or_version;
    WCHAR info_title[64];
    DWORD info_flags;
    GUID guid;
    UINT width;
    UINT height;
    UINT planes;
    UINT bits_per_pixel;
};
static_assert(sizeof(WireNotifyData) == 960);

template <std::size_t N> std::wstring field_text(const WCHAR (&field)[N]) {
    const auto end = std::find(field, field + N, L'\0');
    return std::wstring(field, end);
}

// Bytes of a bitmap as GetBitmapBits lays it out: every row padded to 16 bits.
std::size_t bitmap_bytes(std::size_t width, std::size_t height, std::size_t bits) {
    return (width * bits + 15) / 16 * 2 * height;
}

const wchar_t* const TRAY_CLASS = L"Shell_TrayWnd";

} // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(50ms);
    }
}

fs::path wine_path(std::string_view linux_path) {
    std::wstring path = L"Z:";
    for (const char c : linux_path) {
        path += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return path;
}

void write_file(const fs::path& path, std::string_view bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create " + utf8(path.native()));
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != bytes.size()) {
        throw std::runtime_error("cannot write " + utf8(path.native()));
    }
}

std::optional<FILETIME> write_time(const fs::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return data.ftLastWriteTime;
}

void set_write_time(const fs::path& path, FILETIME time) {
    const HANDLE file =
        CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot open " + utf8(path.native()));
    }
    const BOOL ok = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    if (!ok) {
        throw std::runtime_error("cannot set the time of " + utf8(path.native()));
    }
}

Rgb IconBits::pixel(int x, int y) const {
    const std::size_t stride =
        bitmap_bytes(static_cast<std::size_t>(width), 1, static_cast<std::size_t>(bits_per_pixel));
    const std::size_t offset =
        static_cast<std::size_t>(y) * stride +
        static_cast<std::size_t>(x) * static_cast<std::size_t>(bits_per_pixel / 8);
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(colour.at(offset + i));
    };
    return Rgb{byte(2), byte(1), byte(0)};
}

// ---------------------------------------------------------------------------------
// The stand-in notification area

StandInTray::StandInTray() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
    if (window_ == nullptr) {
        lock.unlock();
        thread_.join();
        throw std::runtime_error("cannot create the stand-in Shell_TrayWnd window");
    }
    // Shell_NotifyIconW sends to the first Shell_TrayWnd in Z order.
    EXPECT_EQ(FindWindowExW(nullptr, nullptr, TRAY_CLASS, nullptr), window_)
        << "another Shell_TrayWnd comes first; the calls would go there";
}

StandInTray::~StandInTray() {
    if (thread_.joinable()) {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
}

void StandInTray::serve() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const WNDCLASSEXW window_class{
        .cbSize = sizeof(WNDCLASSEXW),
        .lpfnWndProc = window_procedure,
        .hInstance = instance,
        .lpszClassName = TRAY_CLASS,
    };
    RegisterClassExW(&window_class);
    // Top-level, not message-only: Shell_NotifyIconW looks among the top-level windows,
    // in Z order. Wine's desktop keeps a hidden Shell_TrayWnd of its own even when it
    // shows no notification area; a topmost window comes before it.
    const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, TRAY_CLASS, L"", WS_POPUP,
                                        0, 0, 0, 0, nullptr, nullptr, instance, this);
    {
        const std::lock_guard lock(mutex_);
        window_ = window;
        thread_id_ = GetCurrentThreadId();
        ready_ = true;
    }
    changed_.notify_all();
    if (window == nullptr) {
        return;
    }
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyWindow(window);
}

LRESULT CALLBACK StandInTray::window_procedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<StandInTray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && tray != nullptr) {
        tray->record(*reinterpret_cast<const COPYDATASTRUCT*>(lparam));
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void StandInTray::record(const COPYDATASTRUCT& data) {
    WireNotifyData wire{};
    std::memcpy(&wire, data.lpData, std::min<std::size_t>(data.cbData, sizeof wire));
    TrayCall call{
        .message = static_cast<DWORD>(data.dwData),
        .window = static_cast<std::uint32_t>(wire.window),
        .id = wire.id,
        .flags = wire.flags,
        .callback_message = wire.callback_message,
        .timeout_or_version = wire.timeout_or_version,
        .info_flags = wire.info_flags,
        .tip = field_text(wire.tip),
        .info = field_text(wire.info),
        .info_title = field_text(wire.info_title),
        .well_formed = data.cbData >= sizeof wire,
    };
    if (call.well_formed && (wire.flags & NIF_ICON) != 0 && data.cbData > sizeof wire) {
        const std::size_t mask = bitmap_bytes(wire.width, wire.height, 1);
        const std::size_t colour =
            bitmap_bytes(wire.width, wire.height, wire.planes * wire.bits_per_pixel);
        if (data.cbData >= sizeof wire + mask + colour) {
            const char* bits = static_cast<const char*>(data.lpData) + sizeof wire;
            call.icon = IconBits{
                .width = static_cast<int>(wire.width),
                .height = static_cast<int>(wire.height),
                .planes = static_cast<int>(wire.planes),
                .bits_per_pixel = static_cast<int>(wire.bits_per_pixel),
                .mask = std::string(bits, mask),
                .colour = std::string(bits + mask, colour),
            };
        } else {
            call.well_formed = false;
        }
    }
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    changed_.notify_all();
}

std::vector<TrayCall> StandInTray::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<TrayCall> StandInTray::wait_for(const std::function<bool(const TrayCall&)>& condition,
                                              std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<TrayCall> found;
    changed_.wait_for(lock, limit, [&] {
        const auto match = std::ranges::find_if(calls_, condition);
        if (match != calls_.end()) {
            found = *match;
        }
        return found.has_value();
    });
    return found;
}

std::vector<std::wstring> notices(const std::vector<TrayCall>& calls) {
    std::vector<std::wstring> texts;
    for (const TrayCall& call : calls) {
        if ((call.flags & NIF_INFO) != 0) {
            texts.push_back(call.info);
        }
    }
    return texts;
}

// ---------------------------------------------------------------------------------
// Folders, processes and the hosts file

ProgramFolder::ProgramFolder() {
    static std::atomic<int> counter{0};
    wchar_t temporary[MAX_PATH + 1]{};
    GetTempPathW(MAX_PATH + 1, temporary);
    path_ = fs::path(temporary) / (L"hq-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ProgramFolder::~ProgramFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) {
        ADD_FAILURE() << "cannot remove " << utf8(path_.native()) << ": " << error.message();
    }
}

fs::path ProgramFolder::add_program() const {
    const fs::path program = path_ / L"HalvaneQuindle.exe";
    fs::copy_file(wine_path(HQ_PROGRAM), program, fs::copy_options::overwrite_existing);
    return program;
}

void ProgramFolder::add_resource(std::wstring_view name) const {
    fs::copy_file(wine_path(HQ_RESOURCES) / name, path_ / name,
                  fs::copy_options::overwrite_existing);
}

std::optional<std::string> ProgramFolder::debug_log() const {
    return read_file(path_ / L"debug_log.txt");
}

std::vector<std::string> ProgramFolder::logged() const {
    const auto log = debug_log();
    return log ? log_messages(*log) : std::vector<std::string>{};
}

bool ProgramFolder::has_logged(std::string_view message) const {
    const auto log = debug_log();
    return log && log->find(std::string(message) + "\r\n") != std::string::npos;
}

Process::Process(const fs::path& program, std::wstring_view arguments) {
    std::wstring command_line = L"\"" + program.native() + L"\"";
    if (!arguments.empty()) {
        command_line.append(L" ").append(arguments);
    }
    // Started from another folder than its own, as from a shortcut or a script: the
    // program must find its files beside itself, not in the working directory.
    const fs::path working_directory = program.parent_path().parent_path();
    STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        working_directory.c_str(), &startup, &process)) {
        throw std::runtime_error("cannot start " + utf8(program.native()) + ": error " +
                                 std::to_string(GetLastError()));
    }
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    id_ = process.dwProcessId;
}

Process::~Process() {
    if (running()) {
        if (!TerminateProcess(process_, 99)) {
            ADD_FAILURE() << "cannot end process " << id_ << ": error " << GetLastError();
        } else if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "process " << id_ << " still runs after it was ended";
        }
    }
    CloseHandle(process_);
}

bool Process::wait_for_exit(std::chrono::milliseconds limit) const {
    return WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

bool Process::running() const {
    return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

DWORD Process::exit_code() const {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) {
        ADD_FAILURE() << "cannot read the exit status of process " << id_ << ": error "
                      << GetLastError();
        return UNKNOWN_EXIT_CODE;
    }
    return code;
}

int Process::thread_count() const {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot list the threads: error " << GetLastError();
        return 0;
    }
    int count = 0;
    THREADENTRY32 entry{.dwSize = sizeof(THREADENTRY32)};
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == id_ ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

std::chrono::milliseconds Process::lifetime() const {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!GetProcessTimes(process_, &creation, &exit, &kernel, &user)) {
        ADD_FAILURE() << "cannot read the times of process " << id_ << ": error " << GetLastError();
        return {};
    }
    const auto ticks = [](FILETIME time) {
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return std::chrono::milliseconds(
        static_cast<long long>((ticks(exit) - ticks(creation)) / 10000));
}

HWND Process::find_window(const wchar_t* class_name, const wchar_t* title) const {
    struct Search {
        DWORD process;
        const wchar_t* class_name;
        const wchar_t* title;
        HWND found;
    } search{id_, class_name, title, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto& search = *reinterpret_cast<Search*>(parameter);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            wchar_t name[256]{};
            GetClassNameW(window, name, 256);
            wchar_t text[256]{};
            GetWindowTextW(window, text, 256);
            if (process == search.process && std::wstring_view(name) == search.class_name &&
                (search.title == nullptr || std::wstring_view(text) == search.title)) {
                search.found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND Process::wait_for_window(const wchar_t* class_name, const wchar_t* title,
                              std::chrono::milliseconds limit) const {
    HWND window = nullptr;
    wait_until([&] { return (window = find_window(class_name, title)) != nullptr || !running(); },
               limit);
    return window;
}

fs::path HostsFile::path() {
    return L"C:\\Windows\\System32\\drivers\\etc\\hosts";
}

HostsFile::HostsFile() : original_(read()) {}

HostsFile::~HostsFile() {
    try {
        if (original_) {
            write(*original_);
        } else {
            remove();
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "cannot put the hosts file back: " << error.what();
    }
}

void HostsFile::remove() const {
    if (DeleteFileW(path().c_str())) {
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
        throw std::runtime_error("cannot delete " + utf8(path().native()) + ": error " +
                                 std::to_string(error));
    }
}

FileHold::FileHold(const fs::path& path, DWORD share_mode, DWORD access)
    : file_(CreateFileW(path.c_str(), access, share_mode, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr)) {}

void FileHold::release() {
    if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
}

// ---------------------------------------------------------------------------------
// The recorder in place of ipconfig.exe

namespace {

void set_environment_variable(const wchar_t* name, const std::optional<std::wstring>& value) {
    if (!SetEnvironmentVariableW(name, value ? value->c_str() : nullptr)) {
        throw std::runtime_error("cannot set " + utf8(name) + ": error " +
                                 std::to_string(GetLastError()));
    }
}

} // namespace

namespace {

const wchar_t* const DLL_OVERRIDES_KEY = L"Software\\Wine\\DllOverrides";

std::optional<std::wstring> load_order(const std::wstring& module) {
    wchar_t value[64]{};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, DLL_OVERRIDES_KEY, module.c_str(), RRF_RT_REG_SZ, nullptr,
                     value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

void set_load_order(const std::wstring& module, const std::optional<std::wstring>& order) {
    LSTATUS status = ERROR_SUCCESS;
    if (order) {
        status = RegSetKeyValueW(HKEY_CURRENT_USER, DLL_OVERRIDES_KEY, module.c_str(), REG_SZ,
                                 order->c_str(),
                                 static_cast<DWORD>((order->size() + 1) * sizeof(wchar_t)));
    } else {
        status = RegDeleteKeyValueW(HKEY_CURRENT_USER, DLL_OVERRIDES_KEY, module.c_str());
        status = status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    if (status != ERROR_SUCCESS) {
        throw std::runtime_error("cannot set the load order of " + utf8(module) + ": error " +
                                 std::to_string(status));
    }
}

} // namespace

LoadOrder::LoadOrder(std::wstring module, std::wstring_view order)
    : module_(std::move(module)), before_(load_order(module_)) {
    set_load_order(module_, std::wstring(order));
}

LoadOrder::~LoadOrder() {
    try {
        set_load_order(module_, before_);
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
}

std::ostream& operator<<(std::ostream& out, const IpconfigRun& run) {
    return out << run.program << " " << run.arguments << " ("
               << (run.hosts_had_block ? "block" : "no block") << ")";
}

fs::path system_ipconfig() {
    wchar_t directory[MAX_PATH + 1]{};
    GetSystemDirectoryW(directory, MAX_PATH + 1);
    return fs::path(directory) / L"ipconfig.exe";
}

IpconfigRecorder::IpconfigRecorder()
    : original_(read_file(system_ipconfig())),
      release_(CreateEventW(nullptr, TRUE, FALSE, IPCONFIG_RELEASE_EVENT)) {
    if (!original_) {
        throw std::runtime_error("cannot read " + utf8(system_ipconfig().native()));
    }
    if (release_ == nullptr) {
        throw std::runtime_error("cannot make the recorder's release event: error " +
                                 std::to_string(GetLastError()));
    }
    wchar_t temporary[MAX_PATH + 1]{};
    GetTempPathW(MAX_PATH + 1, temporary);
    // A run that a case which failed left going holds the file.
    wait_for_runs(0ms);
    record_ = fs::path(temporary) /
              (L"hq-ipconfig-runs-" + std::to_wstring(GetCurrentProcessId()) + L".txt");
    fs::remove(record_);
    write_file(system_ipconfig(), read_file(wine_path(HQ_IPCONFIG_RECORDER)).value());
    set_environment_variable(L"HQ_IPCONFIG_RECORD", record_.native());
    native_.emplace(L"ipconfig.exe", L"native");
}

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// The processes of the recorder that run now, each as a handle to wait on and to end.
std::vector<OwnedHandle> running_recorders() {
    std::vector<OwnedHandle> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot list the processes: error " << GetLastError();
        return found;
    }
    PROCESSENTRY32W entry{.dwSize = sizeof(PROCESSENTRY32W)};
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, L"ipconfig.exe") != 0) {
            continue;
        }
        if (const HANDLE process =
                OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, entry.th32ProcessID)) {
            found.emplace_back(process);
        }
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace

void IpconfigRecorder::take(std::chrono::milliseconds time) const {
    set_environment_variable(L"HQ_IPCONFIG_DELAY_MS", std::to_wstring(time.count()));
}

bool IpconfigRecorder::running() {
    for (const OwnedHandle& process : running_recorders()) {
        if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            return true;
        }
    }
    return false;
}

namespace {

// Sets the release event, so that every run going on or starting now ends at once, and
// waits for each to end by itself; then clears it for the runs to come.
void release_runs() {
    const OwnedHandle release(OpenEventW(EVENT_MODIFY_STATE, FALSE, IPCONFIG_RELEASE_EVENT));
    if (!release || !SetEvent(release.get())) {
        ADD_FAILURE() << "cannot release the recorder's runs: error " << GetLastError();
    }
    for (std::vector<OwnedHandle> runs = running_recorders(); !runs.empty();
         runs = running_recorders()) {
        for (const OwnedHandle& process : runs) {
            if (WaitForSingleObject(process.get(), static_cast<DWORD>(LONG_WAIT.count())) !=
                WAIT_OBJECT_0) {
                ADD_FAILURE() << "a run of the recorder did not end when released";
                TerminateProcess(process.get(), 99);
                WaitForSingleObject(process.get(), 10000);
            }
        }
    }
    if (release) {
        ResetEvent(release.get());
    }
}

} // namespace

bool IpconfigRecorder::wait_for_runs(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all_ended = true;
    for (const OwnedHandle& process : running_recorders()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(
                                                   left.count(), 0))) != WAIT_OBJECT_0) {
            all_ended = false;
        }
    }
    if (!all_ended) {
        release_runs();
    }
    return all_ended;
}

IpconfigRecorder::~IpconfigRecorder() {
    try {
        set_environment_variable(L"HQ_IPCONFIG_DELAY_MS", std::nullopt);
        // A run still going on holds the file: it cannot be put back before it ends.
        wait_for_runs(0ms);
        CloseHandle(release_);
        native_.reset();
        set_environment_variable(L"HQ_IPCONFIG_RECORD", std::nullopt);
        write_file(system_ipconfig(), *original_);
        std::error_code error;
        fs::remove(record_, error);
        if (error) {
            ADD_FAILURE() << "cannot remove " << utf8(record_.native()) << ": " << error.message();
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "cannot put ipconfig.exe back: " << error.what();
    }
}

std::vector<IpconfigRun> IpconfigRecorder::runs() const {
    std::vector<IpconfigRun> runs;
    const std::string record = read_file(record_).value_or("");
    std::string_view text = record;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t first_tab = line.find('\t');
        const std::size_t second_tab = line.rfind('\t');
        if (first_tab == std::string_view::npos || second_tab == first_tab) {
            ADD_FAILURE() << "not a line of the recorder: " << line;
        } else {
            runs.push_back(IpconfigRun{
                .program = std::string(line.substr(0, first_tab)),
                .arguments = std::string(line.substr(first_tab + 1, second_tab - first_tab - 1)),
                .hosts_had_block = line.substr(second_tab + 1) == "block",
            });
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return runs;
}

std::vector<std::string> log_messages(std::string_view log) {
    static const std::regex line_pattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ([^\r\n]*))");
    std::vector<std::string> messages;
    while (!log.empty()) {
        const std::size_t end = log.find("\r\n");
        if (end == std::string_view::npos) {
            ADD_FAILURE() << "the debug log ends without CR LF: " << log;
            break;
        }
        const std::string line(log.substr(0, end));
        std::smatch match;
        if (std::regex_match(line, match, line_pattern)) {
            messages.push_back(match[1]);
        } else {
            ADD_FAILURE() << "not a debug log line: " << line;
        }
        log.remove_prefix(end + 2);
    }
    return messages;
}

std::vector<ChildWindow> child_windows(HWND window) {
    std::vector<ChildWindow> children;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM parameter) -> BOOL {
            wchar_t class_name[64]{};
            wchar_t text[1024]{};
            GetClassNameW(child, class_name, 64);
            GetWindowTextW(child, text, 1024);
            reinterpret_cast<std::vector<ChildWindow>*>(parameter)->push_back(
                ChildWindow{class_name, text, GetWindowLongW(child, GWL_STYLE), child});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    return children;
}

std::vector<std::wstring> child_texts(HWND window) {
    std::vector<std::wstring> texts;
    for (ChildWindow& child : child_windows(window)) {
        texts.push_back(std::move(child.text));
    }
    return texts;
}

std::string with_crlf(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            result += "\r\n";
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            result += text[i];
        }
    }
    return result;
}

std::string hosts_with_block(std::string_view kept, std::string_view list) {
    std::string text(kept);
    text.append("\r\n\r\n").append(START_MARKER).append("\r\n").append(list);
    return text.append("\r\n").append(END_MARKER).append("\r\n");
}

bool same_time(const std::optional<FILETIME>& a, const std::optional<FILETIME>& b) {
    return a && b && CompareFileTime(&*a, &*b) == 0;
}

FILETIME long_ago() {
    const SYSTEMTIME time{.wYear = 2001, .wMonth = 1, .wDay = 1, .wHour = 12};
    FILETIME file_time{};
    SystemTimeToFileTime(&time, &file_time);
    return file_time;
}

} // namespace e2e_support
