#include "platform/local_time.h"

#include <cerrno>
#include <time.h>

namespace tsn::platform {

std::optional<std::tm> local_calendar(std::time_t t) noexcept {
    std::tm fields{};
    if (::localtime_r(&t, &fields) == nullptr) return std::nullopt;
    return fields;
}

std::optional<std::time_t> time_of_local(std::tm fields) noexcept {
    // -1 is also the time one second before the epoch: only errno tells a
    // failure apart.
    errno = 0;
    const std::time_t t = std::mktime(&fields);
    if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return t;
}

void reread_time_zone() noexcept { ::tzset(); }

}  // namespace tsn::platform
