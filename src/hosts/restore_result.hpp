#pragma once

#include <optional>
#include <string>

namespace hosts {

// What taking the block out came to.
struct RestoreResult {
    // Why a block may still be there: a lock not had in time, the deadline passed before
    // the rewrite, the hosts file or its folder could not be read or replaced. Nothing
    // when the block is out, or there was none.
    std::optional<std::string> error;
    // Why the resolver-cache flush after taking the block out could not be started.
    // Nothing when it started, or none was due.
    std::optional<std::string> flush_error;
};

} // namespace hosts
