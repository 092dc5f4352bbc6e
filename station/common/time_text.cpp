/*
 * Turns a time in seconds, held as a double, into local calendar text. The value is floored and
 * range-checked before conversion, then split into calendar fields and formatted.
 */
#include "common/time_text.h"

#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "platform/local_time.h"

namespace tsn {

std::optional<std::time_t> whole_seconds(double t) noexcept {
    using limits = std::numeric_limits<std::time_t>;
    static_assert(limits::is_integer && limits::is_signed && limits::digits >= 31, "time_t a signed whole number");
    if (!std::isfinite(t)) return std::nullopt;
    // Floors rather than truncates, so times before the epoch also go to the earlier second: -0.5
    // becomes -1.
    const double whole = std::floor(t);
    // [-2^63, 2^63), or [-2^31, 2^31) for a time_t of 32 bits: both bounds
    // are powers of two, exact doubles.
    constexpr double lowest = static_cast<double>(limits::min());
    // The upper bound is written as -lowest because max() converted to a 64-bit double would round
    // up to 2^63 and let that value through.
    if (whole < lowest || whole >= -lowest) return std::nullopt;
    return static_cast<std::time_t>(whole);
}

std::string local_time_text(double t, const char* pattern) {
    if (!std::isfinite(t)) throw std::domain_error("time is not a finite number");
    const std::optional<std::time_t> whole = whole_seconds(t);
    const std::optional<std::tm> parts = whole ? platform::local_calendar(*whole) : std::nullopt;
    if (!parts) throw std::domain_error("time is outside the calendar");
    char buf[256];
    // strftime returns 0 when the text does not fit the buffer, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &*parts);
    return std::string(buf, n);
}

std::string date_time_text(double t) { return local_time_text(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace tsn
