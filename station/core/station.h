// The station object: everything the station's threads share while it runs.
//
// main() makes one station and passes it by reference to every thread and
// module that needs the run flags, the console and event-log queues, the
// table of nodes between time request and upload, the configuration in
// force or the registry of live upload workers. A test makes its own.
// Nothing here starts a thread or touches a file.
//
// Each member says who writes it and who reads it. Flags and times are
// atomics: any thread may read them, and no ordering between two of them is
// relied on. Each queue and table guards itself with a lock of its own
// (core/state.h), held only while an item is put in, taken out or scanned,
// never during file or socket I/O. The members marked "start-up" are
// written by main before any thread starts and only read after that.
//
// What a signal handler must reach stays process-wide (SIG_INTERRUPT,
// SIG_TERMINATE, SIG_RELOAD in core/state.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/console_styles.h"
#include "common/file_env.h"
#include "config/messages.h"
#include "core/log_rotate.h"
#include "core/state.h"
#include "core/station_metrics.h"
#include "core/stored_uploads.h"

namespace tsn {

class key_tag_sched;

// Where console output goes: each call is one piece of output, written and
// flushed. Empty: standard output.
using console_writer = std::function<void(std::string_view)>;

class station {
    // The real file system and clock, for a station made without a double;
    // first, so that it is made before fs refers to it.
    file_env own_fs_;

public:
    // A station on the real file system and system clock.
    station() : station(own_fs_) {}
    // A station that works through env for every file and for "now" (a
    // test's double), which must outlive it.
    explicit station(file_env& env) : fs(env) {}
    station(const station&) = delete;
    station& operator=(const station&) = delete;

    // Clears RUN_TCP and sets STOP_DATA_MAN: every way of stopping the
    // station does both. Any thread.
    void stop_station() noexcept;

    // The configuration object in force; null before start-up built it. Any
    // thread; a caller keeps the object it got alive for as long as it uses it.
    std::shared_ptr<const key_tag_sched> cnf() const;
    // Replaces the object in force (start-up, reload: the main thread only).
    void set_cnf(std::shared_ptr<const key_tag_sched> p);

    // Wall-clock seconds since the epoch, as the file environment tells them.
    double now() const noexcept { return fs.now(); }

    // ---- The surroundings: fixed when the station is made -------------------
    // Every file the station reads or writes, every folder it lists, and its
    // clock. Any thread.
    file_env& fs;
    // The rotation of the console log and the node logs (any thread; it
    // guards itself).
    log_rotator logs{fs};

    // ---- Run flags: cleared by the shutdown order (main thread) -------------
    std::atomic<bool> RUN_TCP{true};   // the listener loop runs while set; cleared by stop_station
    std::atomic<bool> RUN_UDP{true};   // the UDP service runs while set
    std::atomic<bool> RUN_DEQ{true};   // the console spooler runs while set
    std::atomic<bool> RUN_LOGQ{true};  // the event-log thread runs while set
    // Data management stops at its next check; set by stop_station and the
    // shutdown order, never cleared.
    std::atomic<bool> STOP_DATA_MAN{false};
    // Decoders stop at their next sample line; set by the shutdown order once
    // the service threads are joined, never cleared; read by every decoder.
    std::atomic<bool> STOP_DECODE{false};

    // ---- Flags and times shared by the workers and the listener ------------
    std::atomic<bool> D_DIR_BUSY{false};      // data management holds the data tree (its thread writes)
    std::atomic<bool> DEQ_PAUSE{false};       // console output held while a report is on screen (spooler, key menu)
    std::atomic<bool> RELOAD_PARAM{false};    // a configuration reload is requested (key menu, request check)
    std::atomic<int> EXIT_CODE{-1};           // the process exit code; -1: none chosen yet
    std::atomic<bool> FILE_SAVED{false};      // (_FILE_SAVED) an upload stored a file since the last data management start
    std::atomic<double> LAST_TCP_END{0.0};    // (_LAST_TCP_END) end of the last upload (workers, listener)
    std::atomic<double> BTS_START_TT{0.0};    // start of the station (uptime base; main)
    std::atomic<bool> VERBOSE{false};         // extra console output, strict file-error handling (main, reload)

    // ---- Start-up values ------------------------------------------------------
    // Clock-adjustment and timing parameters: taken from the configuration
    // once, right after it is first built, and not refreshed by a reload.
    clock_params CLK_PARAMS;
    console_styles style = COLOUR_STYLES;  // PLAIN_STYLES when NO_COLOR is set or the output is no terminal
    // Standard output is a terminal: styles and the bell reach it; output
    // to a file or a pipe gets neither.
    bool CONSOLE_TERMINAL = true;
    lang_texts tx;                         // the message texts in the language chosen
    // The spooler draws the status line: standard output is a terminal and
    // the key menu is on.
    bool STATUS_LINE = true;
    // Waits between the steps of the fatal-error routine (tests shorten it).
    double MY_RAISE_WAIT = 2.0;
    // Where each stored upload goes after its data file (the history, made
    // by main before the listener starts and kept until it has ended); none:
    // the uploads are stored as data files only. The upload path hands to
    // it, the web service reads the latest values from it; main sets it
    // (an atomic: a listener that failed leaves threads behind it).
    std::atomic<stored_upload_sink*> stored_uploads{nullptr};

    // ---- Queues and tables, each with a lock of its own -----------------------
    text_queue PRT_Q{PRT_Q_MAX};       // console output: any thread puts, the spooler takes
    text_queue LOG_Q{LOG_Q_MAX};       // event-log lines: any thread puts, the event-log thread takes
    udp_tcp_stat_table UDP_TCP_STAT;   // the UDP service marks, upload workers and the listener unmark
    worker_registry LIVE_WORKERS;      // the listener adds, each worker removes itself
    socket_list WORKER_SOCKETS;        // the listener adds, each worker removes; shutdown ends them
    issued_nonces NONCES;              // upload workers issue and retire; workers and the UDP service check

    // ---- The console spooler ------------------------------------------------
    // True while the spooler thread runs (the listener sets and clears it).
    std::atomic<bool> SPOOLER_RUNNING{false};
    struct spooler_state {
        // Its lock also keeps the spooler's output and the key menu's direct
        // writes from cutting into each other.
        std::mutex writer_lock;  // guards writer
        console_writer writer;
        // Spooler thread only (atomics because tests drive the steps from
        // more than one thread in turn).
        std::atomic<double> last_banner_tt{0.0};  // when the banner was last queued
        std::atomic<bool> pause_seen{false};      // the previous step found the console held
    } spool;

    // ---- The event log's writer ---------------------------------------------
    struct evt_backlog {
        // Held while entries are taken from LOG_Q and written, and while the
        // kept entries are touched: it keeps the event-log thread and the
        // direct writers in order. Taken before LOG_Q's own lock, never
        // while another lock is held.
        std::mutex lock;
        // Entries (stamped, with their line feed) that could not be written
        // yet, oldest first; at most EVT_PENDING_MAX of them (core/evt_log.h).
        // Guarded by lock.
        std::deque<std::string> pending;
        // Entries dropped from pending since the log was last written; guarded by lock.
        std::size_t lost = 0;
        // The log as last written, so that the next batch is appended without
        // reading it again: valid while the file's size and modification time
        // are still those of that write. Guarded by lock.
        struct shape {
            bool known = false;
            std::filesystem::path path;
            std::uintmax_t size = 0;
            std::int64_t mtime_ns = 0;
            std::size_t lines = 0;  // header included
        } last;
    } evt;

    // ---- Counters of uploads, time requests and sessions (any thread) -------
    station_metrics metrics;

    // ---- Kinds of files whose last write failed -----------------------------
    struct fault_table {
        std::mutex lock;  // guards failing; never held while a line is queued
        std::set<std::string, std::less<>> failing;
    } faults;

private:
    mutable std::mutex cnf_lock_;  // guards cnf_ (held only to copy or replace the pointer)
    std::shared_ptr<const key_tag_sched> cnf_;
};

}  // namespace tsn
