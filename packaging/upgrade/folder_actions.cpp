// The installer's deferred actions for the files that the program and its user keep
// beside the exe, which belong to no package: they follow a moved upgrade, and only a
// full uninstall removes the logs. Both run as LocalSystem and never fail the install.
#include "base/win32.hpp"
#include "msi_session.hpp"
#include "upgrade/upgrade_plan.hpp"

#include <exception>
#include <string>

namespace upgrade {
namespace {

using installer::log_line;

bool file_exists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(base::to_utf16(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Moves the file without replacing one that is there. Across volumes it is copied
// under a temporary name in the new folder and renamed onto its name, so that no
// half-copied file ever stands under it; the old one goes once the new one is whole.
void move_file(const std::wstring& from, const std::wstring& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return;
    }
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) {
        throw base::system_error(base::to_utf8(from));
    }
    const std::wstring partial = to + L".moving";
    if (!CopyFileW(from.c_str(), partial.c_str(), TRUE)) {
        throw base::system_error(base::to_utf8(partial));
    }
    if (!MoveFileExW(partial.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(partial.c_str());
        throw base::system_error(base::to_utf8(to), error);
    }
    DeleteFileW(from.c_str());
}

void carry_out(MSIHANDLE install, const FolderChange& change, const FileMove& move) {
    const std::string from = in_folder(change.old_folder, move.name);
    const std::string to = in_folder(change.new_folder, move.name);
    switch (move.step) {
    case FileMove::Step::none:
        return;
    case FileMove::Step::keep_existing:
        log_line(install, "kept " + to + ", which was there already; " + from + " stays");
        return;
    case FileMove::Step::move:
        try {
            move_file(base::to_utf16(from), base::to_utf16(to));
            log_line(install, "moved " + from + " to " + to);
        } catch (const std::exception& error) {
            log_line(install, "could not move " + from + " to " + to + ": " + error.what());
        }
        return;
    }
}

} // namespace
} // namespace upgrade

// In an upgrade that moves the program (INSTALLFOLDER given anew), late in the install
// script: the user's lists and the program's logs go from the folder that the older
// version recorded to the new one, unless files of their names are there already. The
// old folder goes too once it is empty.
extern "C" __declspec(dllexport) UINT __stdcall MoveUserFiles(MSIHANDLE install) {
    using namespace upgrade;
    try {
        const std::string data = base::to_utf8(installer::custom_action_data(install));
        const std::optional<FolderChange> change = folder_change_from(data);
        if (!change) {
            log_line(install, "no files moved: the action's data is not \"old|new\": " + data);
            return ERROR_SUCCESS;
        }
        for (const FileMove& move : file_moves(change->old_folder, change->new_folder, file_exists)) {
            carry_out(install, *change, move);
        }
        if (!same_folder(change->old_folder, change->new_folder) &&
            RemoveDirectoryW(base::to_utf16(change->old_folder).c_str())) {
            log_line(install, "removed the empty folder " + change->old_folder);
        }
    } catch (const std::exception& error) {
        log_line(install, std::string("no files moved: ") + error.what());
    }
    return ERROR_SUCCESS;
}

// On a full uninstall only (not the older version's removal in an upgrade, nor a
// repair), before RemoveFiles: deletes the program's logs in the install folder (the
// action's data), so that RemoveFiles leaves no folder behind.
extern "C" __declspec(dllexport) UINT __stdcall RemoveLogs(MSIHANDLE install) {
    using namespace upgrade;
    try {
        const std::string folder = base::to_utf8(installer::custom_action_data(install));
        for (const std::string& name : LOG_FILES) {
            const std::string path = in_folder(folder, name);
            if (DeleteFileW(base::to_utf16(path).c_str())) {
                log_line(install, "deleted " + path);
                continue;
            }
            const DWORD error = GetLastError();
            if (!base::is_not_found(error)) {
                log_line(install, "could not delete " + path + ": " + base::error_text(error));
            }
        }
    } catch (const std::exception& error) {
        log_line(install, std::string("the logs were not deleted: ") + error.what());
    }
    return ERROR_SUCCESS;
}
