/*
 * Runs the station's periodic work on the listener's thread, each job deciding from the pass time
 * t and its remembered times or minutes whether it is due. Data management's file work goes to a
 * second thread, with its settings copied into a dm_job first, so a later reload does not change
 * that job. A reload builds the new configuration completely before it replaces the one in force,
 * and its failure ends the pass.
 */
#include "runtime/idle_jobs.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "common/file_error.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/reports.h"
#include "config/messages.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/file_faults.h"
#include "core/spooler.h"
#include "platform/memory.h"
#include "runtime/config_check.h"
#include "runtime/data_manage.h"
#include "runtime/single_station.h"

namespace tsn {

namespace {

int local_minute(double t) { return std::stoi(local_time_text(t, "%M")); }

void run_data_manage(station& stn, const dm_job& job) {
    set_this_thread_name("data_manage");
    data_manage(stn, job.src, job.app_root, job.data_gen, job.file_type, job.copy);
}

}  // namespace

void save_status(station& stn, const key_tag_sched& c) {
    survive_file_fault(stn, STORED_STATUS_FILE, [&c] { c.save_stat(); });
}

// The bound is strict: 15.0 s after the last upload the station is not yet idle, at 15.1 s it is.
bool idle_due(const station& stn, double t) {
    return stn.LIVE_WORKERS.count() == 0 && t - stn.LAST_TCP_END > IDLE_AFTER_S;
}

void write_status_report(station& stn, const key_tag_sched& c) {
    survive_file_fault(stn, STATUS_REPORT_FILE, [&c] { c.stat_report(c.rpt_measurements()); }, !stn.VERBOSE);
}

idle_jobs::idle_jobs(station& stn, std::filesystem::path root, double load_tt, dm_body body)
    : stn_(stn),
      root_(std::move(root)),
      body_(body ? std::move(body) : dm_body(run_data_manage)),
      cnf_load_tt_(load_tt) {}

void idle_jobs::run(double t) {
    // Once after each burst: the heaps keep the size of its conversions
    // otherwise (200 full-CSV uploads at once: 200 MB resident for good).
    if (stn_.LAST_TCP_END != returned_after_) {
        returned_after_ = stn_.LAST_TCP_END;
        platform::return_free_memory();
    }
    data_management(t);
    status_report(t);
    if (!reload(t)) return;
    overdue(t);
}

bool idle_jobs::data_management(double t) {
    const auto c = stn_.cnf();
    const auto& ap = c->aprt();
    const bool sched30 = ap.get_sched30();
    // Integer division gives the ten-minute block: minute 17 yields 1 and minute 45 yields 4, the
    // two blocks in_window accepts.
    const int tenth = local_minute(t) / 10;
    const bool interval_passed = t - approot_timer_ > 60.0 * MIN_SYNC_INTVL_MIN;
    const bool copy = ap.get_data_sync() == "on";
    const bool generations = ap.get_data_gen() > 0;
    const bool in_window = !sched30 || tenth == 1 || tenth == 4;
    // A run that pauses for uploads clears D_DIR_BUSY, so this flag alone does not show that no
    // run is going; dm_.running() below settles that.
    if (!(stn_.FILE_SAVED && interval_passed && (copy || generations) && in_window && !stn_.D_DIR_BUSY)) {
        return false;
    }
    // The previous run still works or waits for uploads: the listener does
    // not wait for it; a later idle pass starts the next run.
    if (dm_.running()) return false;
    // Cleared before the run starts, so that a file stored while it works can set the flag again
    // and lead to another run.
    stn_.FILE_SAVED = false;
    dm_job job;
    job.app_root = ap.app_root_abs();
    job.src = ap.data_files_folder(DATA_DIR());
    job.data_gen = ap.get_data_gen();
    job.file_type = ap.get_effective_file_type();
    job.copy = copy;
    approot_timer_ = t;
    // When no thread can be had now, a later idle pass tries again.
    const bool started = survive_file_fault(stn_, DATA_MANAGEMENT, [&] {
        // The run's thread reaches body_ and stn_ through this object; dm_ is declared after
        // body_, so its destructor joins the run before body_ is destroyed.
        dm_.try_start([this, job = std::move(job)] { body_(stn_, job); });
    });
    // approot_timer_ keeps t, so the retry waits out the minimum interval again.
    if (!started) stn_.FILE_SAVED = true;
    save_status(stn_, *c);
    return started;
}

void idle_jobs::status_report(double t) {
    const int minute = local_minute(t);
    // Several passes within minute 14 write one report; the next is due in minute 24.
    if (minute == status_minute_ || minute % 10 != 4) return;
    status_minute_ = minute;
    write_status_report(stn_, *stn_.cnf());
}

bool idle_jobs::reload(double t) {
    auto c = stn_.cnf();
    const auto& ap = c->aprt();
    bool due = stn_.RELOAD_PARAM || chk_ctrlfile(stn_.fs, root_ / "reload");
    if (!due && ap.get_sched30() && t - cnf_load_tt_ > 90.0) {
        const std::string minute = local_time_text(t, "%M");
        const auto& list = ap.get_conf_reload();
        due = std::find(list.begin(), list.end(), minute) != list.end();
    }
    if (!due) return true;
    stn_.RELOAD_PARAM = false;
    // Set before the load is tried, so a failed load also counts: with the 90 s gap, a listed
    // minute, lasting 60 s, triggers one attempt.
    cnf_load_tt_ = t;
    save_status(stn_, *c);
    std::shared_ptr<const key_tag_sched> fresh;
    // What this load found, shown after its outcome whether it completed or not.
    load_findings found;
    try {
        station& stn = stn_;
        fresh = std::make_shared<const key_tag_sched>(
            stn.fs, stn.tx, root_, [&stn](std::string_view l) { con::console_line(stn, l); },
            [&stn](std::string_view l) { con::error_line(stn, l); }, app_folder::must_exist, CONFIG_STYLES, &found);
        // A throw here or in the constructor skips set_cnf, so the old configuration stays in
        // force.
        write_pid_files_and_params(stn.fs, root_, *fresh);
    } catch (...) {
        const std::string text = fill(stn_.tx.base[msg::m0320], {failure_text(std::current_exception())});
        put_log(stn_, text);
        prt_spooler(stn_, stn_.style.paint(tone::strng, "!! " + now_text(stn_) + " " + text));
        show_findings(stn_, found);
        return false;
    }
    c.reset();
    stn_.set_cnf(fresh);
    stn_.VERBOSE = fresh->aprt().get_verbose();
    const std::string text = stn_.tx.base[msg::m0330];
    prt_spooler(stn_, stn_.style.paint(tone::grbg, "** " + now_text(stn_) + " " + text));
    put_log(stn_, text);
    show_findings(stn_, found);
    return true;
}

void idle_jobs::overdue(double t) {
    const int minute = local_minute(t);
    // A first pass at minute 37 announces at once, the next announcement comes at minute 40, and
    // further passes within minute 40 stay silent.
    if (!(first_idle_ || (minute % 5 == 0 && overdue_minute_ != minute))) return;
    first_idle_ = false;
    overdue_minute_ = minute;
    for (const auto& o : stn_.cnf()->get_overdue()) {
        const std::string text =
            o.tag + "(" + o.id + "): " + stn_.tx.base[msg::m0340] + h_m_s(o.seconds) + stn_.tx.base[msg::m0341];
        put_log(stn_, text);
        prt_spooler(stn_, stn_.style.paint(tone::strng, "!!\a " + now_text(stn_) + " " + text) + "\n");
    }
}

}  // namespace tsn
