// The station's source of "now": wall-clock seconds since the epoch, read
// through the file environment in force (common/file_env.h), so that a test
// double can move time as well as fail files. Tests that only need fixed
// times replace the clock function instead.
#pragma once

namespace tsn {

double now() noexcept;

// The clock of the real file environment: the system clock, or the function
// set below.
double clock_now() noexcept;

// Replaces the clock for this process (nullptr restores the system clock).
// Set it before starting threads that read it.
using clock_fn = double (*)() noexcept;
void set_clock(clock_fn fn) noexcept;

// Sleeps the calling thread for s seconds of real time, whatever clock is set.
void sleep_s(double s);

}  // namespace tsn
