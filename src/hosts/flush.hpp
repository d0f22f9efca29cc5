#pragma once

#include "hosts/deadline.hpp"

#include <windows.h>

// The resolver-cache flush that follows every change of the hosts file.
namespace hosts {

// Runs "ipconfig /flushdns" without a window, its output going nowhere, and waits for
// it to end: until the deadline when one is given, and until the event `stop` is set
// when one is given. A flush no longer awaited goes on by itself. Its exit status says
// nothing we act on. True when it ended within the wait; throws when it cannot start.
bool flush_dns(const Deadline& deadline = std::nullopt, HANDLE stop = nullptr);

} // namespace hosts
