#pragma once

#include <chrono>
#include <optional>

// The resolver-cache flush that follows every change of the hosts file.
namespace hosts {

// Runs "ipconfig /flushdns" without a window, its output going nowhere, and waits
// for it to end, or for at most `limit` when one is given: a flush still running then
// goes on by itself. Its exit status says nothing we act on. Throws when it cannot start.
void flush_dns(std::optional<std::chrono::milliseconds> limit = std::nullopt);

} // namespace hosts
