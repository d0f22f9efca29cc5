#include "tray/close_outcome.hpp"

namespace tray {

CloseOutcome close_outcome(const hosts::RestoreResult& result) {
    if (result.error) {
        return CloseOutcome{.notice = "Error writing hosts: " + *result.error};
    }
    CloseOutcome outcome{.ends = true};
    if (result.flush_error) {
        outcome.log_line = "Error flushing DNS: " + *result.flush_error;
    }
    return outcome;
}

} // namespace tray
