/*
 * Passes a fractional second count to the standard thread sleep, so 0.25 waits at least 250 ms.
 */
#include "common/clock.h"

#include <chrono>
#include <thread>

namespace tsn {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace tsn
