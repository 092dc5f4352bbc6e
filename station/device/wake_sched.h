// Wake scheduling and clock adjustment of one upload.
//
// A node sleeps for the interval the station programmed into its retained
// memory at its previous upload, measured by a timer that runs fast or slow.
// When its retained-memory record arrives, the station decides how long the
// node must sleep to wake at its next scheduled time, scales that interval
// by a clock factor learned from how long the node really slept, and writes
// the result into the record that goes back to the node. The same step
// decides whether the upload will be stored and adds to the session report.
//
// A node's adjustment goes through three states carried in its record:
// no previous upload (last_time = 0) gives the initial adjustment, a short
// sleep of clkcal_minute minutes that leaves clck_adj0 = 0.0; the next upload
// is the second step ("2nd.Init"), which takes the measured factor as it is;
// every later upload is a regular adjustment, optionally smoothed with
// k_clk_dly. Continuous mode bypasses all three and wakes the node at once.
//
// wake_step is pure: it reads its inputs, changes the record and returns the
// session values, the report text and the event-log and console texts for
// the session to send on. wake_sched gathers the inputs from the
// configuration object and calls it.
//
// Values from the node never make either function throw, and every interval
// written is finite and not negative. Threads: any thread; the record is the
// caller's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/sched_parser.h"
#include "core/station.h"
#include "proto/rtc_mem.h"

namespace tsn {

class key_tag_sched;

// Microseconds per hour, the middle value of every interval triple.
inline constexpr std::uint32_t US_PER_HR = 3600000000u;

// The hours and further microseconds of an interval triple.
struct sleep_code {
    std::uint32_t hrs = 0;
    std::uint32_t usecs = 0;
    // The interval was negative, not a number or too long for the triple and
    // was limited to what the triple can hold.
    bool limited = false;
    double seconds = 0;  // the interval actually encoded

    bool operator==(const sleep_code&) const = default;
};

// hrs = floor(t / 3600), usecs = whole part of 1000000 x (t mod 3600).
// A negative or NaN t is encoded as 0, one beyond the triple's range as the
// longest interval it holds.
sleep_code encode_interval(double t) noexcept;

// Which adjustment ran.
enum class wake_branch { continuous, initial, regular };

// Everything the step reads besides the record and the clock parameters.
struct wake_input {
    std::string id;    // the node's ID
    std::string tag;   // its tag
    std::string host;  // the peer's host, for the verbose report
    sched_pair sched;  // get_sched_by_id(id, raw_time): the slot and the one after
    bool cont = false;              // continuous mode of the node's schedule
    double last_sched = 0;          // the slot of the last stored upload (0: none)
    std::optional<double> overdue;  // seconds since the recorded next wake-up
    long long clkcal_minute = 3;    // sleep of the initial adjustment, minutes
    bool save_all = false;          // the session's save_all
    bool save_data = true;          // the session's save_data before the step
    bool verbose = false;
    double now = 0;  // current time, for the time stamps of the report
    console_styles style = COLOUR_STYLES;  // of the report's warnings and notes
    const lang_texts* tx = &default_texts();  // the language of the report's messages
};

// What the step decides for the upload session: the node's times, its slot,
// the clock factors, and whether the upload will be stored. The session
// holds these values as they are; the step hands them over whole.
struct wake_values {
    double sample_ts = 0;  // when the node took its sample
    double last_ts = 0;    // when it took the previous one
    sched_pair sched;      // sched_now, sched_next
    double time_diff = 0;  // sched_now - sample_ts
    std::string str_sample_ts;
    std::string str_scd_now{"unknown"};
    double clck_adj_raw = 1.0;
    double clck_adj_dly = 1.0;
    std::string sec_init_msg;  // "2nd.Init" at the second step
    bool save_data = true;     // the upload will be stored
};

// What the step hands back to the session.
struct wake_result : wake_values {
    // Set when the record's sample time is not a usable time: the record is
    // left as received, nothing else below is meaningful and the upload
    // cannot be served.
    std::string error;

    wake_branch branch = wake_branch::regular;

    std::string str_scd_nxt;

    // Regular branch: what the arithmetic found.
    bool early_wake = false;
    bool short_repeat = false;
    bool out_of_range = false;  // the measured factor lay outside the bounds
    double early_limit = 0;     // seconds

    // The sleep programmed into the tgt and cur triples.
    double next_intvl = 0;  // seconds until the target slot (regular branch)
    sleep_code sent;

    // Text to append to the session report.
    std::string msg;
    // Texts for the event log (local_log), in order.
    std::vector<std::string> log;
    // Texts to queue for the console at once (prt_spooler), in order.
    std::vector<std::string> console;
};

// Runs the step on rec, which the caller keeps and sends back (reply()).
// Fields written: use_init_us, init_contct_done, last_time, clck_adj, the tgt
// and cur triples and, by branch, clck_adj0, the def triple and tadj_init.
// Throws std::out_of_range only when cp.USE_INIT_US does not fit its field.
wake_result wake_step(rtc_mem_decode& rec, const wake_input& in, const clock_params& cp);

// The session's side of the step.
struct wake_session {
    std::string id;
    std::string tag;
    std::string host;
    bool save_all = false;
    bool save_data = true;
};

// Reads the node's schedule at its sample time, its continuous mode, the
// slot of its last stored upload, its overdue time and the parameters
// clkcal_minute and verbose from cnf, then runs wake_step with the clock
// parameters, the time, the console styles and the texts of stn. A
// configuration call that fails (an ID that is not registered) throws.
wake_result wake_sched(const station& stn, const key_tag_sched& cnf, rtc_mem_decode& rec, const wake_session& s);

}  // namespace tsn
