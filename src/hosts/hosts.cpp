#include "hosts/hosts.hpp"

#include "base/paths.hpp"
#include "base/win32.hpp"
#include "diag/debug_log.hpp"
#include "hosts/block.hpp"
#include "hosts/block_list.hpp"
#include "hosts/flush.hpp"
#include "hosts/lock.hpp"
#include "hosts/replace.hpp"
#include "hosts/text.hpp"
#include "hosts/user_list_files.hpp"
#include "tray/tray.hpp"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <filesystem>

namespace hosts {
namespace {

namespace fs = std::filesystem;

// Set by restore_hosts before it waits for the locks: an update that gets them later
// must not put the block back. Atomic, so that an update waiting for another copy's
// lock learns of it the moment it gets that lock.
std::atomic<bool> block_withdrawn = false;

base::UniqueHandle make_event() {
    return base::make_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Set with block_withdrawn: an update that still waits for another copy's lock stops
// waiting, so that the program can end without that copy. Null when none could be made;
// the update then waits on.
HANDLE closing_event() {
    static const base::UniqueHandle event = make_event();
    return event.get();
}

// Set once the process is about to end: by a restore with a deadline, at the session's
// end or after a crash, before it waits for the locks, and by any other restore once it
// has taken the block out, after "Close". An update that still awaits its cache flush
// then stops waiting and leaves the flush to run on by itself, so that the program ends
// at once.
// Null when none could be made; the update then waits on.
HANDLE ending_event() {
    static const base::UniqueHandle event = make_event();
    return event.get();
}

// Set with ending_event at the session's end, so that the log says which end it was.
std::atomic<bool> session_ending = false;

void set_event(HANDLE event) {
    if (event != nullptr) {
        SetEvent(event);
    }
}

void withdraw_block(const RestoreLimits& limits) {
    block_withdrawn = true;
    set_event(closing_event());
    if (limits.deadline) {
        session_ending = !limits.after_crash;
        set_event(ending_event());
    }
}

using base::file_error;

bool file_exists(const fs::path& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    return !base::is_not_found(GetLastError());
}

DWORD file_attributes(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw file_error(path);
    }
    return attributes;
}

// A symbolic link or a junction: a reparse point.
bool is_link(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::runtime_error link_error(const fs::path& path) {
    return std::runtime_error(base::path_text(path) +
                              ": The hosts file is a link (a reparse point); it is left alone.");
}

// The attributes of the hosts file. A link there is refused, so that neither the link
// nor what it points to changes.
DWORD hosts_attributes(const fs::path& path) {
    const DWORD attributes = file_attributes(path);
    if (is_link(attributes)) {
        throw link_error(path);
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

// Whether a block of ours stands behind a link at the hosts path. Nothing is ever
// written through a link, so one was put there by other hands, if at all; without one
// there is nothing to take out, and Close can end. A link to a directory leads to no
// hosts file. A link to a file is read through: CreateFileW follows a symbolic link
// unless FILE_FLAG_OPEN_REPARSE_POINT is given. What cannot be read counts as a block
// that cannot be taken out.
bool block_behind_link(const fs::path& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return false;
    }
    try {
        return find_block(read_bytes(path)).has_value();
    } catch (const std::exception&) {
        throw link_error(path);
    }
}

// The file's bytes as text; a failure names the file.
std::string decode_file_text(const fs::path& path, std::string_view bytes) {
    try {
        return decode_text(bytes);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(base::path_text(path) + ": " + error.what());
    }
}

// One rewrite of the hosts file under both locks. Leftover temporary files are only
// cleared with the shared lock held.
void rewrite_hosts(const HostsFileLock& lock, const fs::path& path, std::string_view text,
                   DWORD attributes) {
    if (lock.across_processes) {
        remove_leftover_temporaries(path);
    }
    replace_text(path, text, attributes);
}

constexpr wchar_t RESOLVER_KEY[] = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr wchar_t DATABASE_PATH[] = L"DataBasePath";

std::string database_path_name() {
    return "HKLM\\" + base::to_utf8(RESOLVER_KEY) + "\\" + base::to_utf8(DATABASE_PATH);
}

// The value of DataBasePath with its environment strings expanded; empty when it is
// not set or empty.
std::wstring database_path() {
    std::wstring value(MAX_PATH, L'\0');
    DWORD type = 0;
    for (;;) {
        DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, RESOLVER_KEY, DATABASE_PATH,
                                            RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                                            &type, value.data(), &size);
        if (status == ERROR_MORE_DATA) {
            value.resize(size / sizeof(wchar_t) + 1);
            continue;
        }
        if (base::is_not_found(static_cast<DWORD>(status))) {
            return {};
        }
        if (status != ERROR_SUCCESS) {
            throw base::system_error(database_path_name(), static_cast<DWORD>(status));
        }
        value.resize(wcsnlen(value.data(), size / sizeof(wchar_t)));
        break;
    }
    if (type != REG_EXPAND_SZ || value.empty()) {
        return value;
    }
    std::wstring expanded(value.size() + MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ExpandEnvironmentStringsW(value.c_str(), expanded.data(),
                                                       static_cast<DWORD>(expanded.size()));
        if (length == 0) {
            throw base::system_error(database_path_name());
        }
        if (length <= expanded.size()) {
            expanded.resize(length - 1); // without its NUL
            return expanded;
        }
        expanded.resize(length);
    }
}

// Puts the block in the hosts file, under the lock. False when "Close" came first.
bool install_block(const fs::path& path, std::string_view block_list) {
    const HostsFileLock lock = lock_hosts_file(std::nullopt, closing_event());
    if (block_withdrawn || lock.given_up) {
        diag::log_debug("Update skipped: the program is closing.");
        return false;
    }
    if (!lock.across_processes) {
        diag::log_debug("Going on without the lock shared with other copies: " +
                        shared_lock_error());
    }
    const DWORD attributes = hosts_attributes(path);
    const std::string text = decode_file_text(path, read_bytes(path));
    if (find_block(text)) {
        diag::log_debug("Removing old block...");
    }
    const std::string updated = with_block(text, block_list);
    diag::log_debug("Writing new content to hosts...");
    rewrite_hosts(lock, path, updated, attributes);
    return true;
}

// The flush after the block went in, with both locks released: it needs neither, and
// nothing may wait for it while holding one. A restore that came since flushes for
// itself, or needs no flush (a shutdown). Once the program is ending (after Close, or at
// the session's end) the wait stops, so that this worker, and the process with it,
// ends at once while ipconfig runs on by itself. Nothing is cut off by that: the
// rewrite runs under the in-process lock, which the restore takes before its own
// rewrite, so once the restore holds it this update is either past its rewrite (with
// only this flush left) or not yet at it (and then installs nothing, since the block
// is withdrawn before the restore waits). Only a rewrite that outlasts the whole
// deadline of the session's end can still run when Windows ends the process: the file
// stays whole (one rename), and the next rewrite clears the temporary file.
bool flush_after_update() {
    if (block_withdrawn) {
        diag::log_debug("Flush skipped: the program is closing.");
        return false;
    }
    diag::log_debug("Flushing DNS...");
    if (!flush_dns(std::nullopt, ending_event())) {
        diag::log_debug(session_ending ? "Flush left running: the session is ending."
                                       : "Flush left running: the program is closing.");
        return false;
    }
    diag::log_debug("Update completed successfully.");
    return true;
}

// The restore's own flush: awaited by the deadline, or only started, as asked.
void flush_after_restore(const RestoreLimits& limits) {
    if (limits.await_flush) {
        flush_dns(limits.deadline);
    } else {
        start_flush();
    }
}

// Takes the block out under both locks, by the deadline when one is given. True when
// the file was rewritten.
bool remove_block(const Deadline& deadline) {
    const HostsFileLock lock = lock_hosts_file(deadline);
    const fs::path path = hosts_path();
    if (!file_exists(path)) {
        return false;
    }
    const DWORD attributes = file_attributes(path);
    if (is_link(attributes)) {
        if (block_behind_link(path, attributes)) {
            throw link_error(path);
        }
        return false;
    }
    const std::string bytes = read_bytes(path);
    // The markers are ASCII and decoding changes only line breaks, so the bytes hold
    // a block exactly when the text does; a file without one stays untouched even
    // when it is not UTF-8.
    if (!find_block(bytes)) {
        return false;
    }
    const std::string text = without_block(decode_file_text(path, bytes));
    // A rewrite begun this late could be cut off by the end of the process; the file
    // would stay whole, but the temporary file would be left.
    if (has_passed(deadline)) {
        throw base::file_error(path, ERROR_TIMEOUT);
    }
    rewrite_hosts(lock, path, text, attributes);
    return true;
}

// A list that others could have changed may only block: one that points a name
// anywhere else is refused whole, as a list that cannot be read.
void check_ad_list(const fs::path& path, std::string_view text) {
    try {
        check_block_list(text);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(base::path_text(path) + ": " + error.what());
    }
}

} // namespace

fs::path hosts_path() {
    const std::wstring folder = database_path();
    if (folder.empty()) {
        return base::system_directory() / L"drivers" / L"etc" / L"hosts";
    }
    const fs::path path = fs::path(folder) / L"hosts";
    // A folder relative to whatever the current directory is names no file in particular.
    if (!path.has_root_name() || !path.has_root_directory()) {
        throw std::runtime_error(database_path_name() + ": " + base::to_utf8(folder) +
                                 " is not a full path.");
    }
    return path;
}

std::optional<std::string> fetch_ad_hosts() {
    const fs::path path = base::resource_path("ad_hosts.txt");
    diag::log_debug("Reading ad list from: " + base::path_text(path));
    try {
        const std::string bytes = read_bytes(path);
        std::string text = decode_text(bytes);
        check_ad_list(path, text);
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
        // The user's own lists cost only what is wrong with them, never the block.
        const std::string block = apply_user_lists(*block_list);
        const fs::path path = hosts_path();
        diag::log_debug("Opening HOSTS_PATH: " + base::path_text(path));
        return install_block(path, block) && flush_after_update();
    } catch (const std::exception& error) {
        diag::log_debug(std::string("Error updating hosts: ") + error.what());
        tray::notify(std::string("Error writing hosts: ") + error.what());
        return false;
    }
}

RestoreResult restore_hosts(const RestoreLimits& limits) noexcept {
    withdraw_block(limits);
    RestoreResult result;
    try {
        if (remove_block(limits.deadline) && limits.flush && !has_passed(limits.deadline)) {
            try {
                flush_after_restore(limits);
            } catch (const std::exception& error) {
                result.flush_error = error.what();
            }
        }
    } catch (const std::exception& error) {
        result.error = error.what();
        return result;
    }
    // The block is out and the program ends: an update need not finish its flush.
    set_event(ending_event());
    return result;
}

} // namespace hosts
