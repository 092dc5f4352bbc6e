#include "common/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "common/file_env.h"

namespace tsn {
namespace detail {
std::atomic<clock_fn> CLOCK_OVERRIDE{nullptr};
}

double now() noexcept { return files().now(); }

double clock_now() noexcept {
    if (const clock_fn fn = detail::CLOCK_OVERRIDE.load(std::memory_order_acquire)) return fn();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

void set_clock(clock_fn fn) noexcept { detail::CLOCK_OVERRIDE.store(fn, std::memory_order_release); }

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace tsn
