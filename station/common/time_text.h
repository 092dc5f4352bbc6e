// Local-time texts of wall-clock times (seconds since the epoch as a double).
// The station's time zone and daylight-saving rules come from the process
// environment (TZ); callers may run on any thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace tsn {

// floor(t) as a time_t; nothing when t is not finite or floor(t) lies
// outside what a time_t holds (converting it would be undefined). A time_t
// has 64 bits, except in a 32-bit Windows build, whose C runtime (msvcrt)
// keeps 32: there times from 2038-01-19 03:14:08 UTC on are outside.
std::optional<std::time_t> whole_seconds(double t) noexcept;

// The local time of floor(t), formatted with a strftime pattern. The fraction
// of a second is dropped, never rounded up into the next second.
// Throws std::domain_error for a time that whole_seconds rejects or the
// calendar cannot show.
std::string local_time_text(double t, const char* pattern);

// The local date and time of floor(t) as the station shows and stores every
// time stamp, "2024-03-14 10:00:00" (local_time_text with "%Y-%m-%d %H:%M:%S").
std::string date_time_text(double t);

}  // namespace tsn
