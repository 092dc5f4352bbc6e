// Local-time texts of wall-clock times (seconds since the epoch as a double).
// The station's time zone and daylight-saving rules come from the process
// environment (TZ); callers may run on any thread.
#pragma once

#include <string>

namespace tsn {

// The local time of floor(t), formatted with a strftime pattern. The fraction
// of a second is dropped, never rounded up into the next second.
std::string local_time_text(double t, const char* pattern);

}  // namespace tsn
