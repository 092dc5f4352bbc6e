// The event log: "evtlog.txt" in the application folder, keeping the
// station's notable events under a header (byte-order mark and title line,
// then an empty line), newest last. It grows to LOG_MAX lines and is then
// cut to the header and the newest LOG_MIN lines below it.
//
// Entries reach it through LOG_Q, each stamped with the time it was queued,
// and the event-log thread writes what is queued in batches, each with one
// write and one flush to disk. The writer remembers the log's line count and
// size as it last wrote it, so a batch is appended without reading the file;
// the file is read again only at the first write, when its size or time
// shows that another program changed it, and for the cut. A log found out of
// shape (no header, lines of another system, bytes that are not UTF-8, too
// many lines) is replaced whole, in shape, with the batch.
//
// Entries that found LOG_Q full are counted; the log shows the count where
// they were dropped ("N event-log entries were dropped"). A text queued
// again within EVT_REPEAT_WINDOW of its first time, with nothing between
// and taken in the same batch, is written once, followed by
// " (repeated N times)" with N the number of times it was queued.
//
// Threads: any thread may call put_log (core/outbox.h, included here for the
// modules that log events). The event-log thread (log_deq) and
// the direct writers (evt_logger: the main thread's start and exit
// messages, the console control handler) take entries from LOG_Q and write
// them under the writer's lock (station::evt.lock), taken before LOG_Q's own
// lock and never while another lock is held; so a direct entry follows
// everything queued before it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/outbox.h"
#include "core/station.h"

namespace tsn {

// Entries taken from LOG_Q for one write at most: as many as the cut frees,
// so a batch of one-line entries always fits below the newest LOG_MIN lines.
inline constexpr std::size_t EVT_BATCH_MAX = LOG_MAX - LOG_MIN;
// Entries kept while the log cannot be written at most: half of what the
// log keeps after a cut, so that once it can be written again the kept
// entries, the count of those that gave way and the next batch all stay in it.
inline constexpr std::size_t EVT_PENDING_MAX = LOG_MIN / 2;
// Seconds within which a text queued again is folded into its first entry.
inline constexpr double EVT_REPEAT_WINDOW = 1.0;

// Body of the event-log thread: writes what LOG_Q holds, a batch of at most
// EVT_BATCH_MAX entries at a time, while RUN_LOGQ is set; once it is
// cleared, writes what is still queued and ends. Faults of the file are
// survived; anything else (a programming error) is thrown to the thread's
// owner, whose catch at the top of the thread hands it to the fatal-error
// routine.
void log_deq(station& stn);

// Writes what LOG_Q holds, then one entry stamped with the time now, into
// the event log of the configuration in force (nothing without one).
// An access denial drops the entries unless VERBOSE is set. Any other fault
// of the file (and an access denial with VERBOSE) keeps the entries, with
// the times they happened, and writes them before the next entries that can
// be written; beyond EVT_PENDING_MAX kept entries the oldest are dropped and
// counted, and the count is written as an entry of its own. The fault is
// shown once (see core/file_faults.h); only a programming error is thrown.
void evt_logger(station& stn, std::string_view msg);

// The work of evt_logger, into the event log at path.
void evt_logger_at(station& stn, const std::filesystem::path& path, std::string_view msg);

// Entries kept because the event log could not be written.
std::size_t evt_log_pending(station& stn);

}  // namespace tsn
