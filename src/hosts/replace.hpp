#pragma once

#include <windows.h>

#include <filesystem>
#include <string_view>

// The whole-file replace of the hosts file: the temporary file beside it, the copy of
// its access list and owner, the one rename onto its name, and the sweep of
// temporary files that an ended run left behind.
namespace hosts {

// How the new file was put in the old one's place.
enum class RenamePath {
    by_handle, // SetFileInformationByHandle, FileRenameInfoEx with POSIX semantics
    by_name,   // MoveFileExW, where the system does not offer the first
};

// Replaces the content of the file at `path` by the text, written as CR LF lines, so
// that the name always names a whole file, the old or the new. The text goes to a
// temporary file of ours beside it, which takes the old file's attributes and access
// list (and owner where allowed), is flushed to disk and then renamed onto the old
// name in one step, by its handle where the system allows it. On any failure the old file stays as
// it was and the temporary file is deleted. The new file is a new file: its identity, creation
// time, alternate data streams and other hard links of the old one are not carried over. A
// read-only file is refused, as the rename onto it would be on Windows. The caller holds the
// in-process lock (lock.hpp).
RenamePath replace_text(const std::filesystem::path& path, std::string_view text, DWORD attributes);

// Deletes the temporary files that a run of ours which was ended part-way through a
// rewrite left beside the file. One that cannot be deleted waits for the next rewrite.
// The caller holds the lock shared with other copies: without it, one may be another
// copy's, in use.
void remove_leftover_temporaries(const std::filesystem::path& path);

} // namespace hosts
