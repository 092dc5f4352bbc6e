// The JSON answers of the web service's API.
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "web/station_view.h"

namespace tsn::web {

namespace {

// A time as seconds since the epoch, null while unknown (0).
nlohmann::json time_or_null(double t) { return t > 0 ? nlohmann::json(t) : nlohmann::json(nullptr); }

template <class E, std::size_t N>
nlohmann::json by_label(const std::array<std::uint64_t, N>& counts) {
    nlohmann::json o = nlohmann::json::object();
    for (std::size_t i = 0; i < N; ++i) o[std::string(label_of(static_cast<E>(i)))] = counts[i];
    return o;
}

// The uploads since the local midnight: those stored, and the others by what became of them.
nlohmann::json today_json(const upload_counts& today) {
    nlohmann::json not_stored = by_label<upload_result>(today);
    not_stored.erase(std::string(label_of(upload_result::stored)));
    return {{"stored", today[static_cast<std::size_t>(upload_result::stored)]}, {"not_stored", not_stored}};
}

// {"x":..,"y":..,"z":..,"3d":..} of the latest values, null without them.
nlohmann::json per_axis(const std::optional<latest_values>& latest, std::array<double, AXES> latest_values::*field) {
    if (!latest) return nullptr;
    nlohmann::json o = nlohmann::json::object();
    for (std::size_t a = 0; a < AXES; ++a) o[std::string(AXIS_NAMES[a])] = ((*latest).*field)[a];
    return o;
}

nlohmann::json value_or_null(const std::optional<latest_values>& latest, double latest_values::*field) {
    return latest ? nlohmann::json((*latest).*field) : nlohmann::json(nullptr);
}

}  // namespace

std::string station_json(const station_view& v) {
    nlohmann::json failing = nlohmann::json::array();
    for (const file_fault_view& f : v.files) {
        if (f.failing) failing.push_back(f.kind);
    }
    const metrics_counts& c = v.counts;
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
    nlohmann::json list = nlohmann::json::array();
    for (const node_view& n : v.nodes) {
        const bool uploaded = n.last_upload > 0;
        nlohmann::json o = {
            {"tag", n.tag},
            {"id", n.id},
            {"last_upload", time_or_null(n.last_upload)},
            {"next_wakeup", time_or_null(n.next_wakeup)},
            {"battery_volts", uploaded ? nlohmann::json(n.battery) : nlohmann::json(nullptr)},
            {"hardware_error", uploaded && n.battery < 0},
            {"low_battery", uploaded && n.battery >= 0 && n.battery < v.lowbatt},
            {"overdue_seconds", n.next_wakeup > 0 ? nlohmann::json(overdue_seconds(v, n)) : nlohmann::json(nullptr)},
            {"overdue", overdue_marked(v, n)},
            {"temperature_celsius", value_or_null(n.latest, &latest_values::temperature)},
            {"rssi_dbm", value_or_null(n.latest, &latest_values::rssi)},
            {"velocity_rms_m_s", per_axis(n.latest, &latest_values::velocity_rms)},
            {"acceleration_rms_m_s2", per_axis(n.latest, &latest_values::acceleration_rms)},
        };
        list.push_back(std::move(o));
    }
    return nlohmann::json{{"now", v.now}, {"nodes", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tsn::web
