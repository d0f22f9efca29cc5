#pragma once

#include "base/win32.hpp"
#include "hosts/deadline.hpp"

#include <windows.h>

// The resolver-cache flush that follows every change of the hosts file.
namespace hosts {

// Starts "ipconfig /flushdns" without a window, its output going nowhere, and returns
// its process. A flush that nobody waits for goes on by itself. Its exit status says
// nothing we act on. Throws when it cannot start.
base::UniqueHandle start_flush();

// Starts the flush and waits for it to end: until the deadline when one is given, and
// until the event `stop` is set when one is given. True when it ended within the wait.
bool flush_dns(const Deadline& deadline = std::nullopt, HANDLE stop = nullptr);

} // namespace hosts
