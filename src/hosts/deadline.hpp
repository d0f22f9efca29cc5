#pragma once

#include <windows.h>

#include <chrono>
#include <optional>

// The one point in time by which a restore at the session's end must be done: every
// wait on its way counts against it.
namespace hosts {

// When the work must be over; nothing: it takes as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What is left until the deadline, in milliseconds for a Win32 wait, rounded up:
// INFINITE without one, 0 once it has passed.
DWORD milliseconds_left(const Deadline& deadline);

// True once a deadline has passed; never without one.
bool has_passed(const Deadline& deadline);

} // namespace hosts
