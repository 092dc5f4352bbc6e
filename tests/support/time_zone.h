// The time zone of the test process, by zone name ("Asia/Tokyo", "UTC",
// "Europe/Berlin"), set through TZ.
//
// Windows' C runtime reads only zones of the form "JST-9" from TZ (a name
// and a fixed offset; under wine even "EST5EDT" gets no daylight-saving
// rules): a zone without daylight saving is set in that form there, one with
// it cannot be set, and the caller skips what needs it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/local_time.h"

namespace tsn::testing {

inline constexpr const char* NO_DST_ZONES_HERE =
    "this system's C runtime cannot set a time zone with daylight-saving rules";

namespace detail {

// Sets TZ to value (none: removes it) and has the C runtime read it again.
inline void put_tz(const char* value) {
#ifdef _WIN32
    ::_putenv_s("TZ", value != nullptr ? value : "");
#else
    if (value != nullptr) {
        ::setenv("TZ", value, 1);
    } else {
        ::unsetenv("TZ");
    }
#endif
    platform::reread_time_zone();
}

}  // namespace detail

// Sets the time zone of the process; false when this system cannot set it.
inline bool set_tz(const char* zone) {
#ifdef _WIN32
    const std::string name = zone;
    const char* fixed = name == "Asia/Tokyo" ? "JST-9" : name == "UTC" ? "UTC0" : nullptr;
    if (fixed == nullptr) return false;
    detail::put_tz(fixed);
#else
    detail::put_tz(zone);
#endif
    return true;
}

// Sets the time zone for the life of the guard, then the one before again.
class zone_guard {
public:
    explicit zone_guard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        set_ = set_tz(zone);
    }
    ~zone_guard() { detail::put_tz(old_ ? old_->c_str() : nullptr); }
    zone_guard(const zone_guard&) = delete;
    zone_guard& operator=(const zone_guard&) = delete;

    // False when the zone could not be set here (the process keeps its zone).
    bool set() const { return set_; }

private:
    std::optional<std::string> old_;
    bool set_ = false;
};

}  // namespace tsn::testing
