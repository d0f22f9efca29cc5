#include "hosts/deadline.hpp"

#include <algorithm>

namespace hosts {

DWORD milliseconds_left(const Deadline& deadline) {
    if (!deadline) {
        return INFINITE;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Below INFINITE, which would wait for ever.
    return static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
}

bool has_passed(const Deadline& deadline) {
    return deadline && std::chrono::steady_clock::now() >= *deadline;
}

} // namespace hosts
