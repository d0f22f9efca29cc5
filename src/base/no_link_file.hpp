#pragma once

#include "base/win32.hpp"

#include <filesystem>

namespace base {

// Opens the file at the path for writing, creating it when absent and never
// truncating it, and only when the name is the file's own: the open does not follow
// a reparse point (FILE_FLAG_OPEN_REPARSE_POINT), and a file that is a reparse point
// (a symbolic link, a junction) or has more than one hard link is closed again
// untouched and refused. So a link that someone planted at the name never leads a
// write to another file. Throws with the system's text, or with one that names the link.
UniqueHandle open_no_link_file(const std::filesystem::path& path, DWORD access, DWORD share_mode);

} // namespace base
