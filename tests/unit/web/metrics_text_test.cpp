// The metrics text and the JSON of the web service from a fixture view:
// escaping of label values, the families and their samples, the latest
// values of the history (null where it knows none), the day's counts, the
// overdue rule and the natural order of tags; the day copy of the counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "time_zone.h"
#include "web/station_view.h"

namespace tsn::web {
namespace {

using testing::zone_guard;

station_view fixture() {
    station_view v;
    v.version = "3.0.4";
    v.start_time = 1766200000;
    v.now = 1766203600.4;
    v.lowbatt = 2.55;
    // The latest values of sim-2's upload (velocity 2.5, 1.5, 0.5, 3.0 mm/s in its file).
    const latest_values sim2{1766203000, 24.5, -61, {0.0025, 0.0015, 0.0005, 0.003}, {0.31, 0.22, 0.13, 0.4}};
    v.nodes = {
        {"sim-2", "SIM0002", 1766203000.25, 1766203500, 3.125, sim2},        // 100 s late: marked
        {"a\"b\\c\nd", "Q1", 1766203000, 1766203590, 2.5, sim2},            // low battery, 10 s late
        {"never", "N1", 0, 0, 0, std::nullopt},                              // no upload yet
        {"hw", "H1", 1766203000, 1766207200, -12, std::nullopt},             // a hardware error code; history lost
    };
    v.uploads_today[static_cast<std::size_t>(upload_result::stored)] = 3;
    v.uploads_today[static_cast<std::size_t>(upload_result::dropped)] = 1;
    v.registry_findings = 2;
    v.history = stored_upload_counts{7, 12};
    v.counts.uploads[static_cast<std::size_t>(upload_result::stored)] = 5;
    v.counts.uploads[static_cast<std::size_t>(upload_result::dropped)] = 2;
    v.counts.time_requests[static_cast<std::size_t>(time_result::answered)] = 9;
    v.counts.sessions[static_cast<std::size_t>(session_outcome::complete)] = 6;
    v.counts.sessions[static_cast<std::size_t>(session_outcome::authentication_failed)] = 1;
    v.counts.authentication_failures = 1;
    v.counts.duration_buckets[0] = 1;   // <= 0.005
    v.counts.duration_buckets[7] = 5;   // <= 1
    v.counts.duration_buckets.back() = 1;  // > 30
    v.counts.duration_sum = 40.5;
    v.files = {{"Event log", false}, {"Data file", true}};
    return v;
}

bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(metrics_text, label_values_escape_backslash_quote_and_line_feed) {
    EXPECT_EQ(escaped_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    EXPECT_EQ(escaped_label("plain-1"), "plain-1");
    const std::string text = metrics_text(fixture());
    EXPECT_TRUE(has_line(text, "tsn_node_info{tag=\"a\\\"b\\\\c\\nd\",id=\"Q1\"} 1")) << text;
    EXPECT_TRUE(has_line(text, "tsn_node_velocity_rms_meters_per_second{tag=\"a\\\"b\\\\c\\nd\",axis=\"3d\"} 0.003")) << text;
}

TEST(metrics_text, the_fixture_state_gives_each_family_with_help_type_and_its_samples) {
    const std::string text = metrics_text(fixture());
    for (const char* line : {
             "# HELP tsn_build_info The station program's version.",
             "# TYPE tsn_build_info gauge",
             "tsn_build_info{version=\"3.0.4\"} 1",
             "tsn_start_time_seconds 1766200000",
             "tsn_node_last_upload_timestamp_seconds{tag=\"sim-2\"} 1766203000.25",
             "tsn_node_next_wakeup_timestamp_seconds{tag=\"sim-2\"} 1766203500",
             "tsn_node_battery_volts{tag=\"sim-2\"} 3.125",
             "tsn_node_info{tag=\"never\",id=\"N1\"} 1",
             "# TYPE tsn_uploads_total counter",
             "tsn_uploads_total{result=\"stored\"} 5",
             "tsn_uploads_total{result=\"dropped\"} 2",
             "tsn_uploads_total{result=\"write_failed\"} 0",
             "tsn_time_requests_total{result=\"answered\"} 9",
             "tsn_time_requests_total{result=\"reflected_nonce\"} 0",
             "tsn_sessions_total{outcome=\"authentication_failed\"} 1",
             "tsn_authentication_failures_total 1",
             "# TYPE tsn_session_duration_seconds histogram",
             "tsn_session_duration_seconds_bucket{le=\"0.005\"} 1",
             "tsn_session_duration_seconds_bucket{le=\"0.5\"} 1",
             "tsn_session_duration_seconds_bucket{le=\"1\"} 6",
             "tsn_session_duration_seconds_bucket{le=\"30\"} 6",
             "tsn_session_duration_seconds_bucket{le=\"+Inf\"} 7",
             "tsn_session_duration_seconds_sum 40.5",
             "tsn_session_duration_seconds_count 7",
             "tsn_file_fault{kind=\"Event log\"} 0",
             "tsn_file_fault{kind=\"Data file\"} 1",
             "# TYPE tsn_node_temperature_celsius gauge",
             "tsn_node_temperature_celsius{tag=\"sim-2\"} 24.5",
             "tsn_node_rssi_dbm{tag=\"sim-2\"} -61",
             "# TYPE tsn_node_velocity_rms_meters_per_second gauge",
             "tsn_node_velocity_rms_meters_per_second{tag=\"sim-2\",axis=\"x\"} 0.0025",
             "tsn_node_velocity_rms_meters_per_second{tag=\"sim-2\",axis=\"y\"} 0.0015",
             "tsn_node_velocity_rms_meters_per_second{tag=\"sim-2\",axis=\"z\"} 0.0005",
             "tsn_node_velocity_rms_meters_per_second{tag=\"sim-2\",axis=\"3d\"} 0.003",
             "tsn_node_acceleration_rms_meters_per_second_squared{tag=\"sim-2\",axis=\"x\"} 0.31",
             "tsn_node_acceleration_rms_meters_per_second_squared{tag=\"sim-2\",axis=\"3d\"} 0.4",
             "# TYPE tsn_history_dropped_total counter",
             "tsn_history_dropped_total 7",
             "# TYPE tsn_history_queue_length gauge",
             "tsn_history_queue_length 12",
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
    // A node without an upload has no times nor battery; a hardware error code is no voltage.
    EXPECT_EQ(text.find("{tag=\"never\"}"), std::string::npos) << text;
    EXPECT_EQ(text.find("tsn_node_battery_volts{tag=\"hw\"}"), std::string::npos) << text;
    // A node whose upload the history does not know has none of its values.
    EXPECT_EQ(text.find("{tag=\"hw\",axis="), std::string::npos) << text;
    EXPECT_EQ(text.find("tsn_node_temperature_celsius{tag=\"hw\"}"), std::string::npos) << text;
    // Every family once, and no sample carries a timestamp (a third field).
    std::size_t helps = 0;
    for (std::size_t at = text.find("# HELP "); at != std::string::npos; at = text.find("# HELP ", at + 1)) ++helps;
    EXPECT_EQ(helps, 18U);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("#")) continue;
        const std::size_t brace = line.rfind('}');
        const std::string tail = line.substr(brace == std::string::npos ? 0 : brace + 1);
        EXPECT_EQ(std::count(tail.begin(), tail.end(), ' '), 1) << line;
    }
}

TEST(metrics_text, without_a_history_there_are_no_history_families) {
    station_view v = fixture();
    v.history.reset();
    for (node_view& n : v.nodes) n.latest.reset();
    const std::string text = metrics_text(v);
    EXPECT_EQ(text.find("tsn_history_"), std::string::npos) << text;
    EXPECT_EQ(text.find("tsn_node_temperature_celsius{"), std::string::npos) << text;
    EXPECT_TRUE(has_line(text, "# TYPE tsn_node_temperature_celsius gauge")) << "the family is there, empty";
}

TEST(station_json, nodes_carry_the_status_values_the_low_battery_mark_and_the_overdue_rule) {
    const auto j = nlohmann::json::parse(nodes_json(fixture()));
    const auto& n = j["nodes"];
    ASSERT_EQ(n.size(), 4U);
    EXPECT_EQ(n[0]["tag"], "sim-2");
    EXPECT_EQ(n[0]["battery_volts"], 3.125);
    EXPECT_EQ(n[0]["last_upload"], 1766203000.25);
    EXPECT_EQ(n[0]["overdue_seconds"], 100.0) << "the time rounded to the second, as the status report takes it";
    EXPECT_TRUE(n[0]["overdue"].get<bool>());
    EXPECT_FALSE(n[0]["low_battery"].get<bool>());
    EXPECT_EQ(n[1]["overdue_seconds"], 10.0);
    EXPECT_FALSE(n[1]["overdue"].get<bool>()) << "60 s or less is not yet marked";
    EXPECT_TRUE(n[1]["low_battery"].get<bool>());
    EXPECT_TRUE(n[2]["last_upload"].is_null());
    EXPECT_TRUE(n[2]["overdue_seconds"].is_null());
    EXPECT_TRUE(n[2]["battery_volts"].is_null());
    EXPECT_FALSE(n[2]["low_battery"].get<bool>());
    EXPECT_TRUE(n[3]["hardware_error"].get<bool>());
    EXPECT_FALSE(n[3]["low_battery"].get<bool>());
    EXPECT_LT(n[3]["overdue_seconds"].get<double>(), 0.0) << "negative while the wake-up lies ahead";

    // The latest values in base units, each axis by its key; null where the history knows no upload.
    EXPECT_EQ(n[0]["temperature_celsius"], 24.5);
    EXPECT_EQ(n[0]["rssi_dbm"], -61.0);
    EXPECT_EQ(n[0]["velocity_rms_m_s"], (nlohmann::json{{"x", 0.0025}, {"y", 0.0015}, {"z", 0.0005}, {"3d", 0.003}}));
    EXPECT_EQ(n[0]["acceleration_rms_m_s2"], (nlohmann::json{{"x", 0.31}, {"y", 0.22}, {"z", 0.13}, {"3d", 0.4}}));
    for (const char* key : {"temperature_celsius", "rssi_dbm", "velocity_rms_m_s", "acceleration_rms_m_s2"}) {
        ASSERT_TRUE(n[3].contains(key)) << key;
        EXPECT_TRUE(n[3][key].is_null()) << key;
        EXPECT_TRUE(n[2][key].is_null()) << key;
    }

    const auto s = nlohmann::json::parse(station_json(fixture()));
    EXPECT_EQ(s["today"], (nlohmann::json{{"stored", 3},
                                          {"not_stored", {{"stored_apart", 0}, {"kept", 0}, {"incomplete", 0},
                                                          {"hardware_error", 0}, {"dropped", 1}, {"write_failed", 0}}}}));
    EXPECT_EQ(s["time_answers"], 9);
    EXPECT_EQ(s["registry_findings"], 2);
    EXPECT_EQ(s["uploads"]["stored"], 5);
    EXPECT_EQ(s["sessions"]["authentication_failed"], 1);
    EXPECT_EQ(s["file_faults"], nlohmann::json::array({"Data file"}));
    EXPECT_EQ(s["uptime_seconds"], 3600.0);
    EXPECT_EQ(s["nodes"], 4);
}

TEST(station_view, tags_sort_in_natural_order) {
    std::vector<std::string> tags = {"sim-10", "sim-2", "sim-1", "a", "sim-02", "sim-", "b1", "sim-2x", "sim-100"};
    std::sort(tags.begin(), tags.end(), [](const std::string& a, const std::string& b) { return natural_less(a, b); });
    // Equal numbers: the shorter run of digits first, before what follows is looked at.
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "b1", "sim-", "sim-1", "sim-2", "sim-2x", "sim-02", "sim-10",
                                              "sim-100"}));
    EXPECT_FALSE(natural_less("sim-2", "sim-2"));
}

// The day copy of the upload counters begins again at the local midnight,
// whether a count or a read comes first after it; a day of a clock change
// has its own length.
TEST(station_metrics, the_day_copy_begins_again_at_local_midnight) {
    struct day_case {
        const char* zone;
        double midnight;  // a local midnight, seconds since the epoch
        double day_sec;   // the length of the local day that begins there
    };
    const day_case cases[] = {
        {"Asia/Tokyo", 1710342000, 86400},     // 2024-03-14 00:00 +09:00
        {"Europe/Berlin", 1729980000, 90000},  // 2024-10-27 00:00 +02:00, clocks back an hour
        {"Europe/Berlin", 1711839600, 82800},  // 2024-03-31 00:00 +01:00, clocks on an hour
    };
    constexpr auto stored = static_cast<std::size_t>(upload_result::stored);
    constexpr auto dropped = static_cast<std::size_t>(upload_result::dropped);
    for (const day_case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.midnight));
        zone_guard zone(c.zone);
        if (!zone.set()) continue;  // a zone with daylight saving on a runtime that cannot set one
        station_metrics m;
        m.count(upload_result::stored, c.midnight - 60);
        m.count(upload_result::dropped, c.midnight - 1);
        EXPECT_EQ(m.today(c.midnight - 0.5)[stored], 1U);
        m.count(upload_result::stored, c.midnight);  // the first count of the day
        EXPECT_EQ(m.today(c.midnight + 1)[stored], 1U);
        EXPECT_EQ(m.today(c.midnight + 1)[dropped], 0U);
        m.count(upload_result::stored, c.midnight + c.day_sec - 1);  // the last second of that day
        EXPECT_EQ(m.today(c.midnight + c.day_sec - 0.5)[stored], 2U);
        // Nothing counted the next day: the first read begins it.
        EXPECT_EQ(m.today(c.midnight + c.day_sec)[stored], 0U);
        EXPECT_EQ(m.read().uploads[stored], 3U) << "the totals go on";
        // A clock set back before the day counted: that day is begun again.
        m.count(upload_result::dropped, c.midnight + c.day_sec + 10);
        EXPECT_EQ(m.today(c.midnight - 3600)[dropped], 0U);
    }
}

TEST(station_metrics, a_session_lands_in_the_first_bucket_that_holds_its_duration) {
    station_metrics m;
    m.session_ended(session_outcome::complete, 0.005);  // on a bound: in that bucket
    m.session_ended(session_outcome::complete, 0.0051);
    m.session_ended(session_outcome::timed_out, 31);
    m.session_ended(session_outcome::authentication_failed, -1);  // a clock step back: an instant
    m.count(upload_result::stored, 1766203600);
    m.count(time_result::no_key);
    const metrics_counts c = m.read();
    EXPECT_EQ(c.duration_buckets[0], 2U);
    EXPECT_EQ(c.duration_buckets[1], 1U);
    EXPECT_EQ(c.duration_buckets.back(), 1U);
    EXPECT_EQ(c.sessions[static_cast<std::size_t>(session_outcome::complete)], 2U);
    EXPECT_EQ(c.authentication_failures, 1U);
    EXPECT_EQ(c.uploads[static_cast<std::size_t>(upload_result::stored)], 1U);
    EXPECT_EQ(c.time_requests[static_cast<std::size_t>(time_result::no_key)], 1U);
    EXPECT_NEAR(c.duration_sum, 31.0101, 1e-6);
}

}  // namespace
}  // namespace tsn::web
