// Wake scheduling through the real station: for each adjustment state of a
// node (first contact, second step, regular, continuous mode) the sleep
// interval and clock factors written into the retained memory it gets back,
// what the upload report and the event log say, and whether the upload is
// stored. Nodes report fixed sample times, so the schedule slots they fall
// into are known: the simulator's default schedule wakes every 30 minutes
// from local midnight, and T0_TOKYO (10:00:00) is one of its slots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_run.h"

namespace tsn::testing {
namespace {

constexpr double T0 = T0_TOKYO;

// K_CLK_DLY of the station in the first test.
constexpr double K = 0.25;
double smoothed(double current, double raw) { return (1.0 - K) * current + K * raw; }

struct wake_case {
    const char* name;
    int node;            // SIM000n, tag sim-n
    std::string args;    // record options of the simulator
    double sample;       // raw_time the node reports
    const char* branch;  // as the reply shows it
    double clck_adj;     // factor sent back
    double clck_adj0;    // raw factor sent back
    double sleep_s;      // interval sent back, scaled by the new factor
    bool stored;
    std::vector<std::string> shown;  // in the upload's console output
    std::vector<std::string> not_shown;
    std::vector<std::string> logged;  // event-log entries of the node
};

class wake_run : public upload_run {
protected:
    void run_case(const wake_case& c) {
        SCOPED_TRACE(c.name);
        const std::string id = "SIM000" + std::to_string(c.node);
        const std::string tag = "sim-" + std::to_string(c.node);
        sim_result r;
        std::string shown;
        ASSERT_NO_FATAL_FAILURE(visit(c.node, c.args, c.sample, r, shown));

        const auto& reply = r.json["reply"];
        ASSERT_TRUE(reply.is_object()) << r.text;
        EXPECT_TRUE(reply["faults"].empty()) << reply["faults"].dump();
        EXPECT_EQ(reply["branch"], c.branch);
        EXPECT_NEAR(reply["clck_adj"].get<double>(), c.clck_adj, 1e-12);
        EXPECT_NEAR(reply["clck_adj0"].get<double>(), c.clck_adj0, 1e-12);
        expect_sleep(reply, c.sleep_s);
        EXPECT_EQ(reply["use_init_us"], use_init_us_);
        if (std::string(c.branch) == "initial") {
            EXPECT_EQ(reply["def"]["hrs"], 23);
            EXPECT_EQ(reply["def"]["us_hr"], 3600000000U);
            EXPECT_EQ(reply["def"]["usecs"], 3600000000U);
            EXPECT_EQ(reply["tadj_init"], 0);
        }

        for (const auto& s : c.shown) EXPECT_NE(shown.find(s), std::string::npos) << s << "\n" << shown;
        for (const auto& s : c.not_shown) EXPECT_EQ(shown.find(s), std::string::npos) << s << "\n" << shown;
        for (const auto& s : c.logged) EXPECT_TRUE(wait_log(tag + "(" + id + "): " + s)) << s << "\n" << evtlog();
        const fs::path file = root_ / "data" / tag / (local_text(c.sample, "%Y%m%d%H%M%S") + ".csv");
        EXPECT_EQ(fs::exists(file), c.stored) << file;
    }

    // One upload of node SIM000n with the record options and sample time:
    // the simulator's result and the station's console output of the upload.
    void visit(int node, const std::string& args, double sample, sim_result& r, std::string& shown) {
        const std::string id = "SIM000" + std::to_string(node);
        const std::string tag = "sim-" + std::to_string(node);
        const std::size_t from = mark();
        r = upload("--id " + id + " " + args + " --sample-time " + fixed(sample));
        ASSERT_EQ(r.code, 0) << r.text;
        shown = wait_upload_end(tag, id, from);
        ASSERT_FALSE(shown.empty()) << p_->output().substr(from);
    }

    // The tgt and cur triples of a sleep of t seconds: whole hours, the fixed
    // microseconds per hour and the further microseconds, cut to whole ones
    // (give or take one: the last bit of t may round differently here).
    static void expect_sleep(const nlohmann::json& reply, double t) {
        const double hrs = std::floor(t / 3600.0);
        const double us = std::trunc(1000000.0 * std::fmod(t, 3600.0));
        for (const char* triple : {"tgt", "cur"}) {
            SCOPED_TRACE(triple);
            EXPECT_EQ(reply[triple]["hrs"].get<double>(), hrs);
            EXPECT_EQ(reply[triple]["us_hr"], 3600000000U);
            EXPECT_NEAR(reply[triple]["usecs"].get<double>(), us, 1.0);
        }
    }

    static std::string fixed(double t) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", t);
        return buf;
    }

    int use_init_us_ = 1;
};

TEST_F(wake_run, each_adjustment_state_sends_its_interval_and_factor) {
    use_init_us_ = 0;
    start_station("K_CLK_DLY, 0.25\nUSE_INIT_US, 0\nSCHED_OFFSET, 0\nDATA_GEN, 0\nDATA_SYNC, off\n"
                  "FILE_TYPE, summary_csv\n",
                  9);
    const double raw4 = 1765.0 / 1800.0;
    const double raw7 = 588.0 * 4.0 / 2400.0;  // three failures: the programmed interval slept four times
    const wake_case cases[] = {
        {"first contact", 1, "--state first --clck-adj 1.05", T0 + 300.25, "initial", 1.0, 0.0, 180.0, false,
         {"*** Starting initial clock adjustment", "$$! Data not saved...\n"}, {}, {"*** Starting initial clock adjustment"}},
        {"second step takes the measured factor unsmoothed", 2, "--state second --programmed 180 --actual 181.75", T0 + 60,
         "second", 180.0 / 181.75, 180.0 / 181.75, 180.0 / 181.75 * 1740.0, false,
         {"$$ TCP: sim-2(ID=SIM0002) now=2024-03-14 10:00:00, next=2024-03-14 10:30:00, ", "$$! 2nd.Init: Data not saved...\n"},
         {"exceeds the limit"}, {}},
        {"second step out of range starts again from 1.0", 3, "--state second --programmed 180 --actual 150", T0 + 60.5,
         "second", 1.0, 1.1, 1739.5, false,
         {"sim-3(SIM0003): Calculated clck_adj 1.200000 exceeds the limit (ignored)", "$$! 2nd.Init: Data not saved...\n"}, {},
         {"clck_adj initialized with 1.0", "Calculated clck_adj 1.200000 exceeds the limit (ignored)"}},
        {"regular, smoothed", 4, "--clck-adj 1.0 --programmed 1765 --actual 1800", T0 + 100, "regular",
         smoothed(1.0, raw4), raw4, smoothed(1.0, raw4) * 1700.0, true,
         {"$$ TCP: sim-4(ID=SIM0004) now=2024-03-14 10:00:00, next=2024-03-14 10:30:00, "}, {"Data not saved"}, {}},
        {"raw factor above the limit", 5, "--clck-adj 1.02 --programmed 2250 --actual 1800", T0 + 200, "regular", 1.02,
         1.1, 1.02 * 1600.0, true, {"sim-5(SIM0005): Calculated clck_adj 1.250000 exceeds the limit (ignored)"},
         {"Data not saved"}, {"Calculated clck_adj 1.250000 exceeds the limit (ignored)"}},
        {"raw factor below the limit", 6, "--clck-adj 0.97 --programmed 1440 --actual 1800", T0 + 300, "regular", 0.97, 0.9,
         0.97 * 1500.0, true, {"sim-6(SIM0006): Calculated clck_adj 0.800000 exceeds the limit (ignored)"}, {},
         {"Calculated clck_adj 0.800000 exceeds the limit (ignored)"}},
        {"communication failures", 7, "--state failures --prev-comm-fail 3 --clck-adj 1.02 --programmed 588 --actual 2400",
         T0 + 400, "regular", smoothed(1.02, raw7), raw7, smoothed(1.02, raw7) * 1400.0, true,
         {"sim-7(SIM0007): Reported 3 most recent communication failures"}, {},
         {"Reported 3 most recent communication failures"}},
        // 300 s before the 10:30 slot after 1800 s of sleep: the limit is
        // 10 % of 1800 s, so the node sleeps again until its slot.
        {"early wake", 8, "--clck-adj 1.04 --programmed 1800 --actual 1800", T0 + 1500, "regular", smoothed(1.04, 1.0),
         1.0, smoothed(1.04, 1.0) * 300.0, false,
         {"$$ TCP: sim-8(ID=SIM0008) now=2024-03-14 10:30:00, next=2024-03-14 11:00:00, ", "$$! Data not saved...\n"}, {},
         {"Eary awake 2024-03-14 10:30:00 - 2024-03-14 10:25:00 > 180.000 [s]"}},
        {"waking exactly at the limit is not early", 9, "--clck-adj 1.0 --programmed 1800 --actual 1800", T0 + 1620,
         "regular", 1.0, 1.0, 1980.0, true, {"now=2024-03-14 10:30:00, next=2024-03-14 11:00:00, "}, {"Data not saved"}, {}},
        // sim-4 again in the slot of its stored upload; its next wake-up
        // (10:30 that day) is long past, so it is overdue as well.
        {"short repeat", 4, "--clck-adj 1.0 --programmed 2250 --actual 1800", T0 + 400, "regular", 1.0, 1.1, 1400.0, false,
         {"sim-4(SIM0004): Overdue ", "$$! Data not saved...\n"}, {"exceeds the limit"},
         {"Short repeat for the schedule 2024-03-14 10:00:00", "Calculated clck_adj 1.250000 exceeds the limit (ignored)"}},
    };
    for (const auto& c : cases) run_case(c);
}

TEST_F(wake_run, the_stations_own_settings_shape_the_adjustment) {
    // sim-5 wakes at 08:00 and 20:00 only.
    start_station("CLKCAL_MINUTE, 60\nCLK_ADJ_MIN, 0.0\nSAVE_ALL, yes\nSCHED_OFFSET, 0\nDATA_GEN, 0\nDATA_SYNC, off\n"
                  "FILE_TYPE, summary_csv\n",
                  6, "*, daily, 00:00, +00:30*?\nsim-5, daily, 08:00, 20:00,\n");
    const double raw3 = 1765.0 / 1800.0;
    const wake_case cases[] = {
        {"first contact sleeps CLKCAL_MINUTE and is stored", 1, "--state first", T0 + 300, "initial", 1.0, 0.0, 3600.0,
         true, {"*** Starting initial clock adjustment"}, {"Data not saved"}, {}},
        {"a factor of zero within the bounds starts again", 2, "--clck-adj 0 --clck-adj0 1.0 --programmed 1800 --actual 1800",
         T0 + 100, "initial", 1.0, 0.0, 3600.0, true, {"*** Starting initial clock adjustment"}, {}, {}},
        {"without smoothing the raw factor is taken", 3, "--clck-adj 1.0 --programmed 1765 --actual 1800", T0 + 100,
         "regular", raw3, raw3, raw3 * 1700.0, true, {}, {}, {}},
        {"second step stored with SAVE_ALL", 6, "--state second --programmed 180 --actual 181.75", T0 + 60, "second",
         180.0 / 181.75, 180.0 / 181.75, 180.0 / 181.75 * 1740.0, true, {"$$! 2nd.Init\n"}, {"Data not saved"}, {}},
        // From 10:01:40 the next slot is 20:00: hours and further microseconds.
        {"a sleep of hours", 5, "--clck-adj 1.0 --programmed 43200 --actual 43190", T0 + 100, "regular", 43200.0 / 43190.0,
         43200.0 / 43190.0, 43200.0 / 43190.0 * 35900.0, true, {"now=2024-03-14 08:00:00, next=2024-03-14 20:00:00, "}, {}, {}},
        {"early wake is stored with SAVE_ALL", 4, "--clck-adj 1.0 --programmed 1800 --actual 1800", T0 + 1500, "regular",
         1.0, 1.0, 300.0, true, {}, {"Data not saved"},
         {"Eary awake 2024-03-14 10:30:00 - 2024-03-14 10:25:00 > 180.000 [s]"}},
    };
    for (const auto& c : cases) run_case(c);
}

// sim-1 has a schedule of its own with a continuous-mode threshold of 3.0 V;
// sim-2 uses the default schedule, whose threshold counts for nobody.
TEST_F(wake_run, continuous_mode_wakes_at_once_until_the_battery_reaches_the_threshold) {
    start_station("SCHED30, disable\nSCHED_OFFSET, 0\nDATA_GEN, 0\nDATA_SYNC, off\nFILE_TYPE, summary_csv\n", 2,
                  "*, daily, 00:00, +00:30*?, 3.5\nsim-1, daily, 00:00, +00:10*?, 3.0\n");

    struct step {
        const char* name;
        int node;
        std::string args;
        double sample;
        bool continuous;  // the station answers in continuous mode
        bool quits;       // and ends it
    };
    const step steps[] = {
        {"above the threshold", 1, "--state continuous --clck-adj 1.03 --clck-adj0 1.02 --vbat 3.3", T0 + 100, true, false},
        {"node on the default schedule", 2, "--state continuous --clck-adj 1.0 --clck-adj0 1.0 --programmed 1800 --actual 1800",
         T0 + 100, false, false},
        {"at the threshold", 1, "--state continuous --clck-adj 1.03 --clck-adj0 1.02 --vbat 3.0", T0 + 700, true, true},
        {"after it ended", 1, "--clck-adj 1.0 --programmed 600 --actual 600 --vbat 3.0", T0 + 1300, false, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const std::string tag = "sim-" + std::to_string(s.node);
        sim_result r;
        std::string shown;
        ASSERT_NO_FATAL_FAILURE(visit(s.node, s.args, s.sample, r, shown));
        const auto& reply = r.json["reply"];
        EXPECT_TRUE(reply["faults"].empty()) << reply["faults"].dump();
        EXPECT_EQ(shown.find("     *** Continuous mode") != std::string::npos, s.continuous) << shown;
        std::size_t quits = 0;
        for (auto at = shown.find("*** Quit continuous mode"); at != std::string::npos;
             at = shown.find("*** Quit continuous mode", at + 1)) {
            ++quits;
        }
        EXPECT_EQ(quits, s.quits ? 1U : 0U) << shown;
        if (s.continuous) {
            EXPECT_EQ(reply["branch"], "continuous");
            EXPECT_EQ(reply["tgt"]["hrs"], 0);
            EXPECT_EQ(reply["tgt"]["usecs"], 0);
            EXPECT_EQ(reply["clck_adj"].get<double>(), 1.0);
            EXPECT_EQ(reply["clck_adj0"].get<double>(), 1.02) << "left as the node sent it";
        } else {
            // Both steps end at 10:30, a slot of either schedule.
            EXPECT_EQ(reply["branch"], "regular");
            EXPECT_NEAR(reply["sleep_s"].get<double>(), T0 + 1800 - s.sample, 2e-6);
        }
        // Stored in every step: continuous mode keeps the upload, and a
        // battery at the threshold is not low.
        const fs::path file = root_ / "data" / tag / (local_text(s.sample, "%Y%m%d%H%M%S") + ".csv");
        EXPECT_TRUE(fs::exists(file)) << file << "\n" << shown;
    }
}

}  // namespace
}  // namespace tsn::testing
