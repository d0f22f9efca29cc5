#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the installer decides around an upgrade, a repair and an uninstall: where to
// start the new version again, and which of the user's files follow a moved install.
namespace upgrade {

// The installer's process as a start sees it.
struct InstallerContext {
    bool is_system;        // its token is LocalSystem's (Group Policy, Intune, ConfigMgr)
    bool is_admin;         // it holds administrator rights (an elevated winget or msiexec)
    unsigned long session; // its Terminal Services session
};

// How the new version is started in a session where a copy was closed.
enum class StartPath {
    direct,     // CreateProcessW from the installer's own, elevated process
    user_token, // as the session's user: WTSQueryUserToken, then its linked token
    none,       // it cannot be started from here
};

struct StartDecision {
    StartPath path;
    std::string why_not; // for StartPath::none: what the log says
};

// SYSTEM starts it with the session's user token, whatever the session; an
// administrator's installer only in its own session, directly; nothing else can.
StartDecision start_path(const InstallerContext& installer, unsigned long copy_session);

// The sessions in which copies were closed, as the close hands them to the start in a
// property: decimal numbers separated by ";", each once, in the order given.
std::string sessions_text(const std::vector<unsigned long>& sessions);
// Reads that text back; a field that is not a session number is skipped.
std::vector<unsigned long> sessions_from(std::string_view text);

// What a moved upgrade does with one of the files that follow it.
struct FileMove {
    std::string name;
    enum class Step {
        move,          // it is in the old folder and not in the new one
        keep_existing, // a file of that name is in the new folder already: both stay
        none,          // it is not in the old folder
    } step;
};

// The logs that the program writes beside itself: kept by an upgrade and a repair,
// deleted by a full uninstall.
inline const std::vector<std::string> LOG_FILES = {"debug_log.txt", "crash_log.txt"};

// The files that follow the program into its new folder: the user's two lists and
// LOG_FILES.
inline const std::vector<std::string> FILES_THAT_FOLLOW = {
    "my_allowed_hosts.txt", "my_blocked_hosts.txt", "debug_log.txt", "crash_log.txt"};

// Two folder paths name the same folder when they differ only in letter case (ASCII,
// as Windows folds the names that matter here) and a trailing backslash.
bool same_folder(std::string_view a, std::string_view b);

// What the upgrade from old_folder to new_folder does with each of FILES_THAT_FOLLOW; none at
// all when the folder stays. exists says whether a file (a full path) exists.
std::vector<FileMove> file_moves(std::string_view old_folder, std::string_view new_folder,
                                 const std::function<bool(const std::string& path)>& exists);

// A folder's path joined with a file name, with one backslash between them.
std::string in_folder(std::string_view folder, std::string_view name);

// The move's data (CustomActionData): "<old folder>|<new folder>". None when there is
// no "|" or either folder is empty.
struct FolderChange {
    std::string old_folder;
    std::string new_folder;
};
std::optional<FolderChange> folder_change_from(std::string_view action_data);

} // namespace upgrade
