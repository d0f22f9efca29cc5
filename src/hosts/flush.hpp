#pragma once

// The resolver-cache flush that follows every change of the hosts file.
namespace hosts {

// Runs "ipconfig /flushdns" without a window, its output going nowhere, and waits
// for it to end. Its exit status says nothing we act on. Throws when it cannot start.
void flush_dns();

} // namespace hosts
