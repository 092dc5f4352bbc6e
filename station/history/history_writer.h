// The history's writer: one thread that takes the stored uploads from a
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
// Threads: push and the counters from any thread; start and stop from the
// one that owns the writer (main). stop writes what is queued, then joins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/station.h"
#include "history/history_db.h"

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
};

// What an upload hands over: the summary block of its data file (the text
// saver::main(true) makes), with the session's values.
struct history_entry {
    std::string tag;
    std::string id;
    std::string file_name;
    std::string file_type;  // "csv", "summary_csv", "tsn"
    std::string summary_text;
    session_facts session;
};

class history_writer {
public:
    history_writer(station& stn, history_setup setup);
    ~history_writer();
    history_writer(const history_writer&) = delete;
    history_writer& operator=(const history_writer&) = delete;

    // Starts the thread; on a build without SQLite says once on the console
    // that there is no history and starts nothing.
    void start();
    // Writes what is queued, then ends the thread. Idempotent.
    void stop();

    // Queues an upload; false when the queue is full (the upload is counted
    // as dropped, and made from its data file at the next fill).
    bool push(history_entry e);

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
    void commit(std::deque<history_entry>& batch);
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
    std::deque<history_entry> queue_;
    bool stopping_ = false;
    unsigned long long queued_ = 0;  // entries pushed or dropped so far
    unsigned long long synced_ = 0;  // of those, how many the writer has dealt with
    bool fill_asked_ = false;        // an upload was dropped: the next pass fills

    std::atomic<std::size_t> dropped_{0}, written_{0}, filled_{0};
    std::atomic<bool> fill_done_{false}, stop_fill_{false}, running_{false};
    std::thread thread_;
};

// The station's writer, for the upload path (set by main while it runs).
void set_history_feed(history_writer* w) noexcept;
// Hands an upload to the station's writer; nothing when none runs.
void offer_history(history_entry&& e);

}  // namespace tsn
