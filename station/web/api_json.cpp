// The JSON answers of the web service's API.
#include <cmath>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "web/station_view.h"

namespace tsn::web {

namespace {

// E cannot be deduced and is named by the caller; its values must run from 0 to N-1 in the order
// of counts. Two values with the same label would share one key, the later count replacing the
// earlier.
template <class E, std::size_t N>
nlohmann::json by_label(const std::array<std::uint64_t, N>& counts) {
    nlohmann::json o = nlohmann::json::object();
    for (std::size_t i = 0; i < N; ++i) o[std::string(label_of(static_cast<E>(i)))] = counts[i];
    return o;
}

// The uploads since the local midnight: those stored, and the others by what became of them.
nlohmann::json today_json(const upload_counts& today) {
    // Labels every result first and then takes out the stored one, so a result added to the enum
    // appears under not_stored without a change here.
    nlohmann::json not_stored = by_label<upload_result>(today);
    not_stored.erase(std::string(label_of(upload_result::stored)));
    return {{"stored", today[static_cast<std::size_t>(upload_result::stored)]}, {"not_stored", not_stored}};
}

// A JSON object written in order into a text, for the node list (1000
// nodes' objects built as JSON values first cost twice the time). Keys are
// this file's own words; text values are escaped as JSON, bytes that are
// not UTF-8 replaced; a number that is not finite is null.
class object_out {
public:
    // The braces follow the scope: the destructor writes the closing one, so a nested object must
    // end before the outer one writes its next key.
    explicit object_out(std::string& to) : to_(to) { to_ += '{'; }
    object_out(const object_out&) = delete;
    object_out& operator=(const object_out&) = delete;
    ~object_out() { to_ += '}'; }

    void text(std::string_view k, const std::string& v) {
        key(k);
        // The default error handler throws on bytes that are not UTF-8; with replace, one bad tag
        // cannot fail the whole list.
        to_ += nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    void number(std::string_view k, double v) {
        key(k);
        if (std::isfinite(v)) {
            fmt::format_to(std::back_inserter(to_), "{}", v);
        } else {
            // JSON has no NaN or infinity; the nan or inf that fmt writes would make the whole
            // document unreadable to a parser.
            to_ += "null";
        }
    }
    // The caller computes v even when known is false, so that expression must be valid without the
    // value too.
    void number_or_null(std::string_view k, bool known, double v) {
        if (known) return number(k, v);
        key(k);
        to_ += "null";
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        to_ += v ? "true" : "false";
    }
    // {"x":..,"y":..,"z":..,"3d":..} of the latest values, null without them.
    void per_axis(std::string_view k, const std::optional<latest_values>& latest,
                  std::array<double, AXES> latest_values::*field) {
        if (!latest) return number_or_null(k, false, 0);
        key(k);
        // Writes into the same text but with a first_ of its own, so "x" gets no comma; the
        // closing brace comes when o goes out of scope.
        object_out o(to_);
        for (std::size_t a = 0; a < AXES; ++a) o.number(AXIS_NAMES[a], ((*latest).*field)[a]);
    }
    // The key of a value the caller writes itself.
    void key(std::string_view k) {
        // The comma goes before every key but the first, so none trails. The key is written
        // unescaped, and exactly one value must follow it.
        if (!first_) to_ += ',';
        first_ = false;
        to_ += '"';
        to_ += k;
        to_ += "\":";
    }

private:
    std::string& to_;
    bool first_ = true;
};

void node_object(std::string& out, const station_view& v, const node_view& n) {
    const bool uploaded = n.last_upload > 0;
    object_out o(out);
    o.text("tag", n.tag);
    o.text("id", n.id);
    o.number_or_null("last_upload", n.last_upload > 0, n.last_upload);
    o.number_or_null("next_wakeup", n.next_wakeup > 0, n.next_wakeup);
    o.number_or_null("battery_volts", uploaded, n.battery);
    // A negative battery value counts as a hardware error and is kept out of low_battery: with
    // lowbatt at 3.0, -1 sets only hardware_error and 2.9 only low_battery. Without an upload both
    // are false.
    o.boolean("hardware_error", uploaded && n.battery < 0);
    o.boolean("low_battery", uploaded && n.battery >= 0 && n.battery < v.lowbatt);
    o.number_or_null("overdue_seconds", n.next_wakeup > 0, overdue_seconds(v, n));
    o.boolean("overdue", overdue_marked(v, n));
    o.number_or_null("temperature_celsius", n.latest.has_value(), n.latest ? n.latest->temperature : 0);
    o.number_or_null("rssi_dbm", n.latest.has_value(), n.latest ? n.latest->rssi : 0);
    o.per_axis("velocity_rms_m_s", n.latest, &latest_values::velocity_rms);
    o.per_axis("acceleration_rms_m_s2", n.latest, &latest_values::acceleration_rms);
}

}  // namespace

std::string station_json(const station_view& v) {
    nlohmann::json failing = nlohmann::json::array();
    for (const file_fault_view& f : v.files) {
        if (f.failing) failing.push_back(f.kind);
    }
    const metrics_counts& c = v.counts;
    // The uptime is held at 0 should the clock be set back: now 100 and start_time 103 give -3,
    // sent as 0.
    const nlohmann::json j = {
        {"version", v.version},
        {"start_time", v.start_time},
        {"now", v.now},
        {"uptime_seconds", std::max(0.0, std::round(v.now - v.start_time))},
        {"nodes", v.nodes.size()},
        {"low_battery_volts", v.lowbatt},
        {"uploads", by_label<upload_result>(c.uploads)},
        {"time_requests", by_label<time_result>(c.time_requests)},
        {"sessions", by_label<session_outcome>(c.sessions)},
        {"time_answers", c.time_requests[static_cast<std::size_t>(time_result::answered)]},
        {"today", today_json(v.uploads_today)},
        {"authentication_failures", c.authentication_failures},
        {"registry_findings", v.registry_findings},
        {"file_faults", failing},
    };
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string nodes_json(const station_view& v) {
    std::string out;
    // An estimate to spare regrowth, not a limit: 1000 nodes reserve 480064 bytes, and a longer
    // text still fits by reallocating.
    out.reserve(v.nodes.size() * 480 + 64);
    {
        // The inner block ends top before the return, so the last brace is in out by the time it
        // is handed back.
        object_out top(out);
        top.number("now", v.now);
        top.key("nodes");
        out += '[';
        for (std::size_t i = 0; i < v.nodes.size(); ++i) {
            if (i > 0) out += ',';
            node_object(out, v, v.nodes[i]);
        }
        out += ']';
    }
    return out;
}

}  // namespace tsn::web
