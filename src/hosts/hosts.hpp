#pragma once

#include "hosts/deadline.hpp"
#include "hosts/restore_result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hosts {

// The usual path of the hosts file. The one used is hosts_path().
inline constexpr std::string_view HOSTS_PATH = "C:\\Windows\\System32\\drivers\\etc\\hosts";

// The hosts file that the resolver reads: "hosts" in the folder that DataBasePath under
// HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters names, its environment
// strings expanded, when it is set; otherwise in drivers\etc under the system
// directory. Throws when the value cannot be read or is not a full path.
std::filesystem::path hosts_path();

// The text of ad_hosts.txt from the resource directory, or nothing when it cannot be
// read or holds an entry that does not block (check_block_list); each step and a
// failure go to the debug log.
std::optional<std::string> fetch_ad_hosts();

// Both rewrites below hold the named mutex Global\HalvaneQuindle.HostsFile, shared by
// every process of ours, and replace the file by one rename. A hosts file that is a
// link or read-only is left alone, as an error.

// Installs the block list in the hosts file as the marked block, replacing an older
// block, and then, with both locks released, flushes the resolver cache. Logs every
// step and posts a notice on failure. Returns true when the block was installed and
// the cache flushed. Does nothing once restore_hosts has run in this process: the
// program is closing. Once a restore has taken the block out, or one at the session's
// end has begun, it stops waiting for its flush and returns false.
// The block list is the ad list with the user's own lists beside the exe applied
// (apply_user_lists), which never refuse the update: what is wrong with them is left
// out, logged and shown.
bool update_hosts() noexcept;

// How restore_hosts keeps to the few seconds that Windows allows at the session's end,
// and whether it waits for its flush. By default it takes as long as it takes.
struct RestoreLimits {
    // When everything must be done: the waits for both locks, the rewrite and the
    // flush all count against it. With one, the process is ending by then, so an
    // update of this process that still awaits its own flush stops waiting.
    Deadline deadline;
    // Whether the resolver cache is flushed after a change.
    bool flush = true;
    // Whether the restore waits for that flush. When not, it only starts it, which goes
    // on by itself: Close ends the program at once rather than keep its window waiting.
    bool await_flush = true;
    // A restore with a deadline comes at the session's end, unless it follows a crash:
    // the log of an update whose flush it cuts short says which.
    bool after_crash = false;
};

// Takes the marked block out of the hosts file and then, with both locks released,
// flushes the resolver cache; from then on update_hosts installs nothing in this
// process, and one that waits for the lock shared with other copies stops waiting.
// Once the block is out, the program ends: an update that awaits its own flush stops
// waiting. Logs and shows nothing. Its error says why when a lock was not had in time,
// the deadline passed before the rewrite, or a block was there and could not be taken
// out (a link leads to one, or cannot be read); there is none when the block is out,
// and when a missing hosts file, one without a block or a link without one behind it
// held none. Its flush_error says why the flush could not be started. A flush that the
// deadline cuts short is no error: it goes on by itself.
RestoreResult restore_hosts(const RestoreLimits& limits = {}) noexcept;

} // namespace hosts
