// The listener's idle jobs on a fixed clock: when the station counts as idle,
// when data management starts and with what, the status report in minutes
// ending in 4, reloads on request, by control file and by the reload minutes,
// a reload that fails, and the overdue announcements.
#include "runtime/idle_jobs.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/conf_parser.h"
#include "config/messages.h"
#include "queued_texts.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

// 2024-03-14 10:00:00 in Tokyo is T0_TOKYO; minute m of that hour.
constexpr double minute(int m) { return T0_TOKYO + 60.0 * m; }

// Fixture whose idle jobs get a callback that only records each dm_job, so the tests see what
// would be run without any data being managed. jobs_ is declared last and so destroyed first,
// while the station, the lock and the list its callback uses still exist.
class idle_test : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        // The checks search for the mark and the time side by side, so styling between them would
        // break the matches.
        stn.style = PLAIN_STYLES;
    }

    // A station in force with parameters params (appended to APP_ROOT and
    // DATA_GEN 3) and idle jobs whose configuration was loaded at load_tt.
    void start(std::string_view params, double load_tt = T0_TOKYO) {
        // The tree has to be in place before the configuration object below reads root_. Lines in
        // params come after the defaults and win over them: "DATA_GEN, 5" gives 5 generations, not
        // 3.
        make_station("n1,A01\nn2,A02\n", {"A01", "A02"}, params);
        fs::create_directories(app_);
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, out_.out_sink(), out_.err_sink()));
        // A new object on each start also forgets when data management last ran, so table cases
        // that use the same minute do not hold each other back. The callback runs on the data
        // management thread, hence the lock.
        jobs_ = std::make_unique<idle_jobs>(stn, root_, load_tt, [this](station&, const dm_job& job) {
            const std::lock_guard<std::mutex> hold(runs_lock_);
            runs_.push_back(job);
        });
    }

    // Joins first, so that a run just started has recorded its job before the list is copied.
    // Joining with the lock held would deadlock, since the callback needs that lock to finish.
    std::vector<dm_job> runs() {
        jobs_->join_data_management();
        const std::lock_guard<std::mutex> hold(runs_lock_);
        return runs_;
    }
    // Empties the queue: a second call returns only what was queued since the first, so a test
    // that checks one output twice keeps it in a variable.
    std::string console() { return joined(drain(stn.PRT_Q)); }

    captured out_;
    station stn{fs_};
    std::mutex runs_lock_;
    std::vector<dm_job> runs_;  // data management runs started, guarded by runs_lock_
    std::unique_ptr<idle_jobs> jobs_;
};

TEST_F(idle_test, IdleOnlyFifteenSecondsAfterTheLastUploadWithNoWorkerAlive) {
    struct idle_case {
        const char* name;
        double last_end;  // LAST_TCP_END, before T0
        bool worker;
        bool due;
    };
    // The limit is strict: a gap of 15.0 s is not idle yet, 15.001 s is. An end 600 s ahead gives
    // a gap of -600 s, so the station counts as busy even with no name in LIVE_WORKERS.
    const idle_case cases[] = {
        {"just past 15 s", T0_TOKYO - 15.001, false, true},
        {"exactly 15 s", T0_TOKYO - 15.0, false, false},
        {"a worker still alive", T0_TOKYO - 60.0, true, false},
        {"a worker just launched (end set 600 s ahead)", T0_TOKYO + 600.0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        station s;
        s.LAST_TCP_END = c.last_end;
        if (c.worker) s.LIVE_WORKERS.add("TCP-000001");
        EXPECT_EQ(idle_due(s, T0_TOKYO), c.due);
    }
}

TEST_F(idle_test, DataManagementStartsOnlyWhenEveryConditionHolds) {
    struct dm_case {
        const char* name;
        const char* params;
        double t;
        bool file_saved;
        bool busy;
        bool starts;
    };
    // "SCHED30, disable" takes the time window out of play, so each of those rows tests one other
    // condition. The rows with empty params keep the default schedule and differ in the minute
    // alone.
    const dm_case cases[] = {
        {"all conditions", "SCHED30, disable\n", minute(2), true, false, true},
        {"nothing stored since the last run", "SCHED30, disable\n", minute(2), false, false, false},
        {"data management holds the tree", "SCHED30, disable\n", minute(2), true, true, false},
        {"no copy and no generations", "SCHED30, disable\nDATA_GEN, 0\nDATA_SYNC, off\n", minute(2), true, false,
         false},
        {"30-minute schedule outside its window", "", minute(22), true, false, false},
        {"30-minute schedule in the 10s", "", minute(15), true, false, true},
        {"30-minute schedule in the 40s", "", minute(49), true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needs no lock: runs() joined the thread at the end of the previous case.
        runs_.clear();
        start(c.params);
        stn.FILE_SAVED = c.file_saved;
        stn.D_DIR_BUSY = c.busy;
        EXPECT_EQ(jobs_->data_management(c.t), c.starts);
        EXPECT_EQ(runs().size(), c.starts ? 1U : 0U);
        // A refused start must leave the flag set, or the stored file would be forgotten; with the
        // tree busy it stays true for a later pass.
        EXPECT_EQ(stn.FILE_SAVED, c.file_saved && !c.starts) << "the flag is taken by the run";
    }
}

TEST_F(idle_test, DataManagementRunsAtMostOnceInThreeMinutesWithTheSettingsInForce) {
    start("SCHED30, disable\nDATA_SYNC, on\nDATA_GEN, 5\nFILE_TYPE, csv\n");
    stn.FILE_SAVED = true;
    // Removed so that its presence after the call proves a fresh save.
    fs::remove(root_ / "private" / "stat_history");
    ASSERT_TRUE(jobs_->data_management(minute(0)));
    EXPECT_TRUE(fs::exists(root_ / "private" / "stat_history")) << "the status is saved when a run starts";
    // With the first run ended, the refusal at minute 3 can only come from the spacing and not
    // from a run still going.
    jobs_->join_data_management();
    stn.FILE_SAVED = true;  // another upload stored a file
    // Exactly 180 s after the first start is still too early; 180.001 s is enough. The refused
    // call keeps FILE_SAVED set, so the next one needs no new upload.
    EXPECT_FALSE(jobs_->data_management(minute(3)));
    EXPECT_TRUE(jobs_->data_management(minute(3) + 0.001));
    const auto r = runs();
    ASSERT_EQ(r.size(), 2U);
    EXPECT_EQ(r[0].src, DATA_DIR());
    EXPECT_EQ(r[0].app_root, fs::absolute(app_));
    EXPECT_EQ(r[0].data_gen, 5);
    EXPECT_EQ(r[0].file_type, "csv");
    EXPECT_TRUE(r[0].copy);
}

TEST_F(idle_test, OnlyTheApplicationFolderIsManagedWhenOnlyItIsKept) {
    // Without a copy the run is still due, because the default of 3 generations leaves work to do.
    start("SCHED30, disable\nDATA_SYNC, off_app_only\n");
    stn.FILE_SAVED = true;
    ASSERT_TRUE(jobs_->data_management(minute(0)));
    const auto r = runs();
    ASSERT_EQ(r.size(), 1U);
    EXPECT_EQ(r[0].src, fs::absolute(app_));
    EXPECT_FALSE(r[0].copy);
}

TEST_F(idle_test, StatusReportOnceInEveryMinuteEndingInFour) {
    start("SCHED30, disable\n");
    const fs::path report = app_ / "status.txt";
    const std::pair<double, bool> passes[] = {
        {minute(3), false}, {minute(4), true}, {minute(4) + 30, false}, {minute(5), false}, {minute(14), true},
    };
    for (const auto& [t, written] : passes) {
        // Cleared before each pass, so the file exists afterwards only if this pass wrote it.
        // Minute 4 plus 30 s falls in a minute already served.
        fs::remove(report);
        jobs_->status_report(t);
        EXPECT_EQ(fs::exists(report), written) << "at " << t - T0_TOKYO << " s";
    }
}

TEST_F(idle_test, ReloadOnRequestAndByControlFile) {
    start("SCHED30, disable\n");
    const auto first = stn.cnf();
    // True does not mean that something was reloaded, so the tests compare the configuration
    // pointers: a successful reload puts a new object in force.
    EXPECT_TRUE(jobs_->reload(minute(1)));
    EXPECT_EQ(stn.cnf(), first) << "no reload due";

    stn.RELOAD_PARAM = true;
    EXPECT_TRUE(jobs_->reload(minute(2)));
    EXPECT_NE(stn.cnf(), first);
    EXPECT_FALSE(stn.RELOAD_PARAM);
    // The stamp shows 10:00:00 although the pass is at minute 2: it comes from the fixed clock,
    // not from the time passed in.
    EXPECT_TRUE(has(console(), "** 2024-03-14 10:00:00 " + default_texts().base[msg::m0330]));
    EXPECT_TRUE(has(joined(drain(stn.LOG_Q)), default_texts().base[msg::m0330]));

    const auto second = stn.cnf();
    // An empty file is enough; its presence is the request.
    write(root_ / "reload", "");
    EXPECT_TRUE(jobs_->reload(minute(3)));
    EXPECT_NE(stn.cnf(), second);
    EXPECT_FALSE(fs::exists(root_ / "reload")) << "the control file is consumed";
}

TEST_F(idle_test, ReloadMinutesOfTheThirtyMinuteScheduleWaitNinetySecondsAfterALoad) {
    start("CONF_RELOAD, 05, 35\n", minute(4));  // the 30-minute schedule is on by default
    const auto first = stn.cnf();
    EXPECT_TRUE(jobs_->reload(minute(5)));
    EXPECT_EQ(stn.cnf(), first) << "60 s after the load";
    EXPECT_TRUE(jobs_->reload(minute(5) + 31));
    EXPECT_NE(stn.cnf(), first) << "91 s after the load, in a reload minute";
    const auto second = stn.cnf();
    EXPECT_TRUE(jobs_->reload(minute(6) + 40));
    EXPECT_EQ(stn.cnf(), second) << "not a reload minute";
}

TEST_F(idle_test, FailedReloadKeepsTheConfigurationAndSkipsTheOverdueCheck) {
    start("SCHED30, disable\n");
    const auto first = stn.cnf();
    // The same figures make n1 overdue in the next test, so its absence from the output here is
    // due to the failed reload.
    first->update_stat_by_tag("n1", 3.3, T0_TOKYO - 7200, T0_TOKYO - 7200, T0_TOKYO - 600);
    fs::remove_all(app_);  // a reload never makes the application folder anew
    stn.RELOAD_PARAM = true;
    // Goes through the whole pass, since the link between a failed reload and the skipped overdue
    // check lies in run().
    jobs_->run(minute(1));
    EXPECT_EQ(stn.cnf(), first);
    const std::string shown = console();
    EXPECT_TRUE(has(shown, "!! 2024-03-14 10:00:00 " + default_texts().base[msg::m0320].substr(0, 10))) << shown;
    EXPECT_FALSE(has(shown, "n1(A01): ")) << "overdue nodes wait for a good configuration";
}

TEST_F(idle_test, OverdueNodesAtTheFirstIdlePassThenInEveryFifthMinute) {
    start("SCHED30, disable\n");
    const auto c = stn.cnf();
    c->update_stat_by_tag("n1", 3.3, T0_TOKYO - 7200, T0_TOKYO - 7200, T0_TOKYO - 600);
    const std::string n1 = "n1(A01): " + default_texts().base[msg::m0340];
    const std::string n2 = "n2(A02): " + default_texts().base[msg::m0340];

    // Minute 1 is no fifth minute, so this announcement shows that the first pass does not wait
    // for one.
    jobs_->overdue(minute(1));  // the first idle pass
    std::string shown = console();
    EXPECT_TRUE(has(shown, "!!\a 2024-03-14 10:00:00 " + n1)) << shown;
    EXPECT_TRUE(has(joined(drain(stn.LOG_Q)), n1));

    // n2 becomes overdue; it waits for the next fifth minute.
    c->update_stat_by_tag("n2", 3.3, T0_TOKYO - 7200, T0_TOKYO - 7200, T0_TOKYO - 600);
    jobs_->overdue(minute(2));
    jobs_->overdue(minute(4));
    EXPECT_EQ(console(), "");
    // Both nodes are overdue by now, but only the one not yet announced is shown.
    jobs_->overdue(minute(5));
    shown = console();
    EXPECT_TRUE(has(shown, n2)) << shown;
    EXPECT_FALSE(has(shown, n1)) << "n1 was announced already";
    jobs_->overdue(minute(5) + 20);
    EXPECT_EQ(console(), "") << "once in the fifth minute";
}

}  // namespace
}  // namespace tsn::testing
