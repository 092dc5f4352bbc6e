// The Prometheus text exposition of a station view.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/station_metrics.h"
#include "web/station_view.h"

namespace tsn::web {

// Works byte by byte, so the bytes of UTF-8 characters pass through unchanged. The value a"b\c
// becomes a\"b\\c.
std::string escaped_label(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (const char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// A sample value as the exposition format writes it.
void append_number(std::string& to, double x) {
    // NaN and the infinities are spelled out here because the format wants "NaN", "+Inf" and
    // "-Inf", while fmt would write them in lower case and without the plus sign.
    if (std::isnan(x)) {
        to += "NaN";
    } else if (std::isinf(x)) {
        to += x > 0 ? "+Inf" : "-Inf";
    } else {
        // With "{}" fmt writes the shortest decimal that reads back as the same double, so no
        // precision is lost.
        fmt::format_to(std::back_inserter(to), "{}", x);
    }
}

// For numbers that become label values, such as the histogram's bounds; samples append straight to
// the text.
std::string number(double x) {
    std::string s;
    append_number(s, x);
    return s;
}

// The text, written in place (a scrape of 1000 nodes is some 14,000 lines).
class exposition {
public:
    // Reckons 80 bytes a line: 1000 nodes give 1000 * 16 + 100 = 16,100 lines, so 1,288,000 bytes
    // are reserved at once. It is an estimate, not a limit; a longer text just makes the string
    // grow.
    explicit exposition(std::size_t lines) { text_.reserve(lines * 80); }
    // Call it once for a name, before the first sample of that name: the format wants HELP and
    // TYPE ahead of the samples and the samples of a family in one group.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    // One sample; labels is the text between the braces, already escaped
    // (may be empty), more the text of one more label to follow them.
    void sample(std::string_view name, std::string_view labels, double value, std::string_view more = {}) {
        head(name, labels, more);
        append_number(text_, value);
        text_ += '\n';
    }
    // Counters have their own overload because a double holds whole numbers exactly only up to
    // 2^53. An argument that is neither double nor std::uint64_t, such as a plain int, makes the
    // call ambiguous, so callers convert first.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        head(name, labels, {});
        fmt::format_to(std::back_inserter(text_), "{}\n", value);
    }
    // Moves the text out without a copy, so it is the last call on an exposition.
    std::string take() { return std::move(text_); }

private:
    // Writes the sample up to its value: the name x with labels tag="a" and more id="b" gives
    // x{tag="a",id="b"} and a blank. With empty labels no braces are written and more is dropped
    // too, so a caller with a single label must pass it as labels.
    void head(std::string_view name, std::string_view labels, std::string_view more) {
        text_ += name;
        if (!labels.empty()) {
            text_ += '{';
            text_ += labels;
            if (!more.empty()) {
                text_ += ',';
                text_ += more;
            }
            text_ += '}';
        }
        text_ += ' ';
    }
    std::string text_;
};

// Only the value is escaped; the name is written as it stands and must already be a valid label
// name.
std::string label(std::string_view name, std::string_view value) {
    return std::string(name) + "=\"" + escaped_label(value) + "\"";
}

// E appears in no parameter, so each call names it, while N comes from the array. The index is
// cast to E, which means the enumerators must run from 0 to N - 1 in the order of the counts;
// otherwise a count would appear under another label.
template <class E, std::size_t N>
void counter_family(exposition& x, std::string_view name, std::string_view key, std::string_view help,
                    const std::array<std::uint64_t, N>& counts) {
    x.family(name, "counter", help);
    for (std::size_t i = 0; i < N; ++i) x.sample(name, label(key, label_of(static_cast<E>(i))), counts[i]);
}

// The tag label of each node, in the order of the view's nodes.
using tag_labels = std::vector<std::string>;

// tags[i] belongs to v.nodes[i], so both must have the same length and order. Each family runs
// over all nodes before the next begins, which keeps its samples together.
void node_families(exposition& x, const station_view& v, const tag_labels& tags) {
    x.family("tsn_node_info", "gauge", "A registered node: its tag and ID.");
    for (std::size_t i = 0; i < v.nodes.size(); ++i) x.sample("tsn_node_info", tags[i], 1.0, label("id", v.nodes[i].id));
    // Writes one gauge family. value_of returns none for a node whose value is unknown; that node
    // then has no sample, rather than a 0 that would read as a measurement. The family's HELP and
    // TYPE lines are written even if no node has a value.
    const auto each = [&](std::string_view name, std::string_view help, const auto& value_of) {
        x.family(name, "gauge", help);
        for (std::size_t i = 0; i < v.nodes.size(); ++i) {
            if (const std::optional<double> value = value_of(v.nodes[i])) x.sample(name, tags[i], *value);
        }
    };
    using maybe = std::optional<double>;
    each("tsn_node_last_upload_timestamp_seconds", "Sample time of the node's latest stored upload.",
         [](const node_view& n) { return n.last_upload > 0 ? maybe(n.last_upload) : std::nullopt; });
    each("tsn_node_next_wakeup_timestamp_seconds", "The wake-up the station gave the node last.",
         [](const node_view& n) { return n.next_wakeup > 0 ? maybe(n.next_wakeup) : std::nullopt; });
    // Two conditions: without an upload the battery field is still its default 0 and would show as
    // 0 V, and a negative value is an error code, not a voltage.
    each("tsn_node_battery_volts", "Battery voltage of the node's latest stored upload.",
         [](const node_view& n) { return n.last_upload > 0 && n.battery >= 0 ? maybe(n.battery) : std::nullopt; });
    // The values of each node's latest stored upload the history knows.
    each("tsn_node_temperature_celsius", "Temperature of the node's latest stored upload.",
         [](const node_view& n) { return n.latest ? maybe(n.latest->temperature) : std::nullopt; });
    each("tsn_node_rssi_dbm", "Signal strength (RSSI) of the node's latest stored upload.",
         [](const node_view& n) { return n.latest ? maybe(n.latest->rssi) : std::nullopt; });
    // The axis labels are the same for every node and scrape, so they are built once, on the first
    // call; C++ makes that initialization thread-safe.
    static const std::array<std::string, AXES> axes = [] {
        std::array<std::string, AXES> a;
        for (std::size_t k = 0; k < AXES; ++k) a[k] = label("axis", AXIS_NAMES[k]);
        return a;
    }();
    // The pointer to member picks which array of latest_values to write, so velocity and
    // acceleration share one loop. A node without latest values is left out; any other gives one
    // sample for each axis, its axis label following the tag.
    const auto per_axis = [&](std::string_view name, std::string_view help,
                              std::array<double, AXES> latest_values::*field) {
        x.family(name, "gauge", help);
        for (std::size_t i = 0; i < v.nodes.size(); ++i) {
            const node_view& n = v.nodes[i];
            if (!n.latest) continue;
            for (std::size_t a = 0; a < AXES; ++a) x.sample(name, tags[i], ((*n.latest).*field)[a], axes[a]);
        }
    };
    per_axis("tsn_node_velocity_rms_meters_per_second", "RMS vibration velocity of the node's latest stored upload, by axis.",
             &latest_values::velocity_rms);
    per_axis("tsn_node_acceleration_rms_meters_per_second_squared",
             "RMS high-pass vibration acceleration of the node's latest stored upload, by axis.",
             &latest_values::acceleration_rms);
}

// Both samples carry no labels. The queue length is a gauge since it can fall again; the dropped
// uploads are a counter.
void history_families(exposition& x, const stored_upload_counts& h) {
    x.family("tsn_history_dropped_total", "counter",
             "Stored uploads the history's queue could not take (made from their data files later).");
    x.sample("tsn_history_dropped_total", "", h.dropped);
    x.family("tsn_history_queue_length", "gauge", "Stored uploads waiting for the history's writer.");
    // The cast names the integer overload even where std::size_t is a different type from
    // std::uint64_t.
    x.sample("tsn_history_queue_length", "", static_cast<std::uint64_t>(h.queued));
}

// The station's buckets hold separate counts, but the format wants cumulative ones: counts of 3, 2
// and 1 are written as 3, 5 and 6. The last bucket has no bound in SESSION_BUCKETS, so
// duration_buckets must have one entry more than that list.
void duration_family(exposition& x, const metrics_counts& c) {
    constexpr std::string_view name = "tsn_session_duration_seconds";
    x.family(name, "histogram", "Upload sessions by their time from the node's first byte to the connection's end.");
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < SESSION_BUCKETS.size(); ++i) {
        total += c.duration_buckets[i];
        x.sample("tsn_session_duration_seconds_bucket", label("le", number(SESSION_BUCKETS[i])), total);
    }
    // Adds the sessions beyond the last bound. The same total serves as the "+Inf" bucket and as
    // the count, which the format requires to be equal.
    total += c.duration_buckets.back();
    x.sample("tsn_session_duration_seconds_bucket", label("le", "+Inf"), total);
    x.sample("tsn_session_duration_seconds_sum", "", c.duration_sum);
    x.sample("tsn_session_duration_seconds_count", "", total);
}

}  // namespace

// The tag labels are made once, since every node family repeats them; escaping them anew for each
// sample would be wasted work.
std::string metrics_text(const station_view& v) {
    // A node with all its values takes 14 lines: six single samples and four axes for each of two
    // families. 16 leaves some room, and 100 covers the families that do not grow with the nodes.
    exposition x(v.nodes.size() * 16 + 100);
    tag_labels tags;
    tags.reserve(v.nodes.size());
    for (const node_view& n : v.nodes) tags.push_back(label("tag", n.tag));
    x.family("tsn_build_info", "gauge", "The station program's version.");
    x.sample("tsn_build_info", label("version", v.version), 1.0);
    x.family("tsn_start_time_seconds", "gauge", "When the station started, seconds since the epoch.");
    x.sample("tsn_start_time_seconds", "", v.start_time);
    node_families(x, v, tags);
    const metrics_counts& c = v.counts;
    counter_family<upload_result>(x, "tsn_uploads_total", "result", "Uploads with an accepted record, by what became of them.", c.uploads);
    counter_family<time_result>(x, "tsn_time_requests_total", "result", "Time requests answered and refused, by reason.", c.time_requests);
    counter_family<session_outcome>(x, "tsn_sessions_total", "outcome", "Upload sessions by how they ended.", c.sessions);
    x.family("tsn_authentication_failures_total", "counter", "Upload sessions refused for a wrong proof or a reflected nonce.");
    x.sample("tsn_authentication_failures_total", "", c.authentication_failures);
    duration_family(x, c);
    x.family("tsn_file_fault", "gauge", "1 while writing files of this kind fails, else 0.");
    // Working kinds are written as 0 rather than left out, so a series stays present when its
    // fault ends.
    for (const file_fault_view& f : v.files) x.sample("tsn_file_fault", label("kind", f.kind), f.failing ? 1.0 : 0.0);
    // Without a history its families are missing altogether, which differs from an idle history
    // that reports 0.
    if (v.history) history_families(x, *v.history);
    return x.take();
}

}  // namespace tsn::web
