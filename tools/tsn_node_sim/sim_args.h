// Command line of tsn_node_sim, on CLI11: one command (provision, upload,
// fleet, help), then its options, "--name value", "--name=value" or "--flag".
// Every option is described once, in the table in sim_args.cpp, with the
// commands that take it; each command has --help, the program --help and
// --version. Numbers are checked to be whole or finite and in range, IDs to
// fit the node list and the key file names.
//
// Pure: no files, no sockets. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/measure_block.h"
#include "synthetic_block.h"

namespace tsn::sim {

enum class command { provision, upload, fleet };

// The summary values at the head of a measurement block (doubles 0 to 55).
inline constexpr int BLOCK_SUMMARY_VALUES = static_cast<int>(SUMMARY_COUNT);

// Visits of a fleet: every visit's block is built before the fleet starts,
// 128448 bytes each, so nodes x rounds is bounded.
inline constexpr long long MAX_FLEET_VISITS = 10000;

// What the retained memory that a node sends says about its history.
enum class node_state {
    first,       // never uploaded: last_time 0 (the station starts the initial clock adjustment)
    second,      // after the initial adjustment: clck_adj0 0.0, programmed 180 s
    regular,     // an ordinary visit, clck_adj0 set
    failures,    // regular, reporting communication failures (prev_comm_fail)
    continuous,  // looks like a node in continuous mode (zero interval, factor 1.0)
};

std::optional<node_state> state_from_text(std::string_view s) noexcept;
const char* state_text(node_state s) noexcept;

// Ports of the station and of the node side.
struct port_options {
    int tcp_port = 14665;   // station's upload port
    int udp_port = 14665;   // station's time service
    int reply_port = 4000;  // where the station sends time answers (on this host)
};

// How a node's retained memory is made up.
struct record_options {
    node_state state = node_state::regular;
    std::optional<double> clck_adj;       // default 1.0
    std::optional<double> clck_adj0;      // default: by state
    std::optional<std::uint32_t> prev_comm_fail;  // default: 0, 2 for failures
    std::optional<double> programmed_s;   // interval in the cur triple; default by state
    std::optional<double> actual_s;       // raw_time - last_time; default by state
    std::optional<double> sample_time;    // raw_time; default: station time from the answer
    // Any record field by name, applied last: "name=value".
    std::vector<std::pair<std::string, double>> set_fields;
};

struct visit_options {
    std::string host = "127.0.0.1";
    port_options ports;
    std::uint32_t seed = 1;
    // The machine the block records; default: the one the seed draws.
    std::optional<machine_condition> machine;
    std::optional<std::uint32_t> seq;     // time request seq; default from the seed
    std::optional<std::uint32_t> elapsed_us;  // elapsed field of the time request; default measured
    std::optional<double> vbat;
    // Summary values of the block by index, set after vbat (so that index 0
    // wins over it); one value per index, the last one given.
    std::map<int, double> block_set;
    record_options record;
    std::optional<std::size_t> truncate;  // send only this many block bytes
    bool bad_digest = false;
    bool no_time = false;      // skip the time request
    bool tcp_anyway = false;   // upload even when no time answer came
    double udp_timeout = 2.0;  // seconds per time request
    int udp_tries = 2;
    double tcp_timeout = 10.0;  // seconds for each reply of the station
};

struct options {
    command cmd = command::upload;
    std::string root;  // station root (the TSRN_ROOT folder)
    bool json = false;

    // provision, fleet
    int nodes = 0;
    std::string prefix = "SIM";
    std::string tag_prefix = "sim-";

    // upload
    std::string id;
    std::optional<std::string> key_file;
    bool random_key = false;
    // Local port of the time requests, as a real node sends from a fixed
    // port; default: one the system chooses.
    std::optional<int> src_port;

    // fleet
    std::optional<int> concurrency;
    int rounds = 1;
    // The fleet's story (story.h): rounds story_step_s apart in simulated
    // time, ending at the last slot before now.
    bool story = false;
    double story_step_s = 1800.0;
    double story_pause_s = 0.5;  // real time between rounds: the station stores an upload after its session

    visit_options visit;
};

// What the command line asks for: options to run with, or an answer given
// already: help or version (exit code 0, the text in out, for standard
// output) or a refusal (exit code 2, the reason in error and the usage of
// the command concerned in usage, for standard error).
struct parse_result {
    std::optional<options> opts;
    int exit_code = 0;  // when opts is empty
    std::string out;
    std::string error;
    std::string usage;
};

// Parses argv[1..] (the program name excluded).
parse_result parse_args(std::span<const std::string> args);

}  // namespace tsn::sim
