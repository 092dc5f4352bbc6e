// The history's writer, the station's stored-upload sink
// (core/stored_uploads.h): one thread that takes the stored uploads from a
// queue and commits them to the database in batches (every batch_sec, or as
// soon as batch_rows are waiting), so that an upload session never waits
// for the database. An upload is handed over (push) with a short lock; the
// queue is bounded, and what does not fit is dropped and counted.
//
// A fault of the database (it cannot be opened, is read-only, the disk is
// full, the file is damaged) is a file fault of the kind HISTORY_FILE: shown
// once, and once when it works again (core/file_faults.h). The batch that
// failed is let go; the connection is opened again every retry_sec, and
// once that works the rows missed are made from the data files (the fill,
// history_fill.h), as they are at every start, for the rows a killed
// station did not commit, and after uploads were dropped from a full queue.
// The fill runs on the writer's thread: the start is not delayed by it.
// Rows older than keep_days are deleted at each fill and once a day.
//
// It keeps the values of each tag's latest stored upload in memory for the
// web service, which never reads the database for them.
//
// Threads: push, latest and the counters from any thread; start and stop from the
// one that owns the writer (main). stop writes what is queued, then joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/station.h"
#include "core/stored_uploads.h"
#include "history/history_db.h"
#include "history/history_fill.h"
#include "history/spark_buckets.h"

namespace tsn {

// The kind of file its faults are shown under.
inline constexpr std::string_view HISTORY_FILE = "History database";

struct history_setup {
    std::filesystem::path db_path;    // history_path(TSRN_ROOT)
    std::filesystem::path data_root;  // where the data files are stored (the data tree or the application folder)
    long long keep_days = 0;          // HISTORY_DAYS; 0 keeps every row
    double batch_sec = 0.5;
    std::size_t batch_rows = 500;
    std::size_t queue_max = 20000;
    double retry_sec = 10.0;
    container_reader containers;      // how the fill reads container files (none: passed over)
};

class history_writer final : public stored_upload_sink {
public:
    history_writer(station& stn, history_setup setup);
    ~history_writer() override;
    history_writer(const history_writer&) = delete;
    history_writer& operator=(const history_writer&) = delete;

    // Starts the thread; on a build without SQLite says once on the console
    // that there is no history and starts nothing.
    void start();
    // Writes what is queued, then ends the thread. Idempotent.
    void stop();

    // Makes the upload's row, takes its values as its tag's latest (unless
    // the tag's latest is newer) and queues the row; false when the queue
    // is full (the upload is counted as dropped, and made from its data
    // file at the next fill) or its summary block makes no row.
    bool push(stored_upload u);
    void take(stored_upload&& u) override { push(std::move(u)); }

    // The values of each tag's latest stored upload: taken from the
    // database once it is open (one query), and from each upload pushed.
    latest_by_tag latest() const override;
    stored_upload_counts counts() const noexcept override { return {dropped_, queue_depth_}; }
    // The fleet page's sparklines (history/spark_buckets.h): read from the
    // database once it is open and after a fill that added rows, and
    // counted from each upload pushed.
    std::optional<spark_series> sparklines(std::string_view field, long long from) const override;

    // Blocks until what was queued before the call is committed or let go
    // (tests, the benchmark).
    void sync();

    std::size_t dropped() const noexcept { return dropped_; }
    std::size_t written() const noexcept { return written_; }
    std::size_t filled() const noexcept { return filled_; }
    // True once the start's fill has been done (or could not be).
    bool fill_done() const noexcept { return fill_done_; }

private:
    void run();
    bool ensure_open();
    void commit(std::vector<upload_row>& batch);
    void take_latest(const upload_row& r);
    void load_memory(double now);
    void load_sparks(const std::vector<upload_row>& tags, double now);
    void fill_missing(double now);
    void prune(double now);
    void fault(const std::exception& e);
    void retry_later();

    station& stn_;
    const history_setup setup_;
    std::unique_ptr<history_db> db_;  // writer thread only
    // Writer thread only: when to try opening again (the steady clock: a
    // station clock that is set back must not hold it off).
    std::chrono::steady_clock::time_point next_open_{};
    double next_prune_ = 0;           // writer thread only
    bool fill_due_ = true;            // writer thread only

    std::mutex lock_;  // guards queue_, stopping_, queued_, synced_, fill_asked_
    std::condition_variable wake_, done_;
    std::vector<upload_row> queue_;
    bool stopping_ = false;
    unsigned long long queued_ = 0;  // entries pushed or dropped so far
    unsigned long long synced_ = 0;  // of those, how many the writer has dealt with
    bool fill_asked_ = false;        // an upload was dropped: the next pass fills

    std::atomic<std::size_t> dropped_{0}, written_{0}, filled_{0}, queue_depth_{0};

    mutable std::mutex latest_lock_;  // guards latest_ (never held with lock_)
    latest_by_tag latest_;
    mutable std::mutex spark_lock_;  // guards sparks_; taken alone or inside lock_
    spark_buckets sparks_;
    std::atomic<bool> fill_done_{false}, stop_fill_{false}, running_{false};
    std::thread thread_;
};

}  // namespace tsn
