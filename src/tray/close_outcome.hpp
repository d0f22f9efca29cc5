#pragma once

#include "hosts/restore_result.hpp"

#include <optional>
#include <string>

namespace tray {

// What "Close" does once the restore has returned.
struct CloseOutcome {
    // The icon stops and the program ends.
    bool ends = false;
    // Shown at the icon, which stays, so that Close can be chosen again.
    std::optional<std::string> notice;
    // Written to the debug log.
    std::optional<std::string> log_line;
};

// Close ends once the block is out, or there was none. A flush that could not start is
// logged and does not keep the program: staying would not start it either. A block
// that may still be there keeps it, with the notice "Error writing hosts: <error>".
CloseOutcome close_outcome(const hosts::RestoreResult& result);

} // namespace tray
