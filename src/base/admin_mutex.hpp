#pragma once

#include "base/win32.hpp"

#include <string_view>

namespace base {

struct AdminMutex {
    UniqueHandle handle;
    // True when the mutex was there before this call, made by another process of ours.
    bool existed = false;
};

// Creates or opens a named kernel mutex that only Administrators and SYSTEM may open,
// owned by Administrators. A standard user may still take a free name first, so an
// existing mutex counts as ours only when Administrators or SYSTEM own it; a mutex of
// anyone else's throws, and the caller goes on without it. Throws with the system's
// text on any other failure.
AdminMutex create_admin_mutex(std::wstring_view name);

// The same for a named manual-reset event, made not set.
AdminMutex create_admin_event(std::wstring_view name);

} // namespace base
