// What the web service shows of the station, copied at one moment: the
// counters (since the start and since the local midnight), the registered
// nodes with their status and the values of their latest stored upload, the
// file kinds failing. Built fresh for each answer from the configuration in
// force (its shared_ptr snapshot), the status store's snapshot and the
// history's latest values (core/stored_uploads.h: memory, never the
// database), each lock held only to copy; never anything of a node's key.
//
// The text forms (metrics_text, station_json, nodes_json) are pure
// functions of a view, so that tests build their own.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/station_metrics.h"
#include "core/stored_uploads.h"

namespace tsn {
class station;
}

namespace tsn::web {

// One registered node, as the status store holds it. Times are seconds
// since the epoch, 0 while unknown.
struct node_view {
    std::string tag;
    std::string id;
    double last_upload = 0;  // sample time of its latest stored upload
    double next_wakeup = 0;  // the wake-up the station gave it last
    double battery = 0;      // volts of that upload; negative: a hardware error code
    // The values of its latest stored upload the history knows; none
    // without one (or without a history: the Windows build).
    std::optional<latest_values> latest;
};

// A file kind and whether its last write failed.
struct file_fault_view {
    std::string kind;
    bool failing = false;
};

struct station_view {
    std::string version;
    double start_time = 0;  // seconds since the epoch
    double now = 0;
    double lowbatt = 0;     // LOWBATT in force, volts
    std::vector<node_view> nodes;  // in natural order of their tags
    metrics_counts counts;
    upload_counts uploads_today{};       // since the local midnight
    std::size_t registry_findings = 0;   // findings of the configuration load in force
    std::optional<stored_upload_counts> history;  // none without a history
    std::vector<file_fault_view> files;  // every kind the station writes, then any other failing
};

// The axes' label values in the metrics and their keys in the JSON, in the
// order of latest_values' arrays.
inline constexpr std::array<std::string_view, AXES> AXIS_NAMES = {"x", "y", "z", "3d"};

// True when tag a sorts before tag b in natural order: runs of digits
// compare as numbers ("sim-2" before "sim-10"), the rest byte by byte.
bool natural_less(std::string_view a, std::string_view b) noexcept;

// The station's state now.
station_view view_of(station& stn);

// A label value escaped as the text exposition format requires: backslash,
// double quote and line feed.
std::string escaped_label(std::string_view v);

// The Prometheus text exposition (format 0.0.4) of a view: HELP and TYPE
// for every family, base units, no timestamps.
std::string metrics_text(const station_view& v);

// The JSON of /api/v1/station and /api/v1/nodes.
std::string station_json(const station_view& v);
std::string nodes_json(const station_view& v);

// The overdue seconds of a node as the status report reckons them (the time
// rounded to the second, minus the next wake-up); whether the node is more
// than 60 s late.
double overdue_seconds(const station_view& v, const node_view& n) noexcept;
bool overdue_marked(const station_view& v, const node_view& n) noexcept;

}  // namespace tsn::web
