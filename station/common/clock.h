// Waiting. The station's "now" is read through its file environment
// (common/file_env.h), so that a test double can move time as well as fail
// files.
#pragma once

namespace tsn {

// Sleeps the calling thread for s seconds of real time, whatever clock the
// file environment shows.
void sleep_s(double s);

}  // namespace tsn
