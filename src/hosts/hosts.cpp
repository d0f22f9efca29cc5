#include "hosts/hosts.hpp"

#include "base/admin_mutex.hpp"
#include "base/paths.hpp"
#include "base/win32.hpp"
#include "diag/debug_log.hpp"
#include "hosts/block.hpp"
#include "hosts/text.hpp"
#include "tray/tray.hpp"

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

namespace hosts {
namespace {

namespace fs = std::filesystem;

// Serialises every read-modify-write of the hosts file in this process, so that
// "Close" and a running update never interleave.
std::mutex hosts_file_mutex;
// Set by restore_hosts before it waits for the locks: an update that gets them later
// must not put the block back. Atomic, so that an update waiting for another copy's
// lock learns of it the moment it gets that lock.
std::atomic<bool> block_withdrawn = false;

// The lock that every process of ours holds around a read-modify-write of the hosts
// file: the running program and a --cleanup started by an uninstaller.
constexpr std::wstring_view SHARED_LOCK_NAME = L"Global\\HalvaneQuindle.HostsFile";

struct SharedLock {
    base::UniqueHandle mutex; // empty when the name could not be had
    std::string error;        // why not
};

// The shared lock, made or opened at the first rewrite of this process. When someone
// else took the name first, this process goes on with its own lock only: failing
// instead would let any standard user stop every update and every --cleanup by
// squatting on the name. The hosts file stays whole either way, since each rewrite is
// one rename; only a rewrite of another copy running at the same moment can then be
// lost.
const SharedLock& shared_lock() {
    static const SharedLock lock = []() -> SharedLock {
        try {
            return SharedLock{.mutex = base::create_admin_mutex(SHARED_LOCK_NAME).handle};
        } catch (const std::exception& error) {
            return SharedLock{.error = error.what()};
        }
    }();
    return lock;
}

struct MutexReleaser {
    void operator()(HANDLE mutex) const noexcept { ReleaseMutex(mutex); }
};
// A kernel mutex that this thread owns, released when the owner goes.
using OwnedMutex = std::unique_ptr<void, MutexReleaser>;

// Waits for the shared lock; empty when this process has none.
OwnedMutex wait_for_shared_lock() {
    const HANDLE mutex = shared_lock().mutex.get();
    if (mutex == nullptr) {
        return nullptr;
    }
    switch (WaitForSingleObject(mutex, INFINITE)) {
    case WAIT_OBJECT_0:
    // Its last owner ended without releasing it. The hosts file is whole all the same:
    // it only ever changes by one rename.
    case WAIT_ABANDONED:
        return OwnedMutex(mutex);
    default:
        throw base::system_error(base::to_utf8(SHARED_LOCK_NAME));
    }
}

// Both locks around one read-modify-write, taken in this order; the shared one is
// released first.
struct HostsFileLock {
    std::unique_lock<std::mutex> in_process;
    OwnedMutex across_processes;
};

std::runtime_error file_error(const fs::path& path, DWORD code = GetLastError()) {
    return base::system_error(base::path_text(path), code);
}

bool file_exists(const fs::path& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    return !base::is_not_found(GetLastError());
}

// The attributes of the hosts file. A link there (a symbolic link or a junction: a
// reparse point) is refused, so that neither the link nor what it points to changes.
DWORD hosts_attributes(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw file_error(path);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        throw std::runtime_error(base::path_text(path) +
                                 ": The hosts file is a link (a reparse point); it is left alone.");
    }
    return attributes;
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

// Our temporary files beside the hosts file are named "hosts.halvane-<process id>-<n>.tmp".
constexpr std::wstring_view TEMPORARY_MARK = L".halvane-";
constexpr std::wstring_view TEMPORARY_END = L".tmp";

fs::path temporary_path(const fs::path& path, unsigned serial) {
    return path.parent_path() / (path.filename().native() + std::wstring(TEMPORARY_MARK) +
                                 std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(serial) + std::wstring(TEMPORARY_END));
}

bool all_digits(std::wstring_view text) {
    return !text.empty() &&
           std::ranges::all_of(text, [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// True for a name that temporary_path makes for the file name: nothing else of that
// shape is removed as a leftover.
bool is_our_temporary(std::wstring_view name, std::wstring_view file_name) {
    if (!name.starts_with(file_name) ||
        !name.substr(file_name.size()).starts_with(TEMPORARY_MARK) ||
        !name.ends_with(TEMPORARY_END)) {
        return false;
    }
    std::wstring_view numbers = name.substr(file_name.size() + TEMPORARY_MARK.size());
    numbers.remove_suffix(TEMPORARY_END.size());
    const std::size_t dash = numbers.find(L'-');
    return dash != std::wstring_view::npos && all_digits(numbers.substr(0, dash)) &&
           all_digits(numbers.substr(dash + 1));
}

// Deletes the temporary files that a run of ours which was ended part-way through a
// rewrite left beside the file. One that cannot be deleted waits for the next rewrite.
void remove_leftover_temporaries(const fs::path& path) {
    const std::wstring pattern =
        path.native() + std::wstring(TEMPORARY_MARK) + L"*" + std::wstring(TEMPORARY_END);
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    // The pattern also matches short 8.3 names on Windows; the check sees the long one.
    do {
        if (is_our_temporary(found.cFileName, path.filename().native())) {
            DeleteFileW((path.parent_path() / found.cFileName).c_str());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

struct PrivilegeRestorer {
    TOKEN_PRIVILEGES previous{};
    void operator()(HANDLE token) noexcept {
        AdjustTokenPrivileges(token, FALSE, &previous, 0, nullptr, nullptr);
        CloseHandle(token);
    }
};
// The process token with a privilege enabled, put back as it was when the owner goes.
using EnabledPrivilege = std::unique_ptr<void, PrivilegeRestorer>;

// Enables the privilege if the process token holds it (an elevated administrator's
// does); otherwise nothing changes.
EnabledPrivilege enable_privilege(const wchar_t* name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return nullptr;
    }
    EnabledPrivilege enabled(token);
    LUID privilege{};
    if (!LookupPrivilegeValueW(nullptr, name, &privilege)) {
        return enabled;
    }
    TOKEN_PRIVILEGES wanted{
        .PrivilegeCount = 1,
        .Privileges = {{.Luid = privilege, .Attributes = SE_PRIVILEGE_ENABLED}},
    };
    DWORD size = sizeof(TOKEN_PRIVILEGES);
    if (!AdjustTokenPrivileges(token, FALSE, &wanted, size, &enabled.get_deleter().previous,
                               &size)) {
        enabled.get_deleter().previous = TOKEN_PRIVILEGES{};
    }
    return enabled;
}

// The attributes that a new file takes over: read-only is refused before, and the rest
// (compressed, encrypted, sparse and the like) belong to how the data is stored.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct TemporaryFile {
    fs::path path;
    base::UniqueHandle file;
};

// A new file of our own name beside the file, with its kept attributes (CreateFileW
// sets them). Its handle may write, set the access list and owner and delete it, and
// lets the rename through (FILE_SHARE_DELETE).
TemporaryFile create_temporary(const fs::path& path, DWORD attributes) {
    static unsigned serial = 0; // used under hosts_file_mutex
    const DWORD kept = attributes & KEPT_ATTRIBUTES;
    DWORD error = ERROR_SUCCESS;
    fs::path temporary;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_path(path, ++serial);
        HANDLE file = CreateFileW(temporary.c_str(),
                                  GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                  FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return TemporaryFile{.path = temporary, .file = base::make_handle(file)};
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS) {
            break;
        }
    }
    throw file_error(temporary, error);
}

// What GetSecurityInfo gives for a file's handle (READ_CONTROL): the parts asked for.
struct FileSecurity {
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL entries = nullptr; // the access list; null: none, which lets everyone in
    bool is_protected = false;
    base::LocalMemory<> descriptor; // owns the rest
};

FileSecurity security_of(HANDLE file, const fs::path& path, SECURITY_INFORMATION parts) {
    FileSecurity security;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, parts, &security.owner,
                                        &security.group, &security.entries, nullptr, &descriptor);
    security.descriptor.reset(descriptor);
    if (error != ERROR_SUCCESS) {
        throw file_error(path, error);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        throw file_error(path);
    }
    security.is_protected = (control & SE_DACL_PROTECTED) != 0;
    return security;
}

std::span<const std::byte> acl_bytes(PACL list) {
    ACL_SIZE_INFORMATION size{};
    if (list == nullptr || !GetAclInformation(list, &size, sizeof size, AclSizeInformation)) {
        return {};
    }
    return {reinterpret_cast<const std::byte*>(list), size.AclBytesInUse};
}

bool same_access_list(const FileSecurity& a, const FileSecurity& b) {
    return a.is_protected == b.is_protected && (a.entries == nullptr) == (b.entries == nullptr) &&
           std::ranges::equal(acl_bytes(a.entries), acl_bytes(b.entries));
}

// Gives the new file the old file's access list (DACL), read with GetSecurityInfo
// and, where the list it inherited differs, set with SetNamedSecurityInfoW by the new
// file's name, PROTECTED_ or UNPROTECTED_DACL_SECURITY_INFORMATION as the old one had
// it: by name, so that the inherited entries are worked out from the same folder
// again. (An unneeded write is left out: Wine, which keeps no access lists, turns one
// into Unix permission bits that differ from the old file's.) The owner and the
// group, read by the same call, follow by SetSecurityInfo on the new file's handle, which was
// opened with WRITE_OWNER; an owner other than this process (the hosts file's is usually SYSTEM or
// TrustedInstaller) takes SeRestorePrivilege, enabled only for that call. Without it the new file
// keeps the owner its creator gave it. The audit list (SACL) and the integrity label are not
// copied.
void copy_security(const fs::path& from, const TemporaryFile& to) {
    const base::UniqueHandle old_file = base::make_handle(CreateFileW(
        from.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, 0, nullptr));
    if (!old_file) {
        throw file_error(from);
    }
    const FileSecurity wanted = security_of(
        old_file.get(), from,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    const FileSecurity inherited = security_of(to.file.get(), to.path, DACL_SECURITY_INFORMATION);
    if (!same_access_list(wanted, inherited)) {
        const SECURITY_INFORMATION inheritance = wanted.is_protected
                                                     ? PROTECTED_DACL_SECURITY_INFORMATION
                                                     : UNPROTECTED_DACL_SECURITY_INFORMATION;
        std::wstring name = to.path.native();
        const DWORD write_error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                                        DACL_SECURITY_INFORMATION | inheritance,
                                                        nullptr, nullptr, wanted.entries, nullptr);
        if (write_error != ERROR_SUCCESS) {
            throw file_error(to.path, write_error);
        }
    }
    const EnabledPrivilege restore = enable_privilege(SE_RESTORE_NAME);
    SetSecurityInfo(to.file.get(), SE_FILE_OBJECT,
                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, wanted.owner,
                    wanted.group, nullptr, nullptr);
}

void delete_by_handle(HANDLE file) noexcept {
    FILE_DISPOSITION_INFO disposition{.DeleteFile = TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Replaces the content of the file at `path` by the text, written as CR LF lines, so
// that the name always names a whole file, the old or the new. The text goes to a
// temporary file of ours beside it, which takes the old file's attributes and access
// list (and owner where allowed, see copy_security), is flushed to disk and then
// renamed onto the old name in one step: MoveFileExW with MOVEFILE_REPLACE_EXISTING
// (one rename; Wine maps it to rename(2)). On any failure the old file stays as it
// was and the temporary file is deleted. The new file is a new file: its identity,
// creation time, alternate data streams and other hard links of the old one are not
// carried over. A read-only file is refused, as the rename onto it would be on Windows.
void replace_text(const fs::path& path, std::string_view text, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        throw std::runtime_error(base::path_text(path) +
                                 ": The hosts file is read-only; it is left alone.");
    }
    const std::string bytes = encode_text(text);
    const TemporaryFile temporary = create_temporary(path, attributes);
    try {
        copy_security(path, temporary);
        write_all(temporary.file.get(), bytes, temporary.path);
        if (!FlushFileBuffers(temporary.file.get())) {
            throw file_error(temporary.path);
        }
        if (!MoveFileExW(temporary.path.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            throw file_error(path);
        }
    } catch (...) {
        // By the handle: the access list just copied may not let this process open it.
        delete_by_handle(temporary.file.get());
        throw;
    }
}

// One rewrite of the hosts file under both locks. Leftover temporary files are only
// cleared with the shared lock held: without it, one may be another copy's, in use.
void rewrite_hosts(const HostsFileLock& lock, const fs::path& path, std::string_view text,
                   DWORD attributes) {
    if (lock.across_processes) {
        remove_leftover_temporaries(path);
    }
    replace_text(path, text, attributes);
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
    HostsFileLock lock{.in_process = std::unique_lock(hosts_file_mutex)};
    lock.across_processes = wait_for_shared_lock();
    if (block_withdrawn) {
        diag::log_debug("Update skipped: the program is closing.");
        return false;
    }
    if (!lock.across_processes) {
        diag::log_debug("Going on without the lock shared with other copies: " +
                        shared_lock().error);
    }
    const DWORD attributes = hosts_attributes(hosts_path());
    const std::string text = read_text(hosts_path());
    if (find_block(text)) {
        diag::log_debug("Removing old block...");
    }
    const std::string updated = with_block(text, block_list);
    diag::log_debug("Writing new content to hosts...");
    rewrite_hosts(lock, hosts_path(), updated, attributes);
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
    block_withdrawn = true;
    try {
        HostsFileLock lock{.in_process = std::unique_lock(hosts_file_mutex)};
        lock.across_processes = wait_for_shared_lock();
        if (!file_exists(hosts_path())) {
            return true;
        }
        const DWORD attributes = hosts_attributes(hosts_path());
        const std::string bytes = read_bytes(hosts_path());
        // The markers are ASCII and decoding changes only line breaks, so the bytes hold
        // a block exactly when the text does; a file without one stays untouched even
        // when it is not UTF-8.
        if (!find_block(bytes)) {
            return true;
        }
        rewrite_hosts(lock, hosts_path(), without_block(decode_text(bytes)), attributes);
        flush_dns();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace hosts
