// One simulated node's visit to the station, and a fleet of them.
//
// A visit: the time request over UDP (answer awaited through the shared
// time_receiver, checked for length, echoed ID field and seq, and digest),
// then the upload session over TCP (authentication request, challenge reply
// checked, retained-memory packet, reply checked, measurement block, close),
// each reply awaited with a deadline.
//
// The measurement block a visit sends is built before the visit (a fleet
// builds all of them before its clock starts), so that the time measured is
// the station's and not the synthesis of sine waves and noise.
//
// Threads: run_visit may run on many threads at once, each with its own
// udp_sender, sharing one time_receiver and reading its own prepared block.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "node_record.h"
#include "sim_args.h"
#include "sim_net.h"
#include "story.h"

namespace tsn::sim {

struct node_identity {
    std::string id;
    std::string key;  // 64 bytes
};

// Where the station is.
struct station_addr {
    platform::ipv4_endpoint udp;
    platform::ipv4_endpoint tcp;
};

// A block ready to send: its summary values (those a visit reports and
// copies into the retained memory) and its bytes.
struct prepared_block {
    std::array<double, BLOCK_SUMMARY_VALUES> summary{};
    std::vector<std::uint8_t> bytes;  // 128448
};

// The synthetic block of opt.seed with opt.vbat, then opt.block_set, applied.
prepared_block prepare_block(const visit_options& opt);

// The blocks of count visits, visit k with seed opt.seed + k, built on up to
// threads threads (0: one per processor).
std::vector<prepared_block> prepare_blocks(const visit_options& opt, std::size_t count, unsigned threads = 0);

// The block of each visit's options, built the same way.
std::vector<prepared_block> prepare_blocks(const std::vector<visit_options>& opts, unsigned threads = 0);

// The options of a visit in a story: its machine, its sample time, and the
// interval, actual interval and clock factor of its record unless opt gives
// them.
visit_options story_options(const visit_options& opt, const story_visit& v);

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

// The steps of an upload session, in order.
enum class session_step { none, connect, challenge, record, block, close };

struct session_part {
    session_step done = session_step::none;  // the last step completed
    double connect_s = 0.0;    // connect called to connection made
    double challenge_s = 0.0;  // connection made to challenge reply received
    double record_s = 0.0;     // packet sent to retained-memory reply
    double block_s = 0.0;      // first block byte to the last one handed to the system
    double close_s = 0.0;      // last block byte handed over, sending side closed, to the station's close
    double session_s = 0.0;    // connect called to the station's close
    std::size_t block_bytes = 0;  // block bytes sent

    bool started() const { return done >= session_step::connect; }  // connected
};

// How the station took a visit's upload.
enum class visit_outcome {
    accepted,  // it took the upload
    rejected,  // it closed the connection without a reply, as for a wrong digest
    failed,    // neither
};

// "accepted", "rejected", "failed": the outcome in the texts and the JSON.
const char* outcome_text(visit_outcome o) noexcept;

struct visit_result {
    std::string id;
    visit_outcome outcome = visit_outcome::failed;
    bool ok = false;     // the outcome expected (accepted; rejected with --bad-digest)
    std::string stage;   // where a visit that is not ok went wrong
    std::string error;   // why
    visit_outcome expected = visit_outcome::accepted;
    time_part time;
    session_part session;
    bool record_sent = false;  // the retained-memory packet went out (sent is valid)
    record_plan sent;
    double vbat = 0.0;  // in the block sent
    std::map<int, double> block_set;  // summary values set by option, by index
    std::optional<reply_summary> reply;
    std::optional<rtc_image> reply_image;
    double visit_s = 0.0;
};

// One visit, sending block (prepare_block(opt)). rx is the shared time
// receiver (unused with no_time).
visit_result run_visit(const node_identity& node, const visit_options& opt, const prepared_block& block,
                       time_receiver* rx, udp_sender& sender, const station_addr& station);

struct fleet_result {
    int nodes = 0;
    int rounds = 0;
    int concurrency = 0;
    double prepare_s = 0.0;  // building the blocks, before the fleet's clock starts
    double wall_s = 0.0;     // the visits
    std::size_t stray_answers = 0;
    std::size_t silent = 0;  // visits a story left out (a node gone silent)
    // In visit order: node i of round r at r*nodes + i (without a story; a
    // story leaves out the silent visits and keeps the order of the rest).
    std::vector<visit_result> visits;
};

// rounds x nodes visits, concurrency at a time; visit k plays node k % nodes
// with seed opt.seed + k. A node never runs two visits at once. All blocks
// are built first, on every processor; wall_s counts only the visits. With a
// story (its nodes and rounds those given here) each visit is as the story
// tells it, silent ones left out, and the rounds run one after the other,
// story->pause_s apart (not counted in wall_s).
fleet_result run_fleet(const std::vector<node_identity>& nodes, const visit_options& opt, int concurrency, int rounds,
                       time_receiver& rx, const station_addr& station, const story_setup* story = nullptr);

}  // namespace tsn::sim
