// The uploads kept at the last stop (kept_uploads.h), stored at start-up as
// they would have been stored when they arrived.
//
// Threads: the main thread at start-up, before any worker runs.
#pragma once

#include <cstddef>

#include "core/station.h"

namespace tsn {

class key_tag_sched;
struct store_env;

// At start-up: stores every file kept in env's pending folder, oldest
// first, as the upload it holds would have been stored (data file, copy,
// container beside it; not the node's status, which was updated when the
// upload arrived), and removes each one stored. A file that cannot be read
// as a kept upload, or whose storage failed, stays and is reported on the
// console and in the event log. Returns how many were stored.
std::size_t store_kept_uploads(station& stn, const key_tag_sched& cnf, const store_env& env);

}  // namespace tsn
