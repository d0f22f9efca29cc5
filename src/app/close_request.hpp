#pragma once

#include "base/win32.hpp"

#include <string_view>

namespace app {

// The machine's event by which the installer asks a running copy, in whichever
// session, to end as Close does. Like the instance mutex, only SYSTEM and
// Administrators may open it. Manual-reset: set once, it reaches every copy.
inline constexpr wchar_t CLOSE_EVENT[] = L"Global\\HalvaneQuindle.Close";

// Makes or opens CLOSE_EVENT for this copy to wait on. Empty when it cannot be had (a
// name that someone other than an administrator took first, or the system refused);
// the debug log then says why, and the copy runs on without it.
base::UniqueHandle open_close_request();

} // namespace app
