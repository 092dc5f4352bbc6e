// Where a stored upload goes after its data file is written, and what comes
// back of it: the station's history (history/history_writer.h) takes each
// stored upload from the upload path and keeps the values of each tag's
// latest one for the web service. main makes the history and hands it to
// the station object (station::stored_uploads); a station without one (a
// test's, the Windows build's) stores its data files and keeps no history.
//
// Threads: take, latest and counts from any thread; none of them waits for
// a file or the database.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsn {

// What the session adds to a live upload; a row made from a data file has none of it.
struct session_facts {
    double slot_time = 0;     // the schedule slot the upload answered
    double next_wake = 0;     // the wake-up the node was given
    double clock_raw = 1;     // the clock factor measured at this visit
    double clock_factor = 1;  // the clock factor sent to the node
    double session_sec = 0;   // seconds from the sample to the end of the session

    bool operator==(const session_facts&) const = default;
};

// A stored upload: the summary block of its data file (the text the saver
// makes for the head of a data file), with the session's values.
struct stored_upload {
    std::string tag;
    std::string id;
    std::string file_name;
    std::string file_type;  // "csv", "summary_csv", "tsn"
    std::string summary_text;
    session_facts session;
};

// The axes of the RMS values, in this order.
inline constexpr std::size_t AXES = 4;  // x, y, z, three-axis magnitude

// The values of a tag's latest stored upload, in base units.
struct latest_values {
    long long sample_time = 0;                     // seconds since the epoch (the data file's name)
    double temperature = 0;                        // degrees Celsius
    double rssi = 0;                               // dBm
    std::array<double, AXES> velocity_rms{};       // m/s (the data files hold mm/s)
    std::array<double, AXES> acceleration_rms{};   // m/s², high-pass filtered

    bool operator==(const latest_values&) const = default;
};
using latest_by_tag = std::map<std::string, latest_values, std::less<>>;

// The hand-over's own counters.
struct stored_upload_counts {
    std::uint64_t dropped = 0;  // uploads not queued (the queue was full, or nothing wrote them)
    std::size_t queued = 0;     // uploads waiting to be written now
};

// Short series of a value per tag: (bucket start, mean of the bucket) oldest first.
using spark_series = std::map<std::string, std::vector<std::pair<long long, double>>, std::less<>>;

class stored_upload_sink {
public:
    virtual ~stored_upload_sink() = default;
    // An upload whose data file is stored. Costs a short lock, never a file.
    virtual void take(stored_upload&& u) = 0;
    // A copy of the latest values of every tag known.
    virtual latest_by_tag latest() const = 0;
    virtual stored_upload_counts counts() const noexcept = 0;
    // The fleet page's sparklines of a history column, in the buckets the
    // sink keeps, from the bucket holding `from` on; none when it keeps no
    // such series (then they are read from the database).
    virtual std::optional<spark_series> sparklines(std::string_view field, long long from) const {
        (void)field;
        (void)from;
        return std::nullopt;
    }
};

}  // namespace tsn
