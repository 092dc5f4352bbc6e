// The node side of the retained memory: the 512-byte image a simulated node
// sends, made up from its state options, and the checks a node can make on
// the record the station sends back.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/rtc_mem.h"
#include "proto/upload_proto.h"
#include "sim_args.h"

namespace tsn::sim {

inline constexpr std::uint32_t US_PER_HOUR = 3600000000U;

// An interval in the form of the record's triples.
struct interval_triple {
    std::uint32_t hrs = 0;
    std::uint32_t us_hr = US_PER_HOUR;
    std::uint32_t usecs = 0;
};

// t seconds (t >= 0) as hours and further microseconds.
interval_triple encode_interval(double t);
// hours x microseconds-per-hour + further microseconds, in seconds.
double interval_seconds(const interval_triple& t) noexcept;

// The values the state options resolve to.
struct record_plan {
    node_state state = node_state::regular;
    double clck_adj = 1.0;
    double clck_adj0 = 1.0;
    std::uint32_t prev_comm_fail = 0;
    double programmed_s = 600.0;
    double actual_s = 600.0;
    double raw_time = 0.0;
    double last_time = 0.0;  // raw_time - actual_s, or 0 for a first contact
};

// Resolves the options' defaults for the state at sample time raw_time.
record_plan plan_record(const record_options& o, double raw_time);

// What else goes into the record.
struct record_extras {
    std::uint32_t seed = 1;
    std::uint32_t seq = 0;      // ip_pack_seq
    double vbat = 3.2;          // old_vdd3v3 (the previous visit's voltage)
    double ap_rssi = -55.0;
    double dev_tmp = 24.0;
};

// The image: the record by plan and extras, the "set" options applied last,
// and 312 node-private bytes drawn from the seed. Throws std::invalid_argument
// for a "set" name that is not a field, std::out_of_range for a value the
// field cannot hold.
rtc_image build_image(const record_plan& plan, const record_extras& extras,
                      const std::vector<std::pair<std::string, double>>& set_fields);

// What the station wrote back, as a node reads it.
struct reply_summary {
    interval_triple tgt, cur, def;
    double sleep_s = 0.0;  // of the tgt triple
    double clck_adj = 0.0;
    double clck_adj0 = 0.0;
    double last_time = 0.0;
    std::uint32_t init_contct_done = 0;
    std::uint32_t use_init_us = 0;
    std::uint32_t tadj_init = 0;
    // Which adjustment the station made, as far as the reply shows it:
    // "continuous", "initial", "second" or "regular".
    std::string branch;
    // What the reply breaks of what the station must do whatever it decided.
    std::vector<std::string> faults;
};

// Checks the reply to the image sent (both 512 bytes; the reply's length and
// its tail are checked by check_rtc_reply before).
reply_summary examine_reply(const rtc_image& sent, const rtc_image& reply);

}  // namespace tsn::sim
