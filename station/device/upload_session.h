// The state of one upload session, from the node's first byte to the summary
// line: the reading side (read_socket.h) fills it as the node talks, the
// evaluation (upload_store.h) finishes it once the connection has ended.
// Also the time texts its report and files show.
//
// Threads: a session belongs to the one upload worker that serves it; the
// station it refers to is the shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/station.h"
#include "device/peer_address.h"
#include "device/wake_sched.h"
#include "measure/saver.h"
#include "proto/rtc_mem.h"
#include "proto/upload_proto.h"

namespace tsn {

// The state of one upload session.
// The wake step's values (wake_values) are written by the session reader
// once the record is accepted; the evaluation reads them.
struct upload_session : wake_values {
    station& stn;              // the station the worker serves
    std::string th_start;      // ts_w_ms at the start, for the verbose report
    saver data_obje;           // decoder of this upload's block
    double local_ts = 0;       // session start
    bool save_all = false;     // parameter save_all at session start
    bool data_ok = false;      // the block is complete and accepted
    std::optional<rtc_mem_decode> rtc_mem;  // the accepted record
    measure_buffer data;       // data_len and all_data
    std::string str_lts{"n/a"};
    std::string str_sts{"n/a"};
    std::string msg;           // the session report
    std::string tagname{"None"};
    std::string ca_id{"unknown"};
    bool id_known = false;     // ca_id is a registered node's ID
    bool id_rejected = false;  // a control message named an ID that is not registered
    peer_address peer;         // the node's address, from the listener's accept
    std::string ip;            // peer.host
    double sess_time_sec = 0;
    double vbat = 0.0;
    // The schedule offset (", dt: ...") is in the report: written once, it
    // ends the part shown early while data management holds the data tree,
    // else it follows the times at the report's end.
    bool time_diff_sent = false;
    // The station stopped before the upload could be stored: its block went
    // to the pending folder, to be stored at the next start (kept_uploads.h).
    bool kept = false;
    // An upload kept at a stop, stored at start-up: the node's status was
    // updated when it arrived and is left alone.
    bool recovered = false;

    // A session of stn with the node at peer that starts now.
    upload_session(station& stn, peer_address peer, bool save_all_param, double t);

    // One event-log line: tagname(ca_id): text.
    void local_log(std::string_view text) const;
    // Appends a warning line to the report: "!!", bell, blank, text.
    void warn(std::string_view text);
};

// The current-time text of the verbose report: "%H:%M:%S." and the
// milliseconds rounded, at least three digits; 1000 stays 1000.
// Throws std::domain_error for a time the calendar cannot show
// (local_time_text).
std::string ts_w_ms(double t);
// A sample time stamp: "%Y-%m-%d %H:%M:%S." and the milliseconds rounded;
// 1000 becomes 000 with the seconds advanced. Throws as ts_w_ms does.
std::string mk_strts(double t);

}  // namespace tsn
