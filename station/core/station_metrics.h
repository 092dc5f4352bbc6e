// The station's counters: what became of the uploads, the time requests and
// the upload sessions since the start, and how long the sessions took; and
// what became of the uploads since the local midnight (a day copy, begun
// again at the first count or read after midnight). The web service reads
// them for its metrics; nothing in the station acts on them.
//
// Every counter is a relaxed atomic: a hook on the node path costs one
// uncontended increment and never waits. A reader gets each counter on its
// own; two counters read together may be one event apart, which no reader
// relies on.
//
// Threads: any thread counts, any thread reads. A day is begun under a lock
// (once a day); a count that races with it may land in the new day.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace tsn {

// What became of an upload whose record was accepted.
enum class upload_result : std::uint8_t {
    stored,          // its data file is in the data tree
    stored_apart,    // its sample time lies more than a day ahead: stored in private/future
    kept,            // the station stopped first: kept in private/pending for the next start
    incomplete,      // the block did not arrive whole
    hardware_error,  // the node reported a hardware error instead of a battery value
    dropped,         // not to be stored: clock calibration, early wake, slot repeat, a failed conversion
    write_failed,    // the data file could not be written
};
inline constexpr std::size_t UPLOAD_RESULTS = 7;

// What the time service did with a datagram.
enum class time_result : std::uint8_t {
    answered,
    empty,            // an empty datagram
    bad_length,       // not the length of a time request
    repeated,         // the same bytes as the datagram before
    other_sender,     // the node's ID from another address just after
    unknown_node,     // an ID that is not registered
    no_key,           // a registered node without a usable key
    reflected_nonce,  // a nonce this station issued to a TCP connection
};
inline constexpr std::size_t TIME_RESULTS = 8;

// How an upload session ended.
enum class session_outcome : std::uint8_t {
    complete,               // the node sent its record and a whole block
    incomplete,             // the node closed the connection before a whole block
    timed_out,              // the node went silent, or the session had its time
    connection_lost,        // the connection broke
    unknown_node,           // an ID that is not registered
    no_key,                 // a registered node without a usable key
    authentication_failed,  // a wrong proof, or a nonce this station issued elsewhere
    refused,                // the wake step refused the record
};
inline constexpr std::size_t SESSION_OUTCOMES = 8;

// The label values of the results and outcomes, as the metrics name them.
std::string_view label_of(upload_result r) noexcept;
std::string_view label_of(time_result r) noexcept;
std::string_view label_of(session_outcome o) noexcept;

// Upper bounds of the session-duration buckets, seconds.
inline constexpr std::array<double, 13> SESSION_BUCKETS = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                           1.0,   2.5,  5.0,   10.0, 20.0, 30.0};

// Uploads by what became of them.
using upload_counts = std::array<std::uint64_t, UPLOAD_RESULTS>;

// A copy of the counters at one moment.
struct metrics_counts {
    upload_counts uploads{};
    std::array<std::uint64_t, TIME_RESULTS> time_requests{};
    std::array<std::uint64_t, SESSION_OUTCOMES> sessions{};
    std::uint64_t authentication_failures = 0;
    // Sessions per bucket (not cumulative); the last one holds those longer
    // than the last bound.
    std::array<std::uint64_t, SESSION_BUCKETS.size() + 1> duration_buckets{};
    double duration_sum = 0;  // seconds
};

class station_metrics {
public:
    // An upload at now (seconds since the epoch), for the totals and the day.
    void count(upload_result r, double now) noexcept;
    void count(time_result r) noexcept { bump(time_requests_[static_cast<std::size_t>(r)]); }
    // A session that ended with outcome after seconds; an authentication
    // failure is counted as one too.
    void session_ended(session_outcome o, double seconds) noexcept;

    metrics_counts read() const noexcept;
    // The uploads since the local midnight before now.
    upload_counts today(double now) noexcept;

private:
    // Begins the day copy again when now lies outside its day.
    void roll(double now) noexcept;
    static void bump(std::atomic<std::uint64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }

    std::array<std::atomic<std::uint64_t>, UPLOAD_RESULTS> uploads_{};
    std::array<std::atomic<std::uint64_t>, TIME_RESULTS> time_requests_{};
    std::array<std::atomic<std::uint64_t>, SESSION_OUTCOMES> sessions_{};
    std::atomic<std::uint64_t> auth_failures_{0};
    std::array<std::atomic<std::uint64_t>, SESSION_BUCKETS.size() + 1> buckets_{};
    std::atomic<std::uint64_t> duration_us_{0};  // sum of the durations, microseconds

    std::array<std::atomic<std::uint64_t>, UPLOAD_RESULTS> today_{};
    // The local day the day copy counts, [start, end); an empty one at first.
    std::atomic<double> day_start_{0}, day_end_{0};
    std::mutex roll_lock_;  // held by the one that begins a day
};

}  // namespace tsn
