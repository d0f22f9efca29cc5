#include "hosts/user_list_files.hpp"

#include "base/paths.hpp"
#include "base/win32.hpp"
#include "diag/debug_log.hpp"
#include "hosts/user_lists.hpp"
#include "tray/tray.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <vector>

namespace hosts {
namespace {

namespace fs = std::filesystem;

// How many skipped lines of one file the debug log names one by one; the rest it
// counts, so that a pasted file of bad lines does not cost a log write for each.
constexpr std::size_t MAX_LOGGED_SKIPS = 100;

// One of the user's lists: its file, what the log calls it, and whether a name of
// Microsoft's skips its line.
struct ListFile {
    std::string_view name;
    std::string what;
    bool skip_microsoft;
};

std::runtime_error too_large() {
    return std::runtime_error("it is larger than " +
                              std::to_string(MAX_USER_LIST_BYTES / (1024 * 1024)) + " MiB");
}

// The bytes of one of the user's files, whose attributes were read. Opened with read,
// write and delete sharing, so that an editor or a sync client that holds it open does
// not keep it from being read. The reasons name no path: the caller names the file.
std::string read_list_file(const fs::path& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        throw std::runtime_error("it is a folder, not a file");
    }
    const base::UniqueHandle file = base::make_handle(CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        throw std::runtime_error(base::error_text(GetLastError()));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        throw std::runtime_error(base::error_text(GetLastError()));
    }
    if (static_cast<unsigned long long>(size.QuadPart) > MAX_USER_LIST_BYTES) {
        throw too_large();
    }
    // One byte more than the limit, to see a file that grew while it was read.
    std::string bytes(MAX_USER_LIST_BYTES + 1, '\0');
    std::size_t done = 0;
    for (DWORD read = 1; read > 0 && done < bytes.size(); done += read) {
        if (!ReadFile(file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                      &read, nullptr)) {
            throw std::runtime_error(base::error_text(GetLastError()));
        }
    }
    if (done > MAX_USER_LIST_BYTES) {
        throw too_large();
    }
    bytes.resize(done);
    return bytes;
}

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// The computer's own names, canonical: its NetBIOS name, its DNS host name and its full
// DNS name. One that cannot be read is logged and left out.
std::vector<std::string> own_names() {
    std::vector<std::string> names;
    for (const COMPUTER_NAME_FORMAT format :
         {ComputerNameNetBIOS, ComputerNameDnsHostname, ComputerNameDnsFullyQualified}) {
        DWORD size = 0;
        GetComputerNameExW(format, nullptr, &size);
        std::wstring name(size, L'\0');
        if (!GetComputerNameExW(format, name.data(), &size)) {
            diag::log_debug("Error reading the computer's name: " +
                            base::error_text(GetLastError()));
            continue;
        }
        name.resize(size);
        if (!name.empty()) {
            names.push_back(canonical_host_name(base::to_utf8(name)));
        }
    }
    return names;
}

void report_skipped(const ListFile& file, const std::vector<SkippedLine>& skipped) {
    if (skipped.empty()) {
        return;
    }
    const std::size_t logged = std::min(skipped.size(), MAX_LOGGED_SKIPS);
    for (std::size_t i = 0; i < logged; ++i) {
        diag::log_debug("Skipped line " + std::to_string(skipped[i].number) + " of " + file.what +
                        ": " + skipped[i].reason);
    }
    if (logged < skipped.size()) {
        diag::log_debug("Skipped " + count_of(skipped.size() - logged, "more line", "more lines") +
                        " of " + file.what + ", not named one by one.");
    }
    const SkippedLine& first = skipped.front();
    const std::string line = "line " + std::to_string(first.number);
    tray::notify(skipped.size() == 1
                     ? "Skipped " + line + " of " + std::string(file.name) + ": " + first.reason
                     : "Skipped " + count_of(skipped.size(), "line", "lines") + " of " +
                           std::string(file.name) + "; the first, " + line + ": " + first.reason);
}

void report_passed_over(const ListFile& file, const UserList& list) {
    std::vector<std::string> parts;
    if (list.machine_names > 0) {
        parts.push_back(
            count_of(list.machine_names, "name of this machine", "names of this machine"));
    }
    if (list.other_addresses > 0) {
        parts.push_back(count_of(list.other_addresses, "entry on an address that does not block",
                                 "entries on addresses that do not block"));
    }
    if (list.addresses_as_names > 0) {
        parts.push_back(count_of(list.addresses_as_names, "address where a name belongs",
                                 "addresses where names belong"));
    }
    if (parts.empty()) {
        return;
    }
    std::string message = "Passed over in " + file.what + ": " + parts.front();
    for (auto part = std::next(parts.begin()); part != parts.end(); ++part) {
        message.append(", ").append(*part);
    }
    diag::log_debug(message + ".");
}

// The names of one of the user's lists beside the exe; none when it does not exist or is
// left out. A file that exists leaves a line in the log as the ad list does; a missing
// one leaves none.
std::vector<std::string> fetch_user_names(const ListFile& file,
                                          const std::vector<std::string>& own_names) {
    std::string path_name(file.name);
    try {
        const fs::path path = base::program_directory() / base::to_utf16(file.name);
        path_name = base::path_text(path);
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
        if (base::is_not_found(error)) {
            return {};
        }
        diag::log_debug("Reading " + file.what + " from: " + path_name);
        if (error != ERROR_SUCCESS) {
            throw std::runtime_error(base::error_text(error));
        }
        const std::string bytes = read_list_file(path, attributes);
        UserList list = read_user_list(bytes, {file.skip_microsoft, own_names});
        diag::log_debug("Read " + std::to_string(bytes.size()) + " bytes from " + file.what + ".");
        report_skipped(file, list.skipped);
        report_passed_over(file, list);
        return std::move(list.names);
    } catch (const std::exception& error) {
        diag::log_debug("Error reading " + file.what + ": " + path_name + ": " + error.what());
        tray::notify("Error reading " + std::string(file.name) +
                     ", so it is left out: " + error.what());
        return {};
    }
}

} // namespace

std::string apply_user_lists(std::string_view block_list) {
    const std::vector<std::string> own = own_names();
    const std::vector<std::string> allowed =
        fetch_user_names({ALLOWED_HOSTS_FILE, "allowed hosts", false}, own);
    const ListFile blocked_file{BLOCKED_HOSTS_FILE, "blocked hosts", true};
    std::vector<std::string> blocked = fetch_user_names(blocked_file, own);
    if (const std::size_t left_out = limit_blocked_names(block_list, allowed, blocked)) {
        const std::string why =
            ": the block holds at most " + std::to_string(MAX_BLOCK_NAMES) + " names.";
        diag::log_debug("Left out " + count_of(left_out, "name", "names") + " of " +
                        blocked_file.what + why);
        tray::notify("Left out " + count_of(left_out, "name", "names") + " of " +
                     std::string(blocked_file.name) + why);
    }
    return with_user_names(block_list, allowed, blocked);
}

} // namespace hosts
