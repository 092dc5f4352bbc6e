// The web service's answers from the upload history: a node's rows as JSON
// and CSV, the sparklines' buckets and the download of data files, on a
// history written into a temporary station root; the refusals (400, 404,
// 503) on tables of requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "common/file_env.h"
#include "common/text_file.h"
#include "history/history_db.h"
#include "history/spark_buckets.h"
#include "platform/files.h"
#include "web/history_routes.h"

namespace tsn::web {
namespace {

namespace fs = std::filesystem;

// Each fixture test gets its own folder and, where the build has a history, a database seeded with
// three uploads of sim-1 and one of sim-2 within twenty minutes of T0; sim-3 is registered but has
// none. The tests call the answer functions directly with a tag or request target and, for
// sparklines, a clock value passed in, so no server runs and nothing waits. Tests that need rows
// are skipped without a history, while the 503 test runs in both kinds of build. The bucket
// arithmetic is checked on hand-made cells, and a sink in memory stands in for the database.
constexpr long long T0 = 1710378000;  // 2024-03-14 01:00:00 UTC

// Any tag but sim-1 gets SIM0002, so the sim-3 row of the cache test carries an id that is not its
// registered one; it still lands in the series of sim-3, because series go by tag.
upload_row row(const std::string& tag, long long t, double volts, const std::string& file) {
    upload_row r;
    r.tag = tag;
    r.node_id = tag == "sim-1" ? "SIM0001" : "SIM0002";
    r.sample_time = t;
    r.battery_volts = volts;
    r.temperature = 20.5;
    r.rssi = -61;
    r.summary.back() = 1.25;  // VelRms3D, mm/s
    r.file_name = file;
    r.file_type = "csv";
    return r;
}

// SetUp fills src_ before it asks whether a history is built, so the answer functions can be
// called in either build.
class history_routes : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time in separate folders;
        // remove_all then clears what an earlier run with the same name may have left.
        dir_ = fs::temp_directory_path() / ("tsn_web_history_" + std::to_string(platform::process_id()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "private");
        fs::create_directories(dir_ / "data" / "sim-1");
        src_.db = history_path(dir_);
        src_.data_root = dir_ / "data";
        src_.ids = {{"sim-1", "SIM0001"}, {"sim-2", "SIM0002"}, {"sim-3", "SIM0003"}};
        if (!history_built()) return;
        // The writing handle is local and closes when SetUp returns, so a test starts with no
        // handle open and may remove the file or open it anew.
        history_db db(src_.db, history_db::mode::write);
        const std::vector<upload_row> rows = {
            row("sim-1", T0, 3.0, "20240314100000.csv"), row("sim-1", T0 + 600, 2.9, "20240314101000.csv"),
            row("sim-1", T0 + 1200, 2.8, "20240314102000.tsn"), row("sim-2", T0 + 300, 3.3, "20240314100500.csv")};
        db.append(rows);
    }
    // googletest calls this after a skipped test or a failed ASSERT too, so the folder does not
    // stay behind.
    void TearDown() override { fs::remove_all(dir_); }

    // The tag goes in twice, as the argument and inside the path, and both must agree. The query
    // is empty or begins with its own question mark.
    answer history(const std::string& tag, const std::string& query) {
        return history_answer(src_, tag, "/api/v1/nodes/" + tag + "/history" + query);
    }

    fs::path dir_;
    history_source src_;
    file_env files_;
};

TEST_F(history_routes, a_span_of_rows_comes_as_json_oldest_first_with_the_fields_asked) {
    if (!history_built()) GTEST_SKIP() << "this build has no history";
    // Starting one second after T0 drops the first row, while the end equals the third row's time
    // exactly and must keep it: of T0, T0 + 600 and T0 + 1200, the last two remain.
    const answer a = history("sim-1", "?from=" + std::to_string(T0 + 1) + "&to=" + std::to_string(T0 + 1200) +
                                          "&fields=sample_time,battery_volts,file_name,VelRms3D");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "application/json");
    const auto j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j["tag"], "sim-1");
    EXPECT_EQ(j["fields"], nlohmann::json({"sample_time", "battery_volts", "file_name", "VelRms3D"}));
    EXPECT_EQ(j["rows"], nlohmann::json::parse(R"([[1710378600,2.9,"20240314101000.csv",1.25],
                                                    [1710379200,2.8,"20240314102000.tsn",1.25]])"))
        << "from and to are both included; another node's rows are not";

    const auto all = nlohmann::json::parse(history("sim-1", "").body);
    EXPECT_EQ(all["fields"].size(), history_fields().size()) << "no fields asked: every column";
    EXPECT_EQ(all["rows"].size(), 3U) << "no span asked: every row";
    // Index 3 counts in the order of history_fields(), so a column put in before it would move
    // this check to another column.
    EXPECT_TRUE(all["rows"][0][3].is_null()) << "slot time of a row without session facts";

    const auto newest = nlohmann::json::parse(history("sim-1", "?last=2&fields=sample_time").body);
    EXPECT_EQ(newest["rows"], nlohmann::json::parse("[[1710378600],[1710379200]]")) << "the newest two, oldest first";
    EXPECT_EQ(nlohmann::json::parse(history("sim-3", "").body)["rows"], nlohmann::json::array()) << "registered, no uploads";
}

TEST_F(history_routes, csv_has_a_header_line_then_one_line_per_upload) {
    if (!history_built()) GTEST_SKIP() << "this build has no history";
    {
        // This row exercises both special cells: a missing voltage becomes an empty cell, and a
        // text with a comma and quotes is put in quotes with its inner quotes doubled, so -2,"x"
        // is sent as "-2,""x""". The handle that appends it is a temporary, gone before the
        // history is read.
        upload_row odd = row("sim-2", T0 + 900, 3.2, "20240314101500.csv");
        odd.battery_volts.reset();
        odd.hw_error = "-2,\"x\"";
        history_db(src_.db, history_db::mode::write).append(std::vector<upload_row>{odd});
    }
    const answer a = history("sim-2", "?format=csv&fields=sample_time,battery_volts,hw_error,rssi");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.content_type, "text/csv; charset=utf-8");
    EXPECT_EQ(a.body,
              "sample_time,battery_volts,hw_error,rssi\r\n"
              "1710378300,3.3,,-61\r\n"
              "1710378900,,\"-2,\"\"x\"\"\",-61\r\n");
}

TEST_F(history_routes, a_bad_request_is_refused_before_the_history_is_read) {
    if (!history_built()) GTEST_SKIP() << "this build has no history: every request gets 503";
    struct refusal {
        const char* tag;
        const char* query;
        int status;
    };
    // A faulty query on a registered tag gives 400, and an unregistered tag gives 404. The
    // trailing comma counts as an empty field name, 1e400 is beyond the range of a double, and a
    // node id is not accepted in place of a tag.
    const std::vector<refusal> cases = {
        {"sim-1", "?fields=sample_time,no_such_field", 400},
        {"sim-1", "?fields=sample_time,", 400},
        {"sim-1", "?fields=tag;DROP", 400},
        {"sim-1", "?from=yesterday", 400},
        {"sim-1", "?to=1e400", 400},
        {"sim-1", "?from=12x", 400},
        {"sim-1", "?last=0", 400},
        {"sim-1", "?last=1.5", 400},
        {"sim-1", "?last=1001", 400},
        {"sim-1", "?format=xml", 400},
        {"sim-9", "", 404},
        {"SIM0001", "", 404},
    };
    for (const refusal& c : cases) {
        const answer a = history(c.tag, c.query);
        EXPECT_EQ(a.status, c.status) << c.tag << c.query << ": " << a.body;
        EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
    }
}

TEST_F(history_routes, without_a_readable_history_the_answer_is_503) {
    if (history_built()) {
        // Reading must not create the file again: the second request, and the ones after the
        // branch, still have to find no history.
        fs::remove(src_.db);
        EXPECT_EQ(history("sim-1", "").status, 503);
        EXPECT_EQ(history("sim-1", "").body, "the history cannot be read now\n");
    } else {
        EXPECT_EQ(history("sim-1", "").body, "the history is not built for this platform\n");
        EXPECT_EQ(sparklines_answer(src_, "/api/v1/sparklines?field=battery_volts", T0).status, 503);
        // Both the tag and the field are bad here, yet 503 wins over 404 and 400 when there is no
        // history at all.
        EXPECT_EQ(history("sim-9", "?fields=nothing").status, 503) << "no field is known where there is no history";
    }
    EXPECT_EQ(history("sim-1", "").status, 503);
    // A data file needs the history to vouch for it, so an unreadable history gives 503 here and
    // not the 404 of an unknown file.
    EXPECT_EQ(data_file_answer(files_, src_, "sim-1", "20240314100000.csv").status, 503);
}

// Cells lie flat, row after row, two to a row: {10, 1.0} and {20, 2.0} become 10, 1.0, 20, 2.0.
// The number of fields must match the cells pushed per row, or the rows shift.
history_rows time_values(const std::vector<std::pair<long long, history_cell>>& rows) {
    history_rows out;
    out.fields = {"sample_time", "v"};
    for (const auto& [t, v] : rows) {
        out.cells.emplace_back(t);
        out.cells.push_back(v);
    }
    return out;
}

TEST(sparkline_buckets, each_bucket_gets_the_mean_of_its_values) {
    // With a width of 43200, the first two values share the bucket at 172800 and average 2.0; the
    // third lies exactly on 216000 and opens the next one. The NULL there leaves the mean at 10.0,
    // where counting it as zero would give 5.0. The buckets at 259200 and 302400 are empty and do
    // not appear, and the integer 7 comes out as a double.
    const history_rows rows = time_values({{86400 * 2 + 10, 1.0},
                                           {86400 * 2 + 43199, 3.0},
                                           {86400 * 2 + 43200, 10.0},
                                           {86400 * 2 + 43300, history_cell{}},
                                           {86400 * 4, 7LL}});
    const std::vector<std::pair<long long, double>> want = {{86400 * 2, 2.0}, {86400 * 2 + 43200, 10.0}, {86400 * 4, 7.0}};
    EXPECT_EQ(bucket_means(rows, 43200), want) << "a NULL value counts for nothing; an empty bucket is left out";
    EXPECT_TRUE(bucket_means(time_values({}), 43200).empty());
    // Integer division in C++ rounds toward zero and would put -5 into bucket 0; rounding down
    // gives -43200, which is wanted.
    const std::vector<std::pair<long long, double>> before_1970 = {{-43200, 4.0}};
    EXPECT_EQ(bucket_means(time_values({{-5, 4.0}}), 43200), before_1970) << "buckets start at multiples of the width";
}

TEST_F(history_routes, sparklines_give_every_registered_tag_its_series) {
    if (!history_built()) GTEST_SKIP() << "this build has no history";
    const answer a = sparklines_answer(src_, "/api/v1/sparklines?field=battery_volts&days=30", T0 + 3600);
    ASSERT_EQ(a.status, 200) << a.body;
    const auto j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j["bucket_seconds"], 43200);
    // T0 lies 3600 s into its half day, so the bucket starts at 1710374400 and takes in all the
    // seeded rows: sim-1 has one point, the mean of 3.0, 2.9 and 2.8.
    const long long bucket = T0 - T0 % 43200;
    EXPECT_EQ(j["series"]["sim-1"].size(), 1U);
    EXPECT_EQ(j["series"]["sim-1"][0][0], bucket);
    // A mean of several doubles may be off in its last digits, hence the tolerance; the lone value
    // of sim-2 is compared exactly below.
    EXPECT_NEAR(j["series"]["sim-1"][0][1].get<double>(), 2.9, 1e-12);
    EXPECT_EQ(j["series"]["sim-2"], nlohmann::json::parse("[[" + std::to_string(bucket) + ",3.3]]"));
    EXPECT_EQ(j["series"]["sim-3"], nlohmann::json::array());

    // One day back from this clock is T0 + 700, which keeps only the sim-1 row at T0 + 1200. The
    // sim-2 row at T0 + 300 is left out although its bucket is the same, so the span is cut at the
    // second and not at a bucket's start.
    const auto later = nlohmann::json::parse(
        sparklines_answer(src_, "/api/v1/sparklines?field=VelRms3D&days=1", T0 + 86400 + 700).body);
    EXPECT_EQ(later["series"]["sim-1"].size(), 1U) << "only the rows of the last day: " << later;
    EXPECT_EQ(later["series"]["sim-2"], nlohmann::json::array());

    // file_name is a known column but holds text, so it is refused like an unknown one; a missing
    // field and a day count of 0, 400 or x are refused too.
    for (const char* q : {"?field=file_name", "?field=nothing", "?days=30", "?field=rssi&days=0", "?field=rssi&days=400",
                          "?field=rssi&days=x"}) {
        EXPECT_EQ(sparklines_answer(src_, std::string("/api/v1/sparklines") + q, T0).status, 400) << q;
    }
}

TEST_F(history_routes, the_sparklines_are_kept_five_minutes_per_query) {
    if (!history_built()) GTEST_SKIP() << "this build has no history";
    sparkline_cache cache;
    const std::string battery = "/api/v1/sparklines?field=battery_volts";
    const answer first = cache.get(src_, battery, T0 + 3600);
    // The new row changes what the database would answer, so an unchanged body afterwards can only
    // be the kept one. At 299 s it is still kept, at 300 s it is not.
    history_db(src_.db, history_db::mode::write).append(std::vector<upload_row>{row("sim-3", T0 + 60, 3.5, "x.csv")});
    EXPECT_EQ(cache.get(src_, battery, T0 + 3600 + 299).body, first.body) << "kept";
    EXPECT_NE(cache.get(src_, battery + "&days=30", T0 + 3600 + 1).body, first.body) << "another query is its own";
    EXPECT_EQ(cache.get(src_, "/api/v1/sparklines?field=nothing", T0).status, 400) << "a refusal is not kept";
    const auto later = nlohmann::json::parse(cache.get(src_, battery, T0 + 3600 + 300).body);
    EXPECT_EQ(later["series"]["sim-3"].size(), 1U) << "reckoned anew after five minutes: " << later;
}

// A history's memory of the sparklines, made from the rows of the database.
class kept_sparks final : public stored_upload_sink {
public:
    explicit kept_sparks(const std::vector<upload_row>& rows) {
        for (const upload_row& r : rows) buckets.add(r);
    }
    void take(stored_upload&&) override {}
    latest_by_tag latest() const override { return {}; }
    stored_upload_counts counts() const noexcept override { return {}; }
    // An empty optional means the field is not kept in memory, and the answer then falls back to
    // the database, as the rssi query at the end of the next test shows.
    std::optional<spark_series> sparklines(std::string_view field, long long from) const override {
        return buckets.series(field, from);
    }
    spark_buckets buckets;
};

// The fleet page's two sparklines come from the history's memory, the same
// as from the database, and afresh each time; other queries still read the
// database.
TEST_F(history_routes, the_fleet_pages_sparklines_come_from_the_historys_memory) {
    if (!history_built()) GTEST_SKIP() << "this build has no history";
    const std::string battery = "/api/v1/sparklines?field=battery_volts&days=30";
    const answer from_db = sparklines_answer(src_, battery, T0 + 3600);
    kept_sparks sink(history_db(src_.db, history_db::mode::read).all_rows());
    // Only the copy gets the sink, so src_ goes on answering from the database for comparison. The
    // source holds a plain pointer, so the sink must outlive it; declaring the sink first ensures
    // that.
    history_source src = src_;
    src.sink = &sink;
    const answer from_memory = sparklines_answer(src, battery, T0 + 3600);
    ASSERT_EQ(from_memory.status, 200) << from_memory.body;
    EXPECT_EQ(from_memory.body, from_db.body);

    // The memory alone answers: a count added there shows at once, even through the cache.
    sparkline_cache cache;
    cache.get(src, battery, T0 + 3600);
    // This value goes into the memory only and is never written to the database, so seeing it one
    // second after the previous request shows that neither the database nor a kept answer was
    // used.
    sink.buckets.add("sim-3", T0 + 60, 0, 3.5);
    const auto j = nlohmann::json::parse(cache.get(src, battery, T0 + 3601).body);
    EXPECT_EQ(j["series"]["sim-3"], nlohmann::json::parse("[[" + std::to_string(T0 - T0 % 43200) + ",3.5]]")) << j;
    // A field the memory does not keep is read from the database.
    EXPECT_EQ(sparklines_answer(src, "/api/v1/sparklines?field=rssi&days=30", T0 + 3600).body,
              sparklines_answer(src_, "/api/v1/sparklines?field=rssi&days=30", T0 + 3600).body);
}

TEST_F(history_routes, a_data_file_is_served_only_when_the_history_knows_it_for_that_tag) {
    if (!history_built()) GTEST_SKIP() << "this build has no history";
    write_file_atomic(files_, dir_ / "data" / "sim-1" / "20240314100000.csv", "FileName,20240314100000.csv\n");
    // The length is given because the bytes end in a zero, at which a plain C string would stop
    // after two. The download must return all three.
    write_file_atomic(files_, dir_ / "data" / "sim-1" / "20240314102000.tsn", std::string("\x01\x02\0", 3));
    write_file_atomic(files_, dir_ / "data" / "sim-1" / "20240314090000.csv", "not in the history");
    // From the folder of sim-1, "../secret.csv" leads to this file. It exists, so the 404 below
    // does not come from a missing file.
    write_file_atomic(files_, dir_ / "data" / "secret.csv", "outside a tag's folder");

    const answer csv = data_file_answer(files_, src_, "sim-1", "20240314100000.csv");
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.content_type, "text/csv; charset=utf-8");
    EXPECT_EQ(csv.content_disposition, "attachment; filename=\"20240314100000.csv\"");
    EXPECT_EQ(csv.body, "FileName,20240314100000.csv\n");
    // The seeded row has csv as its file_type even for this name, so the content type is not taken
    // from that column.
    const answer tsn = data_file_answer(files_, src_, "sim-1", "20240314102000.tsn");
    EXPECT_EQ(tsn.content_type, "application/octet-stream");
    EXPECT_EQ(tsn.body, std::string("\x01\x02\0", 3));

    struct refusal {
        const char* tag;
        const char* name;
        const char* why;
    };
    // All these cases get the same 404, so the status does not tell a file unknown to the history
    // from one gone from the disk. The third text is printed only when a check fails.
    for (const refusal& c : std::vector<refusal>{
             {"sim-1", "20240314090000.csv", "on disk, not in the history"},
             {"sim-1", "20240314101000.csv", "in the history, gone from the disk"},
             {"sim-1", "20240314100500.csv", "another node's file"},
             {"sim-2", "20240314100000.csv", "a file of sim-1 asked for under sim-2"},
             {"sim-9", "20240314100000.csv", "a tag not registered"},
             {"sim-1", "../secret.csv", "a separator"},
             {"sim-1", "..", "the parent"},
             {"sim-1", ".", "the folder itself"},
             {"sim-1", ".hidden", "a dot file"},
             {"sim-1", "a\\b.csv", "a backslash"},
             {"sim-1", "x\".csv", "a quote"},
             {"..", "secret.csv", "the tag as the parent"},
         }) {
        const answer a = data_file_answer(files_, src_, c.tag, c.name);
        EXPECT_EQ(a.status, 404) << c.why;
        EXPECT_TRUE(a.content_disposition.empty()) << c.why;
    }
}

}  // namespace
}  // namespace tsn::web
