// Wake scheduling and clock adjustment: interval encoding, the three
// adjustment states, smoothing, bounds, early wake, short repeat, reported
// failures, overdue notices, continuous mode, damaged node memory, and the
// inputs read from the configuration object.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "config/conf_parser.h"
#include "config/messages.h"
#include "device/wake_sched.h"
#include "station_tree.h"

namespace tsn {

// A field in a failure message: its name.
void PrintTo(rtc_f f, std::ostream* os) { *os << rtc_name(f); }

namespace testing {
namespace {

// A whole number of seconds, so T - 3600, T + 300 and the like are exact in a double and the tests
// can compare times with EXPECT_EQ. Where a fraction is subtracted, as in T - 181.8, the stored
// value is rounded and the expected numbers have to allow for it.
constexpr double T = T0_TOKYO;  // 2024-03-14 10:00:00 in Tokyo
// Microseconds in one hour, 3600000000, which still fits in 32 bits. It is the middle member of
// each interval triple, beside the hours and the remaining microseconds.
constexpr std::uint32_t US = US_PER_HR;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Session report of a regular step that is not verbose, for the schedule of base_input. It ends in
// a comma and a space without a newline, and warnings come before it, so expected reports are
// written as warn(text) + TCP_LINE.
const char* const TCP_LINE = "$$ TCP: north(ID=A01) now=2024-03-14 10:00:00, next=2024-03-14 11:00:00, ";

// Bounds of 0.9 to 1.1 for the clock factor, and an early-wake limit of a tenth of the slept
// interval, held within 60 s and 3600 s. Many expected numbers below are worked out from these
// values, so a change here moves them too.
clock_params default_params() {
    clock_params cp;
    cp.CLK_ADJ_MAX = 1.1;
    cp.CLK_ADJ_MIN = 0.9;
    cp.USE_INIT_US = 1;
    // A weight outside the range between 0 and 1 turns smoothing off: the measured factor is taken
    // whole. Tests that need smoothing set their own value.
    cp.K_CLK_DLY = -1.0;
    cp.AWTH_MIN_SEC = 60;
    cp.AWTH_MAX_SEC = 3600;
    cp.AWTH_INTVL_RATIO = 0.1;
    return cp;
}

// The fields of the node's memory that the step reads.
struct node_mem {
    // Together the defaults describe a node that was told to sleep 1 h and came back after exactly
    // 3600 s. The measured factor is then 1.0, and a test changes just the fields it is about.
    double raw_time = T;
    // Time of the previous upload. A value of 0 means there was none and starts the initial
    // adjustment.
    double last_time = T - 3600;
    // The factor the node is currently sent, by which the next interval is multiplied.
    double clck_adj = 1.0;
    // The last measured factor, limited to the bounds but not smoothed. 0.0 is a marker: the
    // initial adjustment leaves it, and the following upload is then handled as the second step.
    double clck_adj0 = 1.0;
    // Failed contacts since the last upload. The node slept its programmed interval once more for
    // each, so the step multiplies that interval by this count plus one.
    std::uint32_t prev_comm_fail = 0;
    std::uint32_t cur_hrs = 1;  // programmed interval: 1 h
    std::uint32_t cur_usecs = 0;
    // Does not influence the step. The value 7 is there to be recognised in the verbose report.
    std::uint32_t initial_us = 7;
};

// A record whose other fields hold arbitrary bytes, so that a field the
// step writes shows as changed.
rtc_mem_decode make_rec(const node_mem& m) {
    std::string img(RTC_MEM_SIZE, '\0');
    // The pattern runs 3, 10, 17 and so on, modulo 256. With an image of zeros, a step that writes
    // 0 to a field, as the initial adjustment does with tadj_init, would leave no visible change.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    rtc_mem_decode rec = rtc_mem_decode::decode(img).value();
    rec.set(rtc_f::raw_time, rtc_value{m.raw_time});
    rec.set(rtc_f::last_time, rtc_value{m.last_time});
    rec.set(rtc_f::clck_adj, rtc_value{m.clck_adj});
    rec.set(rtc_f::clck_adj0, rtc_value{m.clck_adj0});
    rec.set(rtc_f::prev_comm_fail, rtc_value{m.prev_comm_fail});
    rec.set(rtc_f::cur_hrs, rtc_value{m.cur_hrs});
    rec.set(rtc_f::cur_us_hr, rtc_value{US});
    rec.set(rtc_f::cur_usecs, rtc_value{m.cur_usecs});
    rec.set(rtc_f::initial_us, rtc_value{m.initial_us});
    return rec;
}

// The fields whose bytes differ, leaving out the cur triple: it is an input
// of the step and may be written with the value it had (expect_triples
// checks it).
std::set<rtc_f> changed(const rtc_mem_decode& a, const rtc_mem_decode& b) {
    // Packed bytes are compared instead of values because a NaN is unequal to itself: an untouched
    // NaN field, such as the raw_time in UnusableSampleTimeLeavesTheRecordAlone, would otherwise
    // be listed as changed. The reverse also holds: a field rewritten with the same value is not
    // listed.
    const auto pa = a.pack();
    const auto pb = b.pack();
    std::set<rtc_f> out;
    for (const auto& f : rtc_fields()) {
        if (f.id == RTC_CUR.hrs || f.id == RTC_CUR.us_hr || f.id == RTC_CUR.usecs) continue;
        // Fields of kind u32 take 4 bytes, the others 8. A new kind with another width needs a
        // case here, or the comparison covers the wrong bytes.
        const std::size_t w = f.kind == rtc_kind::u32 ? 4 : 8;
        if (!std::equal(pa.begin() + static_cast<std::ptrdiff_t>(f.offset),
                        pa.begin() + static_cast<std::ptrdiff_t>(f.offset + w),
                        pb.begin() + static_cast<std::ptrdiff_t>(f.offset))) {
            out.insert(f.id);
        }
    }
    return out;
}

// Adds the target triple to the fields a test expects to change. make_rec leaves that triple at
// its pattern bytes, so a step that programs an interval shows up there, even when the interval is
// zero.
std::set<rtc_f> with_triples(std::set<rtc_f> s) {
    s.insert({RTC_TGT.hrs, RTC_TGT.us_hr, RTC_TGT.usecs});
    return s;
}

// Checks that the target and the current triple hold the same interval. They have to agree, since
// the next upload reads the current triple as the interval that was programmed, and a difference
// would falsify the measured factor. The microseconds per hour are expected even for a zero
// interval.
void expect_triples(const rtc_mem_decode& rec, std::uint32_t hrs, std::uint32_t usecs) {
    for (const rtc_triple& t : {RTC_TGT, RTC_CUR}) {
        SCOPED_TRACE(rtc_name(t.hrs));
        EXPECT_EQ(rec.get(t.hrs), rtc_value{hrs});
        EXPECT_EQ(rec.get(t.us_hr), rtc_value{US});
        EXPECT_EQ(rec.get(t.usecs), rtc_value{usecs});
    }
}

// A warning as it stands in the session report with plain styles. It carries no time, unlike the
// overdue notice on the console, which has the time between the bell and the tag.
std::string warn(const std::string& text) { return "!!\a north(A01): " + text + "\n"; }

class wake_test : public ::testing::Test {
protected:
    // Expected texts hold local times such as 10:00:00, so the zone has to be set before a step
    // formats anything.
    void SetUp() override { set_tz("Asia/Tokyo"); }

    static wake_input base_input() {
        wake_input in;
        in.style = PLAIN_STYLES;
        in.id = "A01";
        in.tag = "north";
        in.host = "192.168.1.20";
        // The current slot equals the default sample time, which makes time_diff 0: the node is
        // neither early nor late, and the next slot is one hour away.
        in.sched = {T, T + 3600};
        // Two seconds after the sample time, so a text shows which clock it was made from:
        // 10:00:02 is the station's time, 10:00:00 the node's sample or the slot.
        in.now = T + 2;
        return in;
    }

    // Runs the step on the node's memory; before keeps the record as received.
    wake_result run(const node_mem& m, const wake_input& in, const clock_params& cp = default_params()) {
        // Both members are overwritten on each call, so a test that loops over rows has to check
        // them before the next run. The step works in place on the copy in after, which is why
        // before can serve as the reference for changed().
        before = make_rec(m);
        after = before;
        return wake_step(after, in, cp);
    }

    rtc_mem_decode before;
    rtc_mem_decode after;
};

// An interval becomes whole hours plus the microseconds left over, and limited tells that the
// value asked for could not be represented.
TEST(encode_interval, HoursAndMicroseconds) {
    struct row {
        double t;
        std::uint32_t hrs;
        std::uint32_t usecs;
        bool limited;
    };
    // 7200.5 s is 2 h and 0.5 s, hence 2 and 500000. The half microsecond of 3599.9999995 s is
    // dropped; rounding it up would put a full hour into the microseconds. Negative values and NaN
    // become zero, and infinity becomes the largest hour count with 3599 s, all three marked as
    // limited.
    const row rows[] = {
        {0.0, 0, 0, false},
        {180.0, 0, 180000000, false},
        {3600.0, 1, 0, false},
        {7200.5, 2, 500000, false},
        {3599.9999995, 0, 3599999999u, false},
        {172801.0, 48, 1000000, false},
        {-5.0, 0, 0, true},
        {NaN, 0, 0, true},
        {INF, 4294967295u, 3599000000u, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.t);
        const sleep_code c = encode_interval(r.t);
        EXPECT_EQ(c.hrs, r.hrs);
        EXPECT_EQ(c.usecs, r.usecs);
        EXPECT_EQ(c.limited, r.limited);
        // This has to hold for the limited rows as well: seconds describes the interval that is
        // sent, not the one that was asked for.
        EXPECT_TRUE(std::isfinite(c.seconds) && c.seconds >= 0.0);
    }
}

// ---- Initial adjustment ----------------------------------------------------------

TEST_F(wake_test, FirstContactStartsTheInitialAdjustment) {
    struct row {
        long long clkcal_minute;
        bool save_all;
        std::uint32_t hrs;
        std::uint32_t usecs;
    };
    // The calibration time in minutes becomes the first interval, with no factor applied: 3 min is
    // 180 s or 180000000 µs, 60 min is exactly 1 h, and 1440 min is 24 h. The second row repeats
    // the first with save_all set, which affects save_data alone.
    const row rows[] = {{3, false, 0, 180000000}, {3, true, 0, 180000000}, {60, false, 1, 0}, {1440, false, 24, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.clkcal_minute);
        node_mem m;
        m.last_time = 0;
        // Differs from both values the step must write, 1.0 and 0.0, so the reset of the two
        // factors can be seen.
        m.clck_adj = 0.97;
        m.clck_adj0 = 0.97;
        wake_input in = base_input();
        in.clkcal_minute = r.clkcal_minute;
        in.save_all = r.save_all;
        const wake_result res = run(m, in);

        EXPECT_EQ(res.error, "");
        EXPECT_EQ(res.branch, wake_branch::initial);
        expect_triples(after, r.hrs, r.usecs);
        // The default interval adds up to 24 h, written as 23 h plus a full hour of microseconds.
        // encode_interval would give 24 and 0 instead, so these fields cannot be checked against
        // it.
        EXPECT_EQ(after.get(rtc_f::def_hrs), rtc_value{std::uint32_t{23}});
        EXPECT_EQ(after.get(rtc_f::def_us_hr), rtc_value{US});
        EXPECT_EQ(after.get(rtc_f::def_usecs), rtc_value{US});
        EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{1.0});
        // This zero is what makes the next upload take the second-step path.
        EXPECT_EQ(after.get(rtc_f::clck_adj0), rtc_value{0.0});
        EXPECT_EQ(after.get(rtc_f::tadj_init), rtc_value{std::uint32_t{0}});
        EXPECT_EQ(after.get(rtc_f::init_contct_done), rtc_value{std::uint32_t{1}});
        EXPECT_EQ(after.get(rtc_f::use_init_us), rtc_value{std::uint32_t{1}});
        EXPECT_EQ(after.get(rtc_f::last_time), rtc_value{T});
        // An exact set, not a minimum: a step that also wrote prev_comm_fail, initial_us or the
        // sample time would fail here.
        EXPECT_EQ(changed(before, after),
                  with_triples({rtc_f::def_hrs, rtc_f::def_us_hr, rtc_f::def_usecs, rtc_f::clck_adj, rtc_f::clck_adj0,
                                rtc_f::tadj_init, rtc_f::init_contct_done, rtc_f::use_init_us, rtc_f::last_time}));

        // Data sent on first contact is kept just when saving everything is asked for.
        EXPECT_EQ(res.save_data, r.save_all);
        EXPECT_EQ(res.sample_ts, T);
        EXPECT_EQ(res.last_ts, 0.0);
        EXPECT_EQ(res.time_diff, 0.0);
        EXPECT_EQ(res.str_sample_ts, "2024-03-14 10:00:00");
        EXPECT_EQ(res.str_scd_now, "2024-03-14 10:00:00");
        EXPECT_EQ(res.str_scd_nxt, "2024-03-14 11:00:00");
        EXPECT_EQ(res.clck_adj_raw, 1.0);
        EXPECT_EQ(res.clck_adj_dly, 1.0);
        EXPECT_EQ(res.sec_init_msg, "");
        EXPECT_EQ(res.msg, "2024-03-14 10:00:02\t\t *** Starting initial clock adjustment\n");
        EXPECT_EQ(res.log, (std::vector<std::string>{"*** Starting initial clock adjustment"}));
        EXPECT_TRUE(res.console.empty());
    }
}

// The test is on the received factor limited to the bounds: only bounds
// that reach 0 let a zero factor restart the adjustment.
TEST_F(wake_test, ZeroClampedFactorRestartsTheAdjustment) {
    struct row {
        double clk_adj_min;
        double clck_adj;
        wake_branch branch;
    };
    // With a lower bound of 0, the factor -0.5 is limited to 0 and restarts the adjustment, while
    // 0.5 stays as it is. With 0.9 as the lower bound, a zero factor is raised to 0.9 and the step
    // remains a regular one.
    const row rows[] = {
        {0.0, 0.0, wake_branch::initial},
        {0.0, -0.5, wake_branch::initial},
        {0.9, 0.0, wake_branch::regular},
        {0.0, 0.5, wake_branch::regular},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.clck_adj);
        clock_params cp = default_params();
        cp.CLK_ADJ_MIN = r.clk_adj_min;
        node_mem m;
        m.clck_adj = r.clck_adj;
        EXPECT_EQ(run(m, base_input(), cp).branch, r.branch);
    }
}

// In verbose mode the start message stands between the node's settings and interval above it and
// the slot pair below it, so the order of the four lines is part of the check.
TEST_F(wake_test, VerboseInitialReport) {
    node_mem m;
    m.last_time = 0;
    wake_input in = base_input();
    in.verbose = true;
    clock_params cp = default_params();
    // The opposite of the default, to show that the record and the report take use_init_us from
    // the parameters.
    cp.USE_INIT_US = 0;
    const wake_result res = run(m, in, cp);
    EXPECT_EQ(res.msg,
              "north = A01 (192.168.1.20): initial_us: 7, use_init_us: 0\n"
              "next_hrs=0, next_us=180000000\n"
              "2024-03-14 10:00:02\t\t *** Starting initial clock adjustment\n"
              "sched_now=2024-03-14 10:00:00, sched_next=2024-03-14 11:00:00\n");
    EXPECT_EQ(after.get(rtc_f::use_init_us), rtc_value{std::uint32_t{0}});
}

// ---- Second step -----------------------------------------------------------------

TEST_F(wake_test, SecondStepTakesTheMeasuredFactor) {
    node_mem m;
    // A node told to sleep 180 s was away for 181.8 s, so its clock runs slow and later intervals
    // must be shortened by 180 / 181.8.
    m.last_time = T - 181.8;
    m.cur_hrs = 0;
    m.cur_usecs = 180000000;  // the initial adjustment's 180 s
    // Together with a usable last_time, this marks the upload as the first one after the initial
    // adjustment.
    m.clck_adj0 = 0.0;
    const wake_result res = run(m, base_input());

    EXPECT_EQ(res.branch, wake_branch::regular);
    EXPECT_NEAR(res.clck_adj_raw, 180.0 / 181.8, 1e-9);  // 0.990099...
    EXPECT_EQ(res.clck_adj_dly, res.clck_adj_raw);
    EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{res.clck_adj_raw});
    EXPECT_EQ(after.get(rtc_f::clck_adj0), rtc_value{res.clck_adj_raw});
    EXPECT_EQ(res.sec_init_msg, "2nd.Init");
    // The short calibration sleep does not fall on a regular slot, so its data is not kept unless
    // save_all is set.
    EXPECT_FALSE(res.save_data);
    EXPECT_FALSE(res.out_of_range);
    // T - 181.8 is held as T - 181.79999995232 (steps of 2^-22 s at this
    // time), so the node slept 181.79999995232 s by the record's own times:
    // 3600 s x 180 / 181.79999995232 = 3564.3564365... s.
    EXPECT_EQ(res.next_intvl, 3600.0);
    expect_triples(after, 0, 3564356436u);
    EXPECT_EQ(res.msg, TCP_LINE);
    EXPECT_TRUE(res.log.empty());
    // The default triple and tadj_init are absent: the initial adjustment writes them and this
    // step must leave them alone.
    EXPECT_EQ(changed(before, after),
              with_triples({rtc_f::clck_adj, rtc_f::clck_adj0, rtc_f::init_contct_done, rtc_f::use_init_us,
                            rtc_f::last_time}));
}

// A second step has no earlier measured factor to fall back on. When its own is out of range, the
// node goes on with 1.0, whereas a regular step would keep the received factor.
TEST_F(wake_test, SecondStepOutOfRangeStartsFromOne) {
    node_mem m;
    m.last_time = T - 150;
    m.cur_hrs = 0;
    m.cur_usecs = 180000000;  // 180 s in 150 s: 1.2
    m.clck_adj0 = 0.0;
    // Lies within the bounds, so keeping it would be a plausible result; the check for 1.0 below
    // tells the two apart.
    m.clck_adj = 1.05;
    wake_input in = base_input();
    in.save_all = true;
    const wake_result res = run(m, in);

    EXPECT_TRUE(res.out_of_range);
    EXPECT_EQ(res.clck_adj_raw, 1.1);
    // The limited value is stored even though it is not applied. Being different from 0, it ends
    // the second-step state, and the next upload is a regular one.
    EXPECT_EQ(after.get(rtc_f::clck_adj0), rtc_value{1.1});
    EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{1.0});
    EXPECT_EQ(res.sec_init_msg, "2nd.Init");
    EXPECT_TRUE(res.save_data);
    expect_triples(after, 1, 0);
    // The text shows the factor as measured, 180 / 150 = 1.2, not the 1.1 it was limited to.
    const std::string text = "Calculated clck_adj 1.200000 exceeds the limit (ignored)";
    EXPECT_EQ(res.log, (std::vector<std::string>{text, "clck_adj initialized with 1.0"}));
    // The note about starting from 1.0 goes to the log but not into the session report.
    EXPECT_EQ(res.msg, warn(text) + TCP_LINE);
}

// ---- Regular adjustment ------------------------------------------------------------

TEST_F(wake_test, SmoothingWeighsTheMeasuredFactor) {
    struct row {
        double k;
        double current;
        double expect;
    };
    // For a weight k between 0 and 1 the result is k x measured + (1 - k) x current. With k = 0.25
    // that is 0.25 x 0.98 + 0.75 x 1.0 = 0.995, and with k = 0.5 and a current factor of 1.02 it
    // is 0.49 + 0.51 = 1.0. The weights 1.0, 0.0 and -1.0 take the measured factor unchanged.
    const row rows[] = {
        {0.25, 1.0, 0.995}, {1.0, 1.0, 0.98}, {-1.0, 1.0, 0.98},
        {0.0, 1.0, 0.98},   {0.5, 1.02, 1.0}, {0.999, 1.0, 0.98002},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.k);
        clock_params cp = default_params();
        cp.K_CLK_DLY = r.k;
        node_mem m;
        m.cur_hrs = 0;
        m.cur_usecs = 3528000000u;  // 3528 s in 3600 s: 0.98
        m.clck_adj = r.current;
        const wake_result res = run(m, base_input(), cp);

        EXPECT_NEAR(res.clck_adj_raw, 0.98, 1e-15);
        EXPECT_NEAR(res.clck_adj_dly, r.expect, 1e-12);
        EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{res.clck_adj_dly});
        // The unsmoothed factor goes here, so the record keeps both the last measurement and the
        // value in use.
        EXPECT_EQ(after.get(rtc_f::clck_adj0), rtc_value{res.clck_adj_raw});
        EXPECT_NEAR(res.sent.seconds, r.expect * 3600.0, 1e-8);
        EXPECT_TRUE(res.save_data);
        EXPECT_EQ(res.sec_init_msg, "");
        EXPECT_FALSE(res.out_of_range);
        EXPECT_TRUE(res.log.empty());
        EXPECT_EQ(res.msg, TCP_LINE);
    }
}

TEST_F(wake_test, AdjustedIntervalIsEncodedIntoBothTriples) {
    struct row {
        std::uint32_t cur_usecs;  // programmed interval, µs beyond 0 h
        double next;              // sched_next - sample_ts
        std::uint32_t hrs;
        std::uint32_t usecs;
    };
    // 0.96875 is 31/32 and has an exact binary form, so 3600 s x 0.96875 = 3487.5 s can be
    // compared without a tolerance. The other rows start from 0 h and 3600000000 µs, which the
    // step must read as one full hour, and which it sends back as 1 h and 0 µs in the last row.
    const row rows[] = {
        {3487500000u, 3600.0, 0, 3487500000u},  // factor 0.96875
        {3600000000u, 7200.5, 2, 500000},       // factor 1.0
        {3600000000u, 3600.0, 1, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.next);
        node_mem m;
        m.cur_hrs = 0;
        m.cur_usecs = r.cur_usecs;
        // Set to the factor the step will measure, 3487.5 / 3600 in the first row, so the received
        // and the measured factor agree.
        m.clck_adj = static_cast<double>(r.cur_usecs) / 3600000000.0;
        wake_input in = base_input();
        in.sched = {T, T + r.next};
        const wake_result res = run(m, in);
        EXPECT_EQ(res.next_intvl, r.next);
        expect_triples(after, r.hrs, r.usecs);
        EXPECT_EQ(res.sent, encode_interval(res.clck_adj_dly * r.next));
    }
}

// The verbose text takes the place of the TCP line and shows the interval before and after the
// factor is applied.
TEST_F(wake_test, VerboseRegularReport) {
    wake_input in = base_input();
    in.verbose = true;
    const wake_result res = run(node_mem{}, in);
    EXPECT_EQ(res.msg,
              "north = A01 (192.168.1.20): initial_us: 7, use_init_us: 1\n"
              "sched_now=2024-03-14 10:00:00, sched_next=2024-03-14 11:00:00,"
              " ** clck_adj = 1.000000, clck_adj_raw = 1.000000\n"
              "next_intvl_sec=3600.000000,adjusted_intvl=3600.000000,next_hrs=1, next_us=0\n");
}

TEST_F(wake_test, FactorOutOfRangeIsIgnored) {
    struct row {
        std::uint32_t cur_hrs;
        std::uint32_t cur_usecs;
        const char* shown;
        double adj0;
    };
    // 1 h and 900 s make 4500 s, and 4500 / 3600 = 1.25 is limited to 1.1; 1800 / 3600 = 0.5 is
    // limited to 0.9. The limited value is stored as the last measurement, while the message shows
    // the original one.
    const row rows[] = {
        {1, 900000000, "1.250000", 1.1},  // 4500 s in 3600 s
        {0, 1800000000, "0.500000", 0.9},  // 1800 s in 3600 s
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        clock_params cp = default_params();
        // Smoothing is switched on to prove that the rejected factor has no share in the result:
        // weighing in the limited 1.1 would give 0.25 x 1.1 + 0.75 x 1.02 = 1.04 instead of 1.02.
        cp.K_CLK_DLY = 0.25;
        node_mem m;
        m.cur_hrs = r.cur_hrs;
        m.cur_usecs = r.cur_usecs;
        m.clck_adj = 1.02;
        const wake_result res = run(m, base_input(), cp);

        EXPECT_TRUE(res.out_of_range);
        EXPECT_EQ(res.clck_adj_raw, r.adj0);
        EXPECT_EQ(res.clck_adj_dly, 1.02);
        EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{1.02});
        EXPECT_EQ(after.get(rtc_f::clck_adj0), rtc_value{r.adj0});
        // The received factor still applies to the interval: 1.02 x 3600 s = 3672 s.
        EXPECT_NEAR(res.sent.seconds, 3672.0, 1e-9);
        EXPECT_TRUE(res.save_data);
        const std::string text = std::string("Calculated clck_adj ") + r.shown + " exceeds the limit (ignored)";
        EXPECT_EQ(res.log, (std::vector<std::string>{text}));
        EXPECT_EQ(res.msg, warn(text) + TCP_LINE);
    }
}

TEST_F(wake_test, ReportedFailuresCountInTheFactor) {
    node_mem m;
    // Three failures mean four sleeps of 900 s, which fill the 3600 s exactly. Left out of the
    // calculation, they would give 900 / 3600 = 0.25, a factor out of range.
    m.prev_comm_fail = 3;
    m.cur_hrs = 0;
    m.cur_usecs = 900000000;  // 900 s, counted four times in 3600 s
    const wake_result res = run(m, base_input());
    EXPECT_EQ(res.clck_adj_raw, 1.0);
    EXPECT_FALSE(res.out_of_range);
    const std::string text = "Reported 3 most recent communication failures";
    EXPECT_EQ(res.log, (std::vector<std::string>{text}));
    EXPECT_EQ(res.msg, warn(text) + TCP_LINE);
    EXPECT_EQ(after.get(rtc_f::prev_comm_fail), rtc_value{std::uint32_t{3}});  // the node clears it
}

// ---- Early wake and short repeat ----------------------------------------------------

TEST_F(wake_test, EarlyWakeSleepsUntilItsSlot) {
    for (const bool save_all : {false, true}) {
        SCOPED_TRACE(save_all);
        node_mem m;
        m.last_time = T - 1800;
        m.cur_hrs = 0;
        m.cur_usecs = 1743750000;  // 1743.75 s in 1800 s: 0.96875
        m.clck_adj = 0.96875;
        wake_input in = base_input();
        // The slot lies 300 s after the sample time. A tenth of the 1800 s slept is 180 s, so the
        // node is too early for it and is sent back to sleep until this slot, not the one after
        // it.
        in.sched = {T + 300, T + 3900};
        in.save_all = save_all;
        const wake_result res = run(m, in);

        EXPECT_EQ(res.time_diff, 300.0);
        EXPECT_EQ(res.early_limit, 180.0);
        EXPECT_TRUE(res.early_wake);
        EXPECT_EQ(res.clck_adj_dly, 0.96875);
        EXPECT_EQ(res.next_intvl, 300.0);
        expect_triples(after, 0, 290625000);  // 300 s x 0.96875
        // The same slot will be served when the node wakes again, so the early data is kept just
        // on request.
        EXPECT_EQ(res.save_data, save_all);
        EXPECT_EQ(res.log,
                  (std::vector<std::string>{"Eary awake 2024-03-14 10:05:00 - 2024-03-14 10:00:00 > 180.000 [s]"}));
        EXPECT_EQ(res.msg, "$$ TCP: north(ID=A01) now=2024-03-14 10:05:00, next=2024-03-14 11:05:00, ");
    }
}

// The limit is a tenth of the actual interval, kept within 60 s and 3600 s;
// waking exactly at the limit is not early.
TEST_F(wake_test, EarlyWakeLimit) {
    struct row {
        double actual;
        std::uint32_t cur_hrs;
        std::uint32_t cur_usecs;  // programmed = actual
        double time_diff;
        double limit;
        bool early;
    };
    // A tenth of 100 s is 10 s, raised to 60 s; a tenth of 100000 s is 10000 s, cut to 3600 s. 27
    // h and 2800 s are those 100000 s, which keeps the measured factor at 1.0. In the last row the
    // node is 200 s late, and a negative difference does not exceed the limit.
    const row rows[] = {
        {1800, 0, 1800000000, 300, 180, true},   {1800, 0, 1800000000, 180, 180, false},
        {100, 0, 100000000, 61, 60, true},       {100, 0, 100000000, 60, 60, false},
        {100000, 27, 2800000000u, 3601, 3600, true}, {100000, 27, 2800000000u, 3600, 3600, false},
        {3600, 1, 0, -200, 360, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.actual << " " << r.time_diff);
        node_mem m;
        m.last_time = T - r.actual;
        m.cur_hrs = r.cur_hrs;
        m.cur_usecs = r.cur_usecs;
        wake_input in = base_input();
        in.sched = {T + r.time_diff, T + r.time_diff + 7200};
        const wake_result res = run(m, in);
        EXPECT_EQ(res.clck_adj_raw, 1.0);
        EXPECT_EQ(res.early_limit, r.limit);
        EXPECT_EQ(res.early_wake, r.early);
        // Both distances count from the sample time. In the second row the node sleeps past its
        // slot to the next one, 180 + 7200 = 7380 s.
        EXPECT_EQ(res.next_intvl, r.early ? r.time_diff : r.time_diff + 7200);
        EXPECT_EQ(res.save_data, !r.early);
    }
}

TEST_F(wake_test, ShortRepeatSleepsUntilTheNextSlot) {
    node_mem m;
    m.cur_usecs = 900000000;  // 4500 s in 3600 s: out of range, not shown
    wake_input in = base_input();
    // The stored upload already belongs to the slot found now, which is what makes this one a
    // repeat.
    in.last_sched = T;
    const wake_result res = run(m, in);
    EXPECT_TRUE(res.short_repeat);
    EXPECT_FALSE(res.early_wake);
    EXPECT_EQ(res.next_intvl, 3600.0);
    expect_triples(after, 1, 0);
    // A second sample for a slot that already has its data is not kept.
    EXPECT_FALSE(res.save_data);
    EXPECT_EQ(res.log, (std::vector<std::string>{"Calculated clck_adj 1.250000 exceeds the limit (ignored)",
                                                 "Short repeat for the schedule 2024-03-14 10:00:00"}));
    // The rejected factor is logged, but its warning is left out of the session report for a
    // repeat, unlike in FactorOutOfRangeIsIgnored.
    EXPECT_EQ(res.msg, TCP_LINE);
}

// Both conditions hold, and the early wake decides: the node sleeps 300 s to its slot instead of
// 3900 s to the next, and no line about the repeat is logged.
TEST_F(wake_test, EarlyWakeBeforeShortRepeat) {
    node_mem m;
    m.last_time = T - 1800;
    m.cur_hrs = 0;
    m.cur_usecs = 1800000000;
    wake_input in = base_input();
    in.sched = {T + 300, T + 3900};
    in.last_sched = T + 300;
    const wake_result res = run(m, in);
    EXPECT_TRUE(res.early_wake);
    EXPECT_TRUE(res.short_repeat);
    EXPECT_EQ(res.next_intvl, 300.0);
    // Stops the test before log[0] is read from an empty list.
    ASSERT_EQ(res.log.size(), 1U);
    EXPECT_EQ(res.log[0].rfind("Eary awake ", 0), 0U);
}

// ---- Overdue notice -------------------------------------------------------------------

TEST_F(wake_test, OverdueNoticeGoesToTheConsoleAtOnce) {
    struct row {
        std::optional<double> overdue;
        double adj0;
        const char* text;  // nullptr: no notice
    };
    // The notice needs more than 180 s, so 180.0 itself gives none. 3725 s is 3600 + 120 + 5,
    // shown as 1h 2m 5s with the parts after the first padded to two places. The last row has the
    // second-step marker, which suppresses the notice.
    const row rows[] = {
        {std::nullopt, 1.0, nullptr},        {180.0, 1.0, nullptr},
        {181.0, 1.0, "Overdue 3m  1s"},     {3725.0, 1.0, "Overdue 1h  2m  5s"},
        {181.0, 0.0, nullptr},  // right after the initial adjustment
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.overdue.value_or(-1));
        node_mem m;
        m.clck_adj0 = r.adj0;
        wake_input in = base_input();
        in.overdue = r.overdue;
        const wake_result res = run(m, in);
        if (r.text == nullptr) {
            EXPECT_TRUE(res.console.empty());
            EXPECT_TRUE(res.log.empty());
        } else {
            EXPECT_EQ(res.log, (std::vector<std::string>{r.text}));
            EXPECT_EQ(res.console,
                      (std::vector<std::string>{std::string("!!\a 2024-03-14 10:00:02 north(A01): ") + r.text + "\n"}));
            EXPECT_EQ(res.msg, TCP_LINE);  // not part of the session report
        }
    }
}

// ---- Continuous mode ------------------------------------------------------------------

TEST_F(wake_test, ContinuousModeWakesTheNodeAtOnce) {
    struct row {
        double last_time;
        bool save_data;
    };
    // The last row has no earlier upload, which would otherwise start the initial adjustment:
    // continuous mode takes precedence.
    const row rows[] = {{T - 3600, true}, {T - 3600, false}, {0.0, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.last_time);
        node_mem m;
        m.last_time = r.last_time;
        m.clck_adj = 1.05;
        m.clck_adj0 = 0.0;
        wake_input in = base_input();
        in.cont = true;
        in.save_data = r.save_data;
        // Set to the opposite of save_data, so the result shows which of the two inputs the
        // continuous branch follows.
        in.save_all = !r.save_data;
        const wake_result res = run(m, in);

        EXPECT_EQ(res.branch, wake_branch::continuous);
        // A zero interval lets the node wake again without sleeping.
        expect_triples(after, 0, 0);
        EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{1.0});
        EXPECT_EQ(after.get(rtc_f::clck_adj0), rtc_value{0.0});
        EXPECT_EQ(after.get(rtc_f::last_time), rtc_value{T});
        EXPECT_EQ(changed(before, after),
                  with_triples({rtc_f::clck_adj, rtc_f::init_contct_done, rtc_f::use_init_us, rtc_f::last_time}));
        EXPECT_EQ(res.save_data, r.save_data);
        EXPECT_EQ(res.msg, "2024-03-14 10:00:02     *** Continuous mode  ");
        EXPECT_TRUE(res.log.empty());
    }
}

TEST_F(wake_test, ReportPiecesCarryTheConsoleStyles) {
    wake_input in = base_input();
    in.style = COLOUR_STYLES;
    in.cont = true;
    // The escape sequences enclose the text and end before the two trailing spaces. In the
    // warnings below, the newline likewise comes after the reset sequence.
    EXPECT_EQ(run(node_mem{}, in).msg, "\x1b[47;94m2024-03-14 10:00:02     *** Continuous mode\x1b[0m  ");

    node_mem m;
    m.prev_comm_fail = 1;
    m.cur_usecs = 0;
    // With one failure the interval counts twice, 2 x 7200 = 14400 s in 3600 s, which gives 4.0.
    // One run thus yields both warnings, and their order is checked: failures first, then the
    // factor.
    m.cur_hrs = 2;  // 7200 s counted twice in 3600 s: 4.0
    in = base_input();
    in.style = COLOUR_STYLES;
    in.overdue = 200.0;
    const wake_result res = run(m, in);
    EXPECT_EQ(res.msg,
              "\x1b[101;93m!!\a north(A01): Reported 1 most recent communication failures\x1b[0m\n"
              "\x1b[101;93m!!\a north(A01): Calculated clck_adj 4.000000 exceeds the limit (ignored)\x1b[0m\n" +
                  std::string(TCP_LINE));
    EXPECT_EQ(res.console,
              (std::vector<std::string>{"\x1b[101;93m!!\a 2024-03-14 10:00:02 north(A01): Overdue 3m 20s\x1b[0m\n"}));
}

// ---- Damaged node memory and degenerate intervals ----------------------------------------

// A factor that is no finite number above 0 would make the interval negative
// or not a number: 1.0 stands in for it in this upload.
TEST_F(wake_test, InvalidReceivedFactorCountsAsOne) {
    struct row {
        double clck_adj;
        const char* shown;
    };
    const row rows[] = {{NaN, "nan"}, {INF, "inf"}, {-INF, "-inf"}, {0.0, "0.0"}, {-1.0, "-1.0"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        node_mem m;
        m.clck_adj = r.clck_adj;
        // A measured factor within the bounds would replace the received one and hide the
        // substitution. Being out of range, it is dropped, and the 1.0 used in place of the
        // damaged value reaches the record.
        m.cur_usecs = 900000000;  // 4500 s in 3600 s: out of range, the factor stays
        const wake_result res = run(m, base_input());
        EXPECT_EQ(res.branch, wake_branch::regular);
        EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{1.0});
        expect_triples(after, 1, 0);
        ASSERT_FALSE(res.log.empty());
        EXPECT_EQ(res.log[0], std::string("Received clck_adj ") + r.shown + " is not a valid clock factor, 1.0 used");
    }
}

TEST_F(wake_test, UnusableSampleTimeLeavesTheRecordAlone) {
    // Besides values that are not finite or lie before the epoch, 1e13 s is rejected: it is
    // finite, but more than 300000 years ahead.
    for (const double raw : {NaN, INF, -INF, -1.0, 1e13}) {
        SCOPED_TRACE(raw);
        node_mem m;
        m.raw_time = raw;
        const wake_result res = run(m, base_input());
        EXPECT_EQ(res.error, "Invalid raw_time " + real_text(raw) + " in the retained memory");
        EXPECT_TRUE(changed(before, after).empty());
        EXPECT_EQ(res.msg, "");
        EXPECT_TRUE(res.log.empty());
        // Without a sample time no interval can be worked out, but the uploaded data is still to
        // be saved.
        EXPECT_TRUE(res.save_data);
    }
}

TEST_F(wake_test, UnusableLastTimeRestartsTheAdjustment) {
    for (const double last : {NaN, -INF, -1.0, 1e13}) {
        SCOPED_TRACE(last);
        node_mem m;
        m.last_time = last;
        const wake_result res = run(m, base_input());
        EXPECT_EQ(res.branch, wake_branch::initial);
        // The damaged time is reported as 0, the same value as for a node that never uploaded, and
        // the step continues on that path.
        EXPECT_EQ(res.last_ts, 0.0);
        // The damaged value is replaced by the sample time, so the next upload can measure a
        // factor again.
        EXPECT_EQ(after.get(rtc_f::last_time), rtc_value{T});
        EXPECT_EQ(res.log, (std::vector<std::string>{"Invalid last_time " + real_text(last) +
                                                         " in the retained memory, clock adjustment starts again",
                                                     "*** Starting initial clock adjustment"}));
    }
}

// A node reporting the same sample time as its last upload slept no
// measurable time: no factor, treated as out of range.
TEST_F(wake_test, ZeroActualIntervalGivesNoFactor) {
    struct row {
        std::uint32_t cur_hrs;  // programmed interval, hours
        double adj0;
        double sent_factor;
    };
    // 3600 s / 0 s is infinite; 0 s / 0 s has no value at all, yet must be logged as inf too. The
    // first two rows keep the received 1.01, and the third, as a second step, starts from 1.0.
    const row rows[] = {{1, 1.0, 1.01}, {0, 1.0, 1.01}, {1, 0.0, 1.0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.cur_hrs << " " << r.adj0);
        node_mem m;
        m.last_time = T;
        m.cur_hrs = r.cur_hrs;
        m.clck_adj = 1.01;
        m.clck_adj0 = r.adj0;
        const wake_result res = run(m, base_input());
        EXPECT_TRUE(res.out_of_range);
        EXPECT_EQ(res.clck_adj_raw, 1.1);
        EXPECT_EQ(after.get(rtc_f::clck_adj), rtc_value{r.sent_factor});
        // A tenth of zero is zero, raised to the lower bound of 60 s.
        EXPECT_EQ(res.early_limit, 60.0);
        EXPECT_NEAR(res.sent.seconds, r.sent_factor * 3600.0, 1e-9);
        ASSERT_FALSE(res.log.empty());
        EXPECT_EQ(res.log[0], "Calculated clck_adj inf exceeds the limit (ignored)");
    }
}

// Early-wake bounds below zero would send the node a negative interval.
TEST_F(wake_test, NegativeIntervalIsSentAsZero) {
    clock_params cp = default_params();
    // With both bounds at -1000 s the limit becomes -1000 s. The slot lies 100 s before the sample
    // time, and -100 is above that limit, so the step counts it as an early wake and asks for -100
    // s of sleep.
    cp.AWTH_MIN_SEC = -1000;
    cp.AWTH_MAX_SEC = -1000;
    wake_input in = base_input();
    in.sched = {T - 100, T + 3500};
    const wake_result res = run(node_mem{}, in, cp);
    EXPECT_TRUE(res.early_wake);
    EXPECT_EQ(res.next_intvl, -100.0);
    EXPECT_TRUE(res.sent.limited);
    expect_triples(after, 0, 0);
    // The last entry is checked because the early wake is logged before the interval is encoded.
    EXPECT_EQ(res.log.back(), "Sleep interval -100.000000 s cannot be programmed, 0.000000 s sent");
}

// ---- Inputs from the configuration object ------------------------------------------------

class wake_conf_test : public station_test {
protected:
    void SetUp() override {
        // The override hides the fixture's own SetUp, so it has to be called explicitly.
        station_test::SetUp();
        stn_.CLK_PARAMS = default_params();
        stn_.style = PLAIN_STYLES;
    }

    // Sets up a station with the single node north, ID A01, and loads it through the configuration
    // object, so a test passes just the parameter and schedule texts it is about.
    std::unique_ptr<key_tag_sched> build(std::string_view params, std::string_view schedule) {
        make_station("north,A01\n", {"A01"}, params, schedule);
        captured c;
        return std::make_unique<key_tag_sched>(fs_, tx_, root_, c.out_sink(), c.err_sink());
    }

    static wake_session session() { return {"A01", "north", "10.0.0.7", false, true}; }

    // Takes fs_ from the base class, which is constructed before this member.
    station stn_{fs_};
};

TEST_F(wake_conf_test, InitialAdjustmentUsesTheLoadedParameters) {
    const auto k = build("CLKCAL_MINUTE, 60\nVERBOSE, yes\n", "*, daily, 00:00, +01:00*?\n");
    node_mem m;
    // Five seconds past the slot at 10:00. The step must still pick that slot, which gives a
    // time_diff of T - (T + 5) = -5. The report shows 10:00:00, the station's time, not the
    // sample's 10:00:05.
    m.raw_time = T + 5;
    m.last_time = 0;
    rtc_mem_decode rec = make_rec(m);
    const wake_result res = wake_sched(stn_, *k, rec, session());
    EXPECT_EQ(res.branch, wake_branch::initial);
    EXPECT_EQ(res.sched, (sched_pair{T, T + 3600}));
    EXPECT_EQ(res.time_diff, -5.0);
    expect_triples(rec, 1, 0);
    EXPECT_EQ(res.msg,
              "north = A01 (10.0.0.7): initial_us: 7, use_init_us: 1\n"
              "next_hrs=1, next_us=0\n"
              "2024-03-14 10:00:00\t\t *** Starting initial clock adjustment\n"
              "sched_now=2024-03-14 10:00:00, sched_next=2024-03-14 11:00:00\n");
}

TEST_F(wake_conf_test, ContinuousScheduleSelectsContinuousMode) {
    // The node has its own ten-minute line besides the general hourly one. The expected pair, 600
    // s apart, shows that its own line is used.
    const auto k = build("SCHED30, disable\n", "*, daily, 00:00, +01:00*?\nnorth, daily, 00:00, +00:10*?, 3.3\n");
    node_mem m;
    m.raw_time = T + 5;
    rtc_mem_decode rec = make_rec(m);
    const wake_result res = wake_sched(stn_, *k, rec, session());
    EXPECT_EQ(res.branch, wake_branch::continuous);
    EXPECT_EQ(res.sched, (sched_pair{T, T + 600}));
    expect_triples(rec, 0, 0);
}

TEST_F(wake_conf_test, StatusGivesShortRepeatAndOverdue) {
    const auto k = build("", "*, daily, 00:00, +01:00*?\n");
    // Stores an upload made at T + 2 for the slot T, with the next one expected at T + 3600. Both
    // cases below are judged against this entry; the first call must leave it unchanged, or the
    // second would not be a repeat.
    k->update_stat_by_tag("north", 3.3, T + 2, T, T + 3600);

    // Four minutes late for 11:00.
    FIXED_NOW = T + 3600 + 240;
    node_mem late;
    // The sample is 235 s past the slot, but the notice must say 4m 0s: lateness is counted on the
    // station's clock, which stands 240 s past it.
    late.raw_time = T + 3600 + 235;
    late.last_time = T + 2;
    rtc_mem_decode rec = make_rec(late);
    wake_result res = wake_sched(stn_, *k, rec, session());
    EXPECT_EQ(res.sched, (sched_pair{T + 3600, T + 7200}));
    EXPECT_FALSE(res.short_repeat);
    EXPECT_EQ(res.console, (std::vector<std::string>{"!!\a 2024-03-14 11:04:00 north(A01): Overdue 4m  0s\n"}));

    // Again for 10:00, the slot of the stored upload.
    FIXED_NOW = T + 40;
    node_mem again;
    // The slot found is 10:00 again, so the node sleeps until 11:00: 3600 - 30 = 3570 s. The
    // factor stays 1.0, since 3600 s programmed against 28 s slept is far out of range.
    again.raw_time = T + 30;
    again.last_time = T + 2;
    rec = make_rec(again);
    res = wake_sched(stn_, *k, rec, session());
    EXPECT_TRUE(res.short_repeat);
    EXPECT_EQ(res.next_intvl, 3570.0);
    EXPECT_TRUE(res.console.empty());
}

// Bad data from a node comes back as text in error, so that one damaged record does not raise an
// exception; an ID that is not registered does raise one.
TEST_F(wake_conf_test, UnusableSampleTimeIsReportedNotThrown) {
    const auto k = build("", "*, daily, 00:00, +01:00*?\n");
    node_mem m;
    m.raw_time = NaN;
    rtc_mem_decode rec = make_rec(m);
    const wake_result res = wake_sched(stn_, *k, rec, session());
    EXPECT_EQ(res.error, "Invalid raw_time nan in the retained memory");

    // An ID outside the registry is the station's own fault, not the node's.
    m.raw_time = T;
    // Rebuilt with a valid sample time, so the exception can come from the ID alone.
    rec = make_rec(m);
    EXPECT_THROW((void)wake_sched(stn_, *k, rec, {"A09", "north", "10.0.0.7", false, true}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace testing
}  // namespace tsn
