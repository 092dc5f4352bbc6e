// The event log: "evtlog.txt" in the application folder, keeping the
// station's notable events under a header (byte-order mark and title line,
// then an empty line), newest last, trimmed to the newest LOG_MIN lines once
// it passes LOG_MAX.
//
// Threads: any thread may call put_log; only the event-log thread (log_deq)
// takes texts from LOG_Q. evt_logger is also called directly by the main
// thread (start and exit messages) and by the console control handler; its
// whole read-rewrite-append sequence runs under a lock of its own, never
// held together with the queue locks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/station.h"

namespace tsn {

// Queues one text for the event log.
void put_log(station& stn, std::string msg);

// Body of the event-log thread; runs while RUN_LOGQ is set.
void log_deq(station& stn);

// Writes one entry into the event log of the configuration in force.
// An access denial drops the entry unless VERBOSE is set. Any other fault of
// the file (and an access denial with VERBOSE) keeps the entry, with the time
// it happened, and writes it before the next entry that can be written;
// beyond LOG_MAX kept entries the oldest are dropped and counted, and the
// count is written as an entry of its own. The fault is shown once (see
// core/file_faults.h); only a programming error is thrown.
void evt_logger(station& stn, std::string_view msg);

// Writes one entry into the event log at path (the work of evt_logger).
void evt_logger_at(station& stn, const std::filesystem::path& path, std::string_view msg);

// Entries kept because the event log could not be written.
std::size_t evt_log_pending(station& stn);

}  // namespace tsn
