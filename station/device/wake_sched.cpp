// Wake scheduling and clock adjustment: the arithmetic of one upload.
#include "device/wake_sched.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/clock.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/reports.h"

namespace tsn {
namespace {

constexpr const char* START_TEXT = "*** Starting initial clock adjustment";

// Latest time stamp accepted: 9999-12-31 23:59:59 UTC.
constexpr double LAST_TIME_STAMP = 253402300799.0;

// The longest interval a triple holds to the second: 4294967295 h 59 min 59 s
// (a whole number, so exact as a double; the hours stay within uint32).
constexpr double MAX_INTERVAL = 4294967295.0 * 3600.0 + 3599.0;

// v limited to [lo, hi]; with bounds given the wrong way round hi wins,
// rather than the undefined result of std::clamp.
double limit(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

double field(const rtc_mem_decode& rec, rtc_f f) { return rtc_number(rec.get(f)); }

void write_triples(rtc_mem_decode& rec, const sleep_code& c) {
    rec.set(rtc_f::tgt_hrs, c.hrs);
    rec.set(rtc_f::tgt_us_hr, US_PER_HR);
    rec.set(rtc_f::tgt_usecs, c.usecs);
    rec.set(rtc_f::cur_hrs, c.hrs);
    rec.set(rtc_f::cur_us_hr, US_PER_HR);
    rec.set(rtc_f::cur_usecs, c.usecs);
}

// Encodes t into the tgt and cur triples; notes in the event log when t
// had to be limited to what the triples can hold.
sleep_code program_interval(rtc_mem_decode& rec, double t, wake_result& res) {
    const sleep_code c = encode_interval(t);
    write_triples(rec, c);
    if (c.limited) {
        res.log.push_back(fill("Sleep interval %f s cannot be programmed, %f s sent", {t, c.seconds}));
    }
    res.sent = c;
    return c;
}

std::string hrs_us_line(const sleep_code& c) {
    return fill("next_hrs=%d, next_us=%d\n", {static_cast<long long>(c.hrs), static_cast<long long>(c.usecs)});
}

// A warning of the session report: "!!", bell, tag(ID) and the text.
std::string warning_line(const wake_input& in, std::string_view text) {
    return in.style.paint(tone::strng, "!!\a " + in.tag + "(" + in.id + "): " + std::string(text)) + '\n';
}

void continuous_branch(rtc_mem_decode& rec, const wake_input& in, wake_result& res) {
    res.branch = wake_branch::continuous;
    rec.set(rtc_f::clck_adj, 1.0);
    program_interval(rec, 0.0, res);
    res.msg += in.style.paint(tone::blfg, date_time_text(in.now) + "     *** Continuous mode");
    res.msg += "  ";
}

void initial_branch(rtc_mem_decode& rec, const wake_input& in, wake_result& res) {
    res.branch = wake_branch::initial;
    res.save_data = in.save_all;
    rec.set(rtc_f::clck_adj0, 0.0);
    const sleep_code c = program_interval(rec, 60.0 * static_cast<double>(in.clkcal_minute), res);
    if (in.verbose) res.msg += hrs_us_line(c);
    rec.set(rtc_f::def_hrs, 23u);
    rec.set(rtc_f::def_us_hr, US_PER_HR);
    rec.set(rtc_f::def_usecs, US_PER_HR);
    res.msg += date_time_text(in.now) + "\t\t " + START_TEXT + "\n";
    res.log.emplace_back(START_TEXT);
    if (in.verbose) res.msg += fill("sched_now=%s, sched_next=%s\n", {res.str_scd_now, res.str_scd_nxt});
    rec.set(rtc_f::clck_adj, 1.0);
    rec.set(rtc_f::tadj_init, 0u);
}

// The node's reports of trouble: overdue beyond 180 s (once the initial
// adjustment is done) and failed uploads since the last good one.
void report_node_trouble(const rtc_mem_decode& rec, const wake_input& in, wake_result& res) {
    const double received_adj0 = field(rec, rtc_f::clck_adj0);
    const auto failures = static_cast<long long>(field(rec, rtc_f::prev_comm_fail));
    if (in.overdue && *in.overdue > 180.0 && received_adj0 != 0.0) {
        const std::string text = in.tx->base[msg::m0160] + h_m_s(*in.overdue);
        res.log.push_back(text);
        res.console.push_back(
            in.style.paint(tone::strng, "!!\a " + date_time_text(in.now) + " " + in.tag + "(" + in.id + "): " + text) + '\n');
    }
    if (failures != 0) {
        const std::string text = fill(in.tx->base[msg::m0170], {failures});
        res.log.push_back(text);
        res.msg += warning_line(in, text);
    }
}

// The clock factor measured over the last sleep (programmed interval over
// the time that really passed, for every try since the last good upload),
// limited to the bounds; then the factor to program: the measured one at the
// second initial step, else smoothed with K_CLK_DLY. Writes clck_adj0 and
// clck_adj.
void adjust_clock(rtc_mem_decode& rec, const wake_input& in, const clock_params& cp, double actual,
                  wake_result& res) {
    const double prog = (0.000001 * field(rec, rtc_f::cur_us_hr)) * field(rec, rtc_f::cur_hrs) +
                        0.000001 * field(rec, rtc_f::cur_usecs);
    const double received_adj0 = field(rec, rtc_f::clck_adj0);
    const auto failures = static_cast<long long>(field(rec, rtc_f::prev_comm_fail));

    // A factor that is no finite number above 0 comes from damaged node
    // memory; it would make the interval negative or not a number.
    double current = field(rec, rtc_f::clck_adj);
    if (!(std::isfinite(current) && current > 0.0)) {
        res.log.push_back("Received clck_adj " + real_text(current) + " is not a valid clock factor, 1.0 used");
        current = 1.0;
    }
    res.clck_adj_dly = current;

    // After each failed upload the node slept the programmed interval once
    // more. A node that reports no time passed gives no factor: it counts as
    // out of range below.
    double raw = std::numeric_limits<double>::infinity();
    if (actual != 0.0) raw = prog * static_cast<double>(failures + 1) / actual;

    res.out_of_range = raw > cp.CLK_ADJ_MAX || raw < cp.CLK_ADJ_MIN;
    if (res.out_of_range) {
        const std::string text = fill(in.tx->base[msg::m0180], {raw});
        raw = limit(raw, cp.CLK_ADJ_MIN, cp.CLK_ADJ_MAX);
        res.log.push_back(text);
        if (!res.early_wake && !res.short_repeat) res.msg += warning_line(in, text);
    }
    res.clck_adj_raw = raw;

    if (received_adj0 == 0.0) {
        // Second step of the initial adjustment: the measured factor as it is.
        res.save_data = in.save_all;
        res.sec_init_msg = "2nd.Init";
        if (res.out_of_range) {
            res.clck_adj_dly = 1.0;
            res.log.emplace_back("clck_adj initialized with 1.0");
        } else {
            res.clck_adj_dly = raw;
        }
    } else if (!res.out_of_range) {
        const double k = cp.K_CLK_DLY;
        res.clck_adj_dly = (k > 0.0 && k < 1.0) ? (1.0 - k) * current + k * raw : raw;
    }
    rec.set(rtc_f::clck_adj0, raw);
    rec.set(rtc_f::clck_adj, res.clck_adj_dly);
}

// The next sleep: back to the slot the node woke early for, or on to the
// next slot; scaled by the clock factor and written into the triples.
void program_next_sleep(rtc_mem_decode& rec, const wake_input& in, wake_result& res) {
    if (res.early_wake) {
        res.log.push_back(fill("Eary awake %s - %s > %.3f [s]", {res.str_scd_now, res.str_sample_ts, res.early_limit}));
        res.save_data = in.save_all;
        res.next_intvl = res.sched.now - res.sample_ts;
    } else if (res.short_repeat) {
        res.log.push_back(fill("Short repeat for the schedule %s", {res.str_scd_now}));
        res.save_data = in.save_all;
        res.next_intvl = res.sched.next - res.sample_ts;
    } else {
        res.next_intvl = res.sched.next - res.sample_ts;
    }
    if (in.verbose) res.msg += fill("next_intvl_sec=%f,", {res.next_intvl});

    const double adjusted = res.clck_adj_dly * res.next_intvl;
    if (in.verbose) res.msg += fill("adjusted_intvl=%f,", {adjusted});
    const sleep_code c = program_interval(rec, adjusted, res);
    if (in.verbose) res.msg += hrs_us_line(c);
}

void regular_branch(rtc_mem_decode& rec, const wake_input& in, const clock_params& cp, double actual,
                    wake_result& res) {
    res.branch = wake_branch::regular;
    res.early_limit = limit(cp.AWTH_INTVL_RATIO * actual, static_cast<double>(cp.AWTH_MIN_SEC),
                            static_cast<double>(cp.AWTH_MAX_SEC));
    res.early_wake = res.time_diff > res.early_limit;
    res.short_repeat = res.sched.now == in.last_sched;
    report_node_trouble(rec, in, res);
    adjust_clock(rec, in, cp, actual, res);
    if (in.verbose) {
        res.msg += fill("sched_now=%s, sched_next=%s,", {res.str_scd_now, res.str_scd_nxt});
        res.msg += fill(" ** clck_adj = %f, clck_adj_raw = %f\n", {res.clck_adj_dly, res.clck_adj_raw});
    } else {
        res.msg += "$$ TCP: " + in.tag + "(ID=" + in.id + fill(") now=%s, next=%s, ", {res.str_scd_now, res.str_scd_nxt});
    }
    program_next_sleep(rec, in, res);
}

// True when t can serve as a time stamp: a finite number of seconds from
// 1970 to the end of year 9999.
bool valid_time_stamp(double t) noexcept { return t >= 0.0 && t <= LAST_TIME_STAMP; }

}  // namespace

sleep_code encode_interval(double t) noexcept {
    sleep_code c;
    if (!(t >= 0.0)) {
        c.limited = true;
        t = 0.0;
    } else if (t > MAX_INTERVAL) {
        c.limited = true;
        t = MAX_INTERVAL;
    }
    c.seconds = t;
    // fmod is exact, so the hours come out whole even where t / 3600 would
    // round up across an hour.
    const double rest = std::fmod(t, 3600.0);
    c.hrs = static_cast<std::uint32_t>(std::round((t - rest) / 3600.0));
    c.usecs = static_cast<std::uint32_t>(std::floor(1000000.0 * rest));
    return c;
}

wake_result wake_step(rtc_mem_decode& rec, const wake_input& in, const clock_params& cp) {
    wake_result res;
    res.save_data = in.save_data;

    const double raw_time = field(rec, rtc_f::raw_time);
    if (!valid_time_stamp(raw_time)) {
        res.error = "Invalid raw_time " + real_text(raw_time) + " in the retained memory";
        return res;
    }
    res.sample_ts = raw_time;
    double last_time = field(rec, rtc_f::last_time);
    if (!valid_time_stamp(last_time)) {
        // Damaged memory: measure the clock again from the start.
        res.log.push_back("Invalid last_time " + real_text(last_time) + " in the retained memory, clock adjustment starts again");
        last_time = 0.0;
    }
    res.last_ts = last_time;

    const double clamped = limit(field(rec, rtc_f::clck_adj), cp.CLK_ADJ_MIN, cp.CLK_ADJ_MAX);

    res.sched = in.sched;
    res.str_sample_ts = date_time_text(res.sample_ts);
    res.str_scd_now = date_time_text(res.sched.now);
    res.str_scd_nxt = date_time_text(res.sched.next);
    res.time_diff = res.sched.now - res.sample_ts;

    rec.set(rtc_f::use_init_us, cp.USE_INIT_US);
    if (in.verbose) {
        res.msg += in.tag + " = " + in.id + " (" + in.host + "): " +
                   fill("initial_us: %d, use_init_us: %d\n",
                        {static_cast<long long>(field(rec, rtc_f::initial_us)), cp.USE_INIT_US});
    }
    const double actual = res.sample_ts - res.last_ts;
    rec.set(rtc_f::init_contct_done, 1u);

    if (in.cont) {
        continuous_branch(rec, in, res);
    } else if (res.last_ts == 0.0 || clamped == 0.0) {
        initial_branch(rec, in, res);
    } else {
        regular_branch(rec, in, cp, actual, res);
    }
    rec.set(rtc_f::last_time, res.sample_ts);
    return res;
}

wake_result wake_sched(const station& stn, const key_tag_sched& cnf, rtc_mem_decode& rec, const wake_session& s) {
    wake_input in;
    in.style = stn.style;
    in.tx = &stn.tx;
    in.id = s.id;
    in.tag = s.tag;
    in.host = s.host;
    in.save_all = s.save_all;
    in.save_data = s.save_data;
    in.now = stn.now();
    in.clkcal_minute = cnf.aprt().get_clkcal_minute();
    in.verbose = cnf.aprt().get_verbose();
    const double raw_time = field(rec, rtc_f::raw_time);
    if (valid_time_stamp(raw_time)) {  // else wake_step reports it
        in.sched = cnf.get_sched_by_id(s.id, raw_time);
        in.cont = cnf.is_cont_by_id(s.id).on;
        in.last_sched = cnf.get_lasttt_by_tag(s.tag).schd_num;
        in.overdue = cnf.get_overdue_by_tag(s.tag);
    }
    return wake_step(rec, in, stn.CLK_PARAMS);
}

}  // namespace tsn
