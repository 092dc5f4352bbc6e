// The metrics text and the JSON of the web service from a fixture view:
// escaping of label values, the families and their samples, the overdue
// rule and the natural order of tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web/station_view.h"

namespace tsn::web {
namespace {

station_view fixture() {
    station_view v;
    v.version = "3.0.4";
    v.start_time = 1766200000;
    v.now = 1766203600.4;
    v.lowbatt = 2.55;
    v.nodes = {
        {"sim-2", "SIM0002", 1766203000.25, 1766203500, 3.125},  // 100 s late: marked
        {"a\"b\\c\nd", "Q1", 1766203000, 1766203590, 2.5},       // low battery, 10 s late
        {"never", "N1", 0, 0, 0},                                // no upload yet
        {"hw", "H1", 1766203000, 1766207200, -12},               // a hardware error code
    };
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
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
    // A node without an upload has no times nor battery; a hardware error code is no voltage.
    EXPECT_EQ(text.find("{tag=\"never\"}"), std::string::npos) << text;
    EXPECT_EQ(text.find("tsn_node_battery_volts{tag=\"hw\"}"), std::string::npos) << text;
    // Every family once, and no sample carries a timestamp (a third field).
    std::size_t helps = 0;
    for (std::size_t at = text.find("# HELP "); at != std::string::npos; at = text.find("# HELP ", at + 1)) ++helps;
    EXPECT_EQ(helps, 12U);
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

    const auto s = nlohmann::json::parse(station_json(fixture()));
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

TEST(station_metrics, a_session_lands_in_the_first_bucket_that_holds_its_duration) {
    station_metrics m;
    m.session_ended(session_outcome::complete, 0.005);  // on a bound: in that bucket
    m.session_ended(session_outcome::complete, 0.0051);
    m.session_ended(session_outcome::timed_out, 31);
    m.session_ended(session_outcome::authentication_failed, -1);  // a clock step back: an instant
    m.count(upload_result::stored);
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
