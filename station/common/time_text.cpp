#include "common/time_text.h"

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace tsn {

std::string local_time_text(double t, const char* pattern) {
    if (!std::isfinite(t)) throw std::domain_error("time is not a finite number");
    const auto whole = static_cast<std::time_t>(std::floor(t));
    std::tm parts{};
    if (localtime_r(&whole, &parts) == nullptr) {
        throw std::domain_error("time is outside the calendar");
    }
    char buf[256];
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &parts);
    return std::string(buf, n);
}

}  // namespace tsn
