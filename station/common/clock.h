// The station's one source of "now": wall-clock seconds since the epoch.
// Tests may replace it to run time-dependent code at fixed times.
#pragma once

namespace tsn {

double now() noexcept;

// Replaces the clock for this process (nullptr restores the system clock).
// Set it before starting threads that read it.
using clock_fn = double (*)() noexcept;
void set_clock(clock_fn fn) noexcept;

}  // namespace tsn
