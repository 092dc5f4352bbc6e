// One simulated node's visit to the station, and a fleet of them.
//
// A visit: the time request over UDP (answer awaited through the shared
// time_receiver, checked for length, echoed ID field and seq, and digest),
// then the upload session over TCP (authentication request, challenge reply
// checked, retained-memory packet, reply checked, measurement block, close),
// each reply awaited with a deadline.
//
// Threads: run_visit may run on many threads at once, each with its own
// udp_sender, sharing one time_receiver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "node_record.h"
#include "sim_args.h"
#include "sim_net.h"

namespace tsn::sim {

struct node_identity {
    std::string id;
    std::string key;  // 64 bytes
};

// Where the station is.
struct station_addr {
    sockaddr_in udp{};
    sockaddr_in tcp{};
};

struct time_part {
    bool done = false;
    int tries = 0;
    std::uint32_t seq = 0;
    std::uint32_t elapsed_us = 0;
    double answer_time = 0.0;     // seconds since the epoch, as the station sent it
    double latency_s = 0.0;       // request sent to answer received
    double clock_offset_s = 0.0;  // station clock minus this host's, estimated
    std::size_t rejected_answers = 0;  // datagrams for this node that did not verify
    std::string error;
};

struct session_part {
    bool started = false;  // connected
    double challenge_s = 0.0;  // request sent to challenge reply
    double record_s = 0.0;     // packet sent to retained-memory reply
    double block_s = 0.0;      // first block byte sent to the station's close
    double session_s = 0.0;    // connect to the station's close
    std::size_t block_bytes = 0;  // block bytes sent
};

struct visit_result {
    std::string id;
    // "accepted" (the station took the upload), "rejected" (it closed the
    // connection without a reply, as for a wrong digest) or "failed".
    std::string outcome = "failed";
    bool ok = false;     // the outcome expected (accepted; rejected with --bad-digest)
    std::string stage;   // where a visit that is not ok went wrong
    std::string error;   // why
    std::string expected = "accepted";
    time_part time;
    session_part session;
    bool record_sent = false;  // the retained-memory packet went out (sent is valid)
    record_plan sent;
    double vbat = 0.0;  // in the block sent
    std::optional<reply_summary> reply;
    std::optional<rtc_image> reply_image;
    double visit_s = 0.0;
};

// One visit. rx is the shared time receiver (unused with no_time).
visit_result run_visit(const node_identity& node, const visit_options& opt, time_receiver* rx, udp_sender& sender,
                       const station_addr& station);

struct fleet_result {
    int nodes = 0;
    int rounds = 0;
    int concurrency = 0;
    double wall_s = 0.0;
    std::size_t stray_answers = 0;
    std::vector<visit_result> visits;  // in visit order: node i of round r at r*nodes + i
};

// rounds x nodes visits, concurrency at a time; visit k plays node k % nodes
// with seed opt.seed + k. A node never runs two visits at once.
fleet_result run_fleet(const std::vector<node_identity>& nodes, const visit_options& opt, int concurrency, int rounds,
                       time_receiver& rx, const station_addr& station);

}  // namespace tsn::sim
