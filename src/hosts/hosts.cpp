#include "hosts/hosts.hpp"

#include "base/paths.hpp"
#include "base/win32.hpp"
#include "diag/debug_log.hpp"
#include "hosts/block.hpp"
#include "hosts/text.hpp"
#include "tray/tray.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

namespace hosts {
namespace {

namespace fs = std::filesystem;

// Serialises every read-modify-write of the hosts file in this process, so that
// "Close" and a running update never interleave.
std::mutex hosts_file_mutex;
// Set under the mutex by restore_hosts: a later update must not put the block back.
bool block_withdrawn = false;

std::runtime_error file_error(const fs::path& path, DWORD code = GetLastError()) {
    return base::system_error(base::path_text(path), code);
}

bool file_exists(const fs::path& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    return !base::is_not_found(GetLastError());
}

std::string read_bytes(const fs::path& path) {
    const base::UniqueHandle file =
        base::make_handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        throw file_error(path);
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        throw file_error(path);
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 24));
        if (!ReadFile(file.get(), bytes.data() + done, chunk, &read, nullptr)) {
            throw file_error(path);
        }
        if (read == 0) {
            break; // the file shrank while we read it
        }
        done += read;
    }
    bytes.resize(done);
    return bytes;
}

std::string read_text(const fs::path& path) {
    const std::string bytes = read_bytes(path);
    try {
        return decode_text(bytes);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(base::path_text(path) + ": " + error.what());
    }
}

void write_all(HANDLE file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 24));
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            throw file_error(path);
        }
        bytes.remove_prefix(written);
    }
}

// Replaces the content of the file at `path` by the text, written as CR LF lines.
// The text goes to a new file beside it first, which then takes the old file's
// place with ReplaceFileW: the old content stays whole until the new one is
// complete on disk, and the file keeps its owner, access rights and attributes.
void replace_text(const fs::path& path, std::string_view text) {
    const std::string bytes = encode_text(text);
    const fs::path directory = path.parent_path();
    wchar_t temporary_name[MAX_PATH + 1]{};
    if (!GetTempFileNameW(directory.c_str(), L"hq", 0, temporary_name)) {
        throw file_error(directory);
    }
    const fs::path temporary(temporary_name);
    try {
        {
            const base::UniqueHandle file =
                base::make_handle(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                              TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file) {
                throw file_error(temporary);
            }
            write_all(file.get(), bytes, temporary);
            if (!FlushFileBuffers(file.get())) {
                throw file_error(temporary);
            }
        }
        if (!ReplaceFileW(path.c_str(), temporary.c_str(), nullptr, 0, nullptr, nullptr)) {
            throw file_error(path);
        }
    } catch (...) {
        DeleteFileW(temporary.c_str());
        throw;
    }
}

fs::path system_directory() {
    wchar_t buffer[MAX_PATH + 1]{};
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        throw base::system_error("GetSystemDirectoryW");
    }
    return fs::path(std::wstring_view(buffer, length));
}

// Runs "ipconfig /flushdns" without a window, its output going nowhere, and waits
// for it to end. Its exit status says nothing we act on.
void flush_dns() {
    const fs::path ipconfig = system_directory() / L"ipconfig.exe";
    std::wstring command_line = L"\"" + ipconfig.native() + L"\" /flushdns";

    SECURITY_ATTRIBUTES inheritable{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                    .lpSecurityDescriptor = nullptr,
                                    .bInheritHandle = TRUE};
    const base::UniqueHandle null_device = base::make_handle(
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_device) {
        throw base::system_error("NUL");
    }

    // Only the null device is handed down, whatever else this process holds.
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<std::byte> list_buffer(list_size);
    const auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
        throw base::system_error("InitializeProcThreadAttributeList");
    }
    const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                          decltype(&DeleteProcThreadAttributeList)>
        attributes_owner(attributes, &DeleteProcThreadAttributeList);
    HANDLE inherited[] = {null_device.get()};
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
        throw base::system_error("UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW startup{
        .StartupInfo = {.cb = sizeof(STARTUPINFOEXW),
                        .dwFlags = STARTF_USESTDHANDLES,
                        .hStdInput = null_device.get(),
                        .hStdOutput = null_device.get(),
                        .hStdError = null_device.get()},
        .lpAttributeList = attributes,
    };
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(ipconfig.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &process)) {
        throw file_error(ipconfig);
    }
    const base::UniqueHandle process_handle = base::make_handle(process.hProcess);
    const base::UniqueHandle thread_handle = base::make_handle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
}

const fs::path& hosts_path() {
    static const fs::path path = base::to_utf16(HOSTS_PATH);
    return path;
}

// Puts the block in the hosts file, under the lock. False when "Close" came first.
bool install_block(std::string_view block_list) {
    const std::lock_guard lock(hosts_file_mutex);
    if (block_withdrawn) {
        diag::log_debug("Update skipped: the program is closing.");
        return false;
    }
    const std::string text = read_text(hosts_path());
    if (find_block(text)) {
        diag::log_debug("Removing old block...");
    }
    const std::string updated = with_block(text, block_list);
    diag::log_debug("Writing new content to hosts...");
    replace_text(hosts_path(), updated);
    diag::log_debug("Flushing DNS...");
    flush_dns();
    diag::log_debug("Update completed successfully.");
    return true;
}

} // namespace

std::optional<std::string> fetch_ad_hosts() {
    const fs::path path = base::resource_path("ad_hosts.txt");
    diag::log_debug("Reading ad list from: " + base::path_text(path));
    try {
        const std::string bytes = read_bytes(path);
        std::string text = decode_text(bytes);
        diag::log_debug("Read " + std::to_string(bytes.size()) + " bytes from ad list.");
        return text;
    } catch (const std::exception& error) {
        diag::log_debug(std::string("Error reading ad list: ") + error.what());
        return std::nullopt;
    }
}

bool update_hosts() noexcept {
    diag::log_debug("Starting update_hosts...");
    const std::optional<std::string> block_list = fetch_ad_hosts();
    if (!block_list || block_list->empty()) {
        diag::log_debug("New hosts content is empty/None.");
        tray::notify("Error reading ad_hosts.txt.");
        return false;
    }
    try {
        diag::log_debug("Opening HOSTS_PATH: " + std::string(HOSTS_PATH));
        return install_block(*block_list);
    } catch (const std::exception& error) {
        diag::log_debug(std::string("Error updating hosts: ") + error.what());
        tray::notify(std::string("Error writing hosts: ") + error.what());
        return false;
    }
}

bool restore_hosts() noexcept {
    try {
        const std::lock_guard lock(hosts_file_mutex);
        block_withdrawn = true;
        if (!file_exists(hosts_path())) {
            return true;
        }
        const std::string bytes = read_bytes(hosts_path());
        // The markers are ASCII and decoding changes only line breaks, so the bytes hold
        // a block exactly when the text does; a file without one stays untouched even
        // when it is not UTF-8.
        if (!find_block(bytes)) {
            return true;
        }
        replace_text(hosts_path(), without_block(decode_text(bytes)));
        flush_dns();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace hosts
