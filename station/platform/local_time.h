// The local calendar: the fields of a time in the local time zone, and the
// time of local calendar fields. The zone and its daylight-saving rules are
// the system's (POSIX: the TZ variable or the system's zone; Windows: the
// system's zone, or a TZ variable of the form "EST5EDT").
//
// Threads: any thread; neither call shares a result buffer with another.
#pragma once

#include <ctime>
#include <optional>

namespace tsn::platform {

// The local calendar fields of t; none when the system cannot show t
// (Windows: times before 1970 and after 3000).
std::optional<std::tm> local_calendar(std::time_t t) noexcept;

// The time of local calendar fields, as mktime takes them: fields outside
// their ranges carry over into the next larger ones (the 32nd of a month
// is the 1st or 2nd of the next), and tm_isdst -1 lets the system decide
// whether daylight saving applies. none when the result cannot be
// represented.
std::optional<std::time_t> time_of_local(std::tm fields) noexcept;

// Reads the time zone again from the environment after a change of TZ.
void reread_time_zone() noexcept;

}  // namespace tsn::platform
