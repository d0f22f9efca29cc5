#include "hosts/replace.hpp"

#include "base/win32.hpp"
#include "hosts/text.hpp"

#include <aclapi.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace hosts {
namespace {

namespace fs = std::filesystem;

using base::file_error;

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
// sets them). Its handle may write, set the access list and owner, delete and rename
// it; it lets readers in (FILE_SHARE_READ), since once renamed this is the hosts file,
// and lets a rename by name through (FILE_SHARE_DELETE).
TemporaryFile create_temporary(const fs::path& path, DWORD attributes) {
    static unsigned serial = 0; // used under the in-process lock
    const DWORD kept = attributes & KEPT_ATTRIBUTES;
    DWORD error = ERROR_SUCCESS;
    fs::path temporary;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_path(path, ++serial);
        HANDLE file = CreateFileW(temporary.c_str(),
                                  GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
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

// The rename by handle, FileRenameInfoEx (class 22) of SetFileInformationByHandle
// with FILE_RENAME_INFO and its Flags. Named here: mingw-w64 headers older than
// Windows 10 1607's have neither the class nor the Flags member.
constexpr auto FILE_RENAME_INFO_EX_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// FILE_RENAME_INFO as FileRenameInfoEx reads it: Flags where the older class has
// ReplaceIfExists, then the name, counted in bytes, in place of FileName.
struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD name_bytes;
    WCHAR name[1];
};

// The answers by which Windows refuses the class or its flags rather than the rename:
// before Windows 10 1607 the class is unknown (ERROR_INVALID_PARAMETER, which Wine 8
// gives as well), 1607 itself answers ERROR_INVALID_FUNCTION, and a file system
// without POSIX renames (FAT, exFAT, some ReFS and network volumes) ERROR_NOT_SUPPORTED
// or ERROR_INVALID_PARAMETER.
bool is_not_supported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_NOT_SUPPORTED;
}

// Renames the open file onto the name with POSIX semantics (FILE_RENAME_INFORMATION,
// FILE_RENAME_POSIX_SEMANTICS in ntifs.h): the old file is replaced even while other
// handles to it are open, so long as they share delete; a handle without
// FILE_SHARE_DELETE still refuses it. False when the system does not offer it. Wine 8
// has no such rename and refuses the class, so this is proven on Windows only; under
// Wine every rewrite takes the fallback.
bool rename_by_handle(HANDLE file, const fs::path& target) {
    const std::wstring& name = target.native();
    const std::size_t size = offsetof(RenameInfoEx, name) + (name.size() + 1) * sizeof(WCHAR);
    std::vector<std::byte> buffer(size);
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
    info->root_directory = nullptr;
    info->name_bytes = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    std::copy(name.begin(), name.end(), info->name);
    info->name[name.size()] = L'\0';
    if (SetFileInformationByHandle(file, FILE_RENAME_INFO_EX_CLASS, info,
                                   static_cast<DWORD>(size))) {
        return true;
    }
    const DWORD error = GetLastError();
    if (is_not_supported(error)) {
        return false;
    }
    throw file_error(target, error);
}

// Puts the temporary file in the old one's place in one step, by its handle where the
// system allows that, else by MoveFileExW with MOVEFILE_REPLACE_EXISTING (one rename;
// Wine maps it to rename(2)). The fallback cannot replace a file that is open at all,
// whatever its sharing: it fails, and the old file stays whole.
RenamePath rename_onto(const TemporaryFile& temporary, const fs::path& path) {
    if (rename_by_handle(temporary.file.get(), path)) {
        return RenamePath::by_handle;
    }
    if (!MoveFileExW(temporary.path.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw file_error(path);
    }
    return RenamePath::by_name;
}

} // namespace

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

RenamePath replace_text(const fs::path& path, std::string_view text, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        throw std::runtime_error(base::path_text(path) +
                                 ": The hosts file is read-only; it is left alone.");
    }
    const std::string bytes = encode_text(text);
    TemporaryFile temporary = create_temporary(path, attributes);
    RenamePath taken{};
    try {
        copy_security(path, temporary);
        write_all(temporary.file.get(), bytes, temporary.path);
        if (!FlushFileBuffers(temporary.file.get())) {
            throw file_error(temporary.path);
        }
        taken = rename_onto(temporary, path);
    } catch (...) {
        // By the handle: the access list just copied may not let this process open it.
        delete_by_handle(temporary.file.get());
        throw;
    }
    // The handle now holds the hosts file itself: let it go at once.
    temporary.file.reset();
    return taken;
}

} // namespace hosts
