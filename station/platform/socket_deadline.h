// Deadlines of the waiting socket calls, shared by the socket sources of
// both systems. Internal to the platform floor.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace tsn::platform::detail {

using steady = std::chrono::steady_clock;

// The time left until deadline in whole milliseconds, rounded up so that a
// wait never ends before it; 0 once it has passed.
inline int ms_until(steady::time_point deadline) noexcept {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// The point seconds from now. A negative or NaN time is none at all; an
// infinite or huge one is capped (at about 116 days) so that the sum cannot
// overflow the clock.
inline steady::time_point deadline_after(double seconds) noexcept {
    const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 1e7) : (seconds > 0 ? 1e7 : 0.0);
    return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
}

}  // namespace tsn::platform::detail
