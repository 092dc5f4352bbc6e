// The jobs the listener runs while the station is idle: whenever no upload
// worker is alive and the last upload ended more than 15 s ago.
//
//   data management  when an upload stored a file since the last start, at
//                    least MIN_SYNC_INTVL_MIN minutes after the last start,
//                    with copying or generations on, and (with the 30-minute
//                    schedule setting) only in the 10th to 19th or 40th to
//                    49th minute of the hour; never while data management
//                    holds the data tree or its previous run still goes on
//   status report    once in every minute ending in 4 (minute % 10 == 4)
//   reload           when requested (key menu, hang-up, the reload control
//                    file) or, with the 30-minute schedule setting, in a
//                    minute listed in CONF_RELOAD, at least 90 s after the
//                    last load
//   overdue nodes    announced at the first idle pass, then once in every
//                    fifth minute; not after a reload that failed
//
// Every job takes the time of the pass from the caller, so tests drive the
// jobs with a fixed clock.
//
// Threads: the listener's thread calls every member; a data management run
// goes on a thread of its own (dm_thread), one run at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/station.h"
#include "runtime/dm_thread.h"

namespace tsn {

// Seconds after the end of the last upload before the station counts as idle.
inline constexpr double IDLE_AFTER_S = 15.0;

// True when the idle jobs are due at time t: no upload worker alive and the
// last upload ended more than IDLE_AFTER_S before t.
bool idle_due(const station& stn, double t);

// What one data management run is asked to do.
struct dm_job {
    std::filesystem::path src;       // the data tree, or the application folder ("off_app_only")
    std::filesystem::path app_root;  // the mirror root
    long long data_gen = 0;          // generations kept per tag (0: all)
    std::string file_type;           // effective FILE_TYPE
    bool copy = false;               // DATA_SYNC on: mirror the data tree into the application folder
};
// The body of a data management run (the station's: data_manage).
using dm_body = std::function<void(station&, const dm_job&)>;

class idle_jobs {
public:
    // Jobs of stn, whose station root is root and whose configuration was
    // loaded at load_tt; body runs each data management (empty: data_manage
    // on a thread named "data_manage").
    idle_jobs(station& stn, std::filesystem::path root, double load_tt, dm_body body = {});
    idle_jobs(const idle_jobs&) = delete;
    idle_jobs& operator=(const idle_jobs&) = delete;

    // One idle pass at time t: the pages freed by the last burst of uploads
    // back to the system, data management, the status report, a reload when
    // one is due and, when that did not fail, the overdue announcements.
    void run(double t);

    // The single jobs, in the order run takes them. data_management: true
    // when a run was started. reload: false when a reload was due and failed.
    bool data_management(double t);
    void status_report(double t);
    bool reload(double t);
    void overdue(double t);

    // Waits for a data management run that is still going (shutdown: ask it
    // to stop first).
    void join_data_management() { dm_.join(); }
    bool data_management_running() const noexcept { return dm_.running(); }

private:
    station& stn_;
    std::filesystem::path root_;
    dm_body body_;
    dm_thread dm_;                      // the data management run
    double approot_timer_ = 0.0;        // when data management last started
    double returned_after_ = -1.0;      // LAST_TCP_END when freed memory was last given back
    double cnf_load_tt_;                // when the configuration was last (re)loaded
    int status_minute_ = 0;             // minute of the last status report
    std::optional<int> overdue_minute_;  // minute of the last overdue announcement
    bool first_idle_ = true;
};

// Saves the stored status (private/stat_history); a fault of the file is
// shown once and survived.
void save_status(station& stn, const key_tag_sched& c);

// Rewrites status.txt; an access denial skips it unless VERBOSE is set, and
// any other fault of the file is shown once and survived.
void write_status_report(station& stn, const key_tag_sched& c);

}  // namespace tsn
