// The C runtime's calendar: localtime_s in place of localtime_r, the same
// mktime, _tzset.
#include "platform/local_time.h"

#include <cerrno>
#include <time.h>

namespace tsn::platform {

std::optional<std::tm> local_calendar(std::time_t t) noexcept {
    std::tm fields{};
    if (localtime_s(&fields, &t) != 0) return std::nullopt;
    return fields;
}

std::optional<std::time_t> time_of_local(std::tm fields) noexcept {
    errno = 0;
    const std::time_t t = std::mktime(&fields);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return t;
}

void reread_time_zone() noexcept { _tzset(); }

}  // namespace tsn::platform
