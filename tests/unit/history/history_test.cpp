// The upload history: a row from a data file's summary block, the schema and
// the queries, the batch writer (queue bound, stop flushes), database faults
// survived and the rows filled in later, and the fill from a data tree giving
// the rows that live writing gave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <map>
#include <thread>
#include <ostream>
#include <tuple>

#include "common/text_file.h"
#include "common/time_text.h"
#include "core/file_faults.h"
#include "config/conf_parser.h"
#include "device/upload_store.h"
#include "history/history_db.h"
#include "history/history_fill.h"
#include "history/history_writer.h"
#include "queued_texts.h"
#include "station_tree.h"
#include "synthetic_block.h"
#include "unprivileged.h"

namespace tsn {
// A row as a failing comparison shows it.
void PrintTo(const upload_row& r, std::ostream* os) {
    *os << r.tag << "/" << r.file_name << " (" << r.file_type << ") id " << r.node_id << " t " << r.sample_time
        << (r.session ? " with session" : "") << " battery " << r.battery_volts.value_or(-1) << " "
        << r.hw_error.value_or("") << " temperature " << r.temperature << " rssi " << r.rssi << " summary";
    for (const double v : r.summary) *os << " " << v;
}
}  // namespace tsn

namespace tsn::testing {
namespace {

constexpr double T = T0_TOKYO;  // 2024-03-14 10:00:00 in Tokyo

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The summary block a node's upload gives, as its data file holds it.
std::string summary_of(double sample_ts, std::uint32_t seed, std::string_view id = "A01") {
    static std::map<std::uint32_t, measure_block> blocks;  // a synthetic block takes milliseconds to make
    auto it = blocks.find(seed);
    if (it == blocks.end()) it = blocks.emplace(seed, sim::synthetic_block(seed)).first;
    saver sv;
    sv.set_identity(std::string(id), sample_ts);
    sv.dbldata = it->second.summary;
    sv.dbldata[0] = 3.0 - 0.01 * seed;  // a battery value, not a hardware error
    sv.bdata = it->second.words;
    return sv.main(true).text;
}

std::string data_file(double sample_ts, std::uint32_t seed, std::string_view tag = "north", std::string_view id = "A01") {
    return csv_file_text(id, tag, summary_of(sample_ts, seed, id));
}

stored_upload entry(double sample_ts, std::uint32_t seed, std::string tag = "north") {
    const std::string text = summary_of(sample_ts, seed);
    return {std::move(tag), "A01", local_time_text(sample_ts, "%Y%m%d%H%M%S.csv"), "summary_csv", text,
            {sample_ts, sample_ts + 1800, 1.0001, 1.00005, 2.5}};
}

TEST(history_row, summary_block_gives_the_values_the_file_shows) {
    set_tz("Asia/Tokyo");
    const std::string text = summary_of(T + 0.25, 3);
    const auto r = make_row("north", "A01", "20240314100000.csv", "csv", text, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sample_time, static_cast<long long>(T));
    EXPECT_EQ(r->node_id, "A01");
    ASSERT_TRUE(r->battery_volts);
    EXPECT_DOUBLE_EQ(*r->battery_volts, 2.97);
    EXPECT_FALSE(r->hw_error);
    // Each summary value as its line shows it (the file's decimals), read back.
    for (std::size_t i = 0; i < SUMMARY_KEYS.size(); ++i) {
        const std::string key = "\n" + std::string(SUMMARY_KEYS[i]) + ",";
        const std::size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << SUMMARY_KEYS[i];
        const std::size_t from = at + key.size();
        EXPECT_EQ(r->summary[i], std::stod(text.substr(from, text.find('\n', from) - from))) << SUMMARY_KEYS[i];
    }
}

TEST(history_row, heads_that_are_no_data_file_make_no_row) {
    set_tz("Asia/Tokyo");
    const std::string good = data_file(T, 1);
    struct bad_case {
        const char* what;
        std::string head;
    };
    const std::string no_vdd = replace_all(good, "\nVdd3V3,", "\nVdd3V4,");
    const bad_case cases[] = {
        {"no Ident line", replace_all(good, "Ident,", "Idnet,")},
        {"no Tag line", replace_all(good, "\nTag,", "\nTog,")},
        {"cut before the end of the block", good.substr(0, good.size() - 8)},
        {"a value that is no number", replace_all(good, "\nODR,", "\nODR,x")},
        {"no battery line", no_vdd},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const auto head = read_data_file_head(c.head);
        const bool row = head && make_row("north", head->id, "20240314100000.csv", "csv", head->summary, std::nullopt);
        EXPECT_FALSE(row) << c.what;
    }
    const auto head = read_data_file_head(good + "1.0,2.0\n");
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->full);
    EXPECT_EQ(head->tag, "north");
    EXPECT_FALSE(read_data_file_head(good)->full);
    EXPECT_FALSE(file_name_time("2024031410000.csv"));
    EXPECT_FALSE(file_name_time("2024031410000x.csv"));
}

// Statements run on a database file with SQLite itself, as another client would.
void sqlite_exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
}

// The first column of the first row of a query, as text.
std::string sqlite_query(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    std::string out = "(failed)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(q, 0);
        out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
}

class history_test : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        db_path_ = history_path(root_);
        fs::create_directories(db_path_.parent_path());
        data_ = root_ / "data";
    }
    history_setup setup(std::size_t queue_max = 20000, double batch_sec = 0.05) const {
        history_setup h;
        h.db_path = db_path_;
        h.data_root = data_;
        h.batch_sec = batch_sec;
        h.queue_max = queue_max;
        h.retry_sec = 0.05;
        return h;
    }
    // The data file of an upload, as the station stores it.
    void store_file(double t, std::uint32_t seed, std::string_view tag = "north") {
        write(data_ / tag / local_time_text(t, "%Y%m%d%H%M%S.csv"), data_file(t, seed, tag));
    }
    // n uploads a minute apart, each stored as a data file and handed to w,
    // one after the other.
    void store_uploads(history_writer& w, int n) {
        for (int i = 0; i < n; ++i) {
            store_file(T + 60.0 * i, static_cast<std::uint32_t>(i));
            w.push(entry(T + 60.0 * i, static_cast<std::uint32_t>(i)));
            w.sync();
        }
    }
    std::size_t row_count() {
        history_db db(db_path_, history_db::mode::read);
        return db.all_rows().size();
    }
    // Waits (up to 10 s) until the database holds at least n rows.
    bool wait_rows(std::size_t n) {
        for (int i = 0; i < 1000; ++i) {
            try {
                if (row_count() >= n) return true;
            } catch (const std::system_error&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    station stn{fs_};
    fs::path db_path_;
    fs::path data_;
};

TEST_F(history_test, schema_version_wal_and_the_queries) {
    {
        history_db db(db_path_, history_db::mode::write);
        std::vector<upload_row> rows;
        for (int i = 0; i < 10; ++i) {
            const stored_upload e = entry(T + 300.0 * i, static_cast<std::uint32_t>(i), i % 2 ? "south" : "north");
            rows.push_back(*make_row(e.tag, e.id, e.file_name, e.file_type, e.summary_text, e.session));
        }
        db.append(rows);
        // A fill does not replace the live row; a live row replaces.
        upload_row poorer = rows[0];
        poorer.session.reset();
        db.append(std::span(&poorer, 1), false);
        EXPECT_TRUE(db.all_rows()[0].session);
        db.append(std::span(&poorer, 1), true);
        EXPECT_FALSE(db.all_rows()[0].session);
    }
    history_db db(db_path_, history_db::mode::read);
    const history_rows north = db.rows("north", static_cast<long long>(T), static_cast<long long>(T) + 1200,
                                       {"sample_time", "battery_volts", "file_name", "slot_time"});
    ASSERT_EQ(north.size(), 3u);  // 0, 600 and 1200 s
    EXPECT_EQ(std::get<long long>(north.at(1, 0)), static_cast<long long>(T) + 600);
    EXPECT_EQ(std::get<std::string>(north.at(1, 2)), "20240314101000.csv");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(north.at(0, 3)));  // the replaced row knows no session
    EXPECT_DOUBLE_EQ(std::get<double>(north.at(1, 3)), T + 600);
    const history_rows last = db.last("south", 2, {"sample_time"});
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(std::get<long long>(last.at(0, 0)), static_cast<long long>(T) + 2700);  // newest first
    EXPECT_EQ(db.rows("north", 0, 1LL << 40).fields, history_fields());
    // A field is a column name, never SQL.
    EXPECT_THROW(db.rows("north", 0, 1, {"tag; DROP TABLE uploads"}), std::invalid_argument);
    EXPECT_EQ(db.rows("north' OR '1'='1", 0, 1LL << 40).size(), 0u);
}

TEST_F(history_test, schema_carries_its_version_and_a_newer_one_is_refused) {
    { history_db db(db_path_, history_db::mode::write); }
    const std::string head = read(db_path_).substr(0, 100);
    // user_version: big-endian at byte 60 of the header; WAL: file format bytes 18 and 19 are 2.
    EXPECT_EQ(static_cast<unsigned char>(head[63]), HISTORY_SCHEMA);
    EXPECT_EQ(head[18], 2);
    EXPECT_EQ(head[19], 2);
    std::string newer = read_file_bytes(real_files(), db_path_);
    newer[63] = static_cast<char>(HISTORY_SCHEMA + 1);
    write(db_path_, newer);
    try {
        history_db db(db_path_, history_db::mode::write);
        FAIL() << "a newer schema was opened";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
}

// A database of schema 1 (rows in arrival order, an index on tag and sample
// time) is brought up to date by the first writer that opens it: the same
// rows, kept by tag and sample time; a reader may query it before that.
TEST_F(history_test, schema_1_database_brought_up_to_date_when_opened) {
    std::vector<upload_row> rows;
    for (int i = 0; i < 12; ++i) {
        const stored_upload e = entry(T + 300.0 * (11 - i), static_cast<std::uint32_t>(i), i % 3 ? "south" : "north");
        rows.push_back(*make_row(e.tag, e.id, e.file_name, e.file_type, e.summary_text, i % 2 ? std::optional(e.session) : std::nullopt));
    }
    {
        history_db db(db_path_, history_db::mode::write);
        db.append(rows);
    }
    // Schema 1's layout, made from the rows (newest first, as a reversed clock would leave them).
    std::string columns;
    for (const std::string& f : history_fields()) {
        const bool text = f == "tag" || f == "node_id" || f == "hw_error" || f == "file_name" || f == "file_type";
        columns += (columns.empty() ? "\"" : ", \"") + f + "\" " + (f == "sample_time" ? "INTEGER" : text ? "TEXT" : "REAL");
    }
    sqlite_exec(db_path_, "ALTER TABLE uploads RENAME TO v2;"
                          "CREATE TABLE uploads (" + columns + ", UNIQUE (tag, file_name));"
                          "CREATE INDEX uploads_tag_time ON uploads (tag, sample_time);"
                          "INSERT INTO uploads SELECT * FROM v2 ORDER BY sample_time DESC;"
                          "DROP TABLE v2; PRAGMA user_version = 1;");
    {
        history_db reader(db_path_, history_db::mode::read);
        EXPECT_EQ(reader.rows("north", 0, 1LL << 40, {"sample_time"}).size(), 4u);
    }
    EXPECT_EQ(sqlite_query(db_path_, "PRAGMA user_version"), "1");
    history_db db(db_path_, history_db::mode::write);
    EXPECT_EQ(sqlite_query(db_path_, "PRAGMA user_version"), std::to_string(HISTORY_SCHEMA));
    std::sort(rows.begin(), rows.end(), [](const upload_row& a, const upload_row& b) {
        return std::tie(a.tag, a.sample_time) < std::tie(b.tag, b.sample_time);
    });
    EXPECT_EQ(db.all_rows(), rows);
    const history_rows south = db.rows("south", 0, 1LL << 40, {"sample_time"});
    ASSERT_EQ(south.size(), 8u);
    for (std::size_t i = 1; i < south.size(); ++i) EXPECT_LT(std::get<long long>(south.at(i - 1, 0)), std::get<long long>(south.at(i, 0)));
    // The rows stay unique by tag and file; the old index went with its table.
    upload_row again = rows[0];
    again.temperature = 99;
    db.append(std::span(&again, 1));
    EXPECT_EQ(db.all_rows().size(), rows.size());
    EXPECT_EQ(sqlite_query(db_path_, "SELECT count(*) FROM sqlite_master WHERE name IN ('uploads_tag_time', 'uploads_v1')"), "0");
    EXPECT_NE(sqlite_query(db_path_, "SELECT sql FROM sqlite_master WHERE name = 'uploads'").find("WITHOUT ROWID"),
              std::string::npos);
}

// A rebuild's database: a whole one is kept; a damaged one (no database at
// all, or pages broken inside) is moved aside with its name and time, and a
// fresh one made.
TEST_F(history_test, rebuild_moves_a_damaged_database_aside_and_makes_a_fresh_one) {
    std::vector<upload_row> rows;
    for (int i = 0; i < 40; ++i) {
        const stored_upload e = entry(T + 60.0 * i, static_cast<std::uint32_t>(i % 10), i % 2 ? "south" : "north");
        rows.push_back(*make_row(e.tag, e.id, e.file_name, e.file_type, e.summary_text, e.session));
    }
    const auto make_whole = [&] {
        std::error_code ec;
        for (const char* ext : {"", "-wal", "-shm"}) fs::remove(db_path_.string() + ext, ec);
        history_db db(db_path_, history_db::mode::write);
        db.append(rows);
    };
    fs::path moved;
    make_whole();
    EXPECT_EQ(open_for_rebuild(stn.fs, db_path_, T, moved)->all_rows().size(), rows.size());
    EXPECT_TRUE(moved.empty());

    struct damage_case {
        const char* what;
        std::function<void()> make;
    };
    const damage_case cases[] = {
        {"no database at all", [&] { write(db_path_, std::string(8192, 'x')); }},
        {"pages broken inside", [&] {
             make_whole();
             std::string bytes = read_file_bytes(real_files(), db_path_);
             ASSERT_GT(bytes.size(), 3u * 16384);
             std::fill(bytes.begin() + 16384, bytes.end(), '\xA5');  // every page after the first
             write(db_path_, bytes);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const std::string damaged = read_file_bytes(real_files(), db_path_);
        const auto db = open_for_rebuild(stn.fs, db_path_, T, moved);
        EXPECT_EQ(moved, fs::path(db_path_.string() + ".damaged-20240314100000"));
        EXPECT_EQ(read_file_bytes(real_files(), moved), damaged) << "kept as it was";
        EXPECT_TRUE(db->all_rows().empty());
        db->append(rows);
        EXPECT_EQ(db->all_rows().size(), rows.size());
        fs::remove(moved);
    }
}

TEST_F(history_test, writer_commits_in_batches_and_its_stop_flushes) {
    history_writer w(stn, setup(20000, 30.0));  // no timed commit within the test
    w.start();
    for (int i = 0; i < 1200; ++i) EXPECT_TRUE(w.push(entry(T + i, static_cast<std::uint32_t>(i % 50))));
    // 500 rows waiting make a batch at once; at most 499 wait for the stop.
    ASSERT_TRUE(wait_rows(701));
    w.stop();
    EXPECT_EQ(row_count(), 1200u);
    EXPECT_EQ(w.written(), 1200u);
    EXPECT_EQ(w.dropped(), 0u);
}

TEST_F(history_test, full_queue_drops_and_counts_and_the_fill_makes_them_later) {
    for (int i = 0; i < 15; ++i) store_file(T + 60.0 * i, static_cast<std::uint32_t>(i));
    {
        history_writer w(stn, setup(10, 30.0));
        w.start();
        while (!w.fill_done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        history_db(db_path_, history_db::mode::write).delete_before(1LL << 40);  // as if they were lost
        int taken = 0;
        for (int i = 0; i < 15; ++i) taken += w.push(entry(T + 60.0 * i, static_cast<std::uint32_t>(i))) ? 1 : 0;
        EXPECT_EQ(taken, 10);
        EXPECT_EQ(w.dropped(), 5u);
        w.stop();
        EXPECT_EQ(row_count(), 10u);
    }
    // The next start fills in the five from their data files.
    history_writer w(stn, setup());
    w.start();
    while (!w.fill_done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    w.stop();
    EXPECT_EQ(row_count(), 15u);
    EXPECT_EQ(w.filled(), 5u);
}

// A fault of the database is shown once, survived, and once it is repaired
// the rows missed meanwhile are made from the data files.
TEST_F(history_test, database_faults_are_survived_and_the_rows_filled_in_later) {
    struct fault_case {
        const char* what;
        std::function<void(const fs::path&)> make, repair;
    };
    const fault_case cases[] = {
        {"a folder in its place", [](const fs::path& p) { fs::create_directories(p / "x"); },
         [](const fs::path& p) { fs::remove_all(p); }},
        {"a damaged file", [](const fs::path& p) { write(p, std::string(4096, 'x')); },
         [](const fs::path& p) { fs::remove(p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const char* ext : {"", "-wal", "-shm"}) fs::remove_all(db_path_.string() + ext, ec);
        fs::remove_all(data_, ec);
        drain(stn.PRT_Q);
        c.make(db_path_);
        history_writer w(stn, setup());
        w.start();
        store_uploads(w, 6);
        const std::string shown = joined(drain(stn.PRT_Q));
        EXPECT_EQ(count_of(shown, "History database"), 1u) << shown;
        EXPECT_TRUE(file_failing(stn, HISTORY_FILE));
        c.repair(db_path_);
        ASSERT_TRUE(wait_rows(6));
        w.stop();
        EXPECT_FALSE(file_failing(stn, HISTORY_FILE));
        EXPECT_NE(joined(drain(stn.PRT_Q)).find("History database: works again"), std::string::npos);
    }
}

// As a station that is not root: the database file made read-only, then
// writable again.
TEST_F(history_test, read_only_database_survived) {
    fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
    fs::permissions(root_, fs::perms::all, fs::perm_options::add);
    fs::permissions(db_path_.parent_path(), fs::perms::all, fs::perm_options::add);
    const int rc = run_unprivileged([&] {
        { history_writer w(stn, setup()); w.start(); w.stop(); }
        if (!fs::exists(db_path_)) return 10;
        fs::permissions(db_path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        drain(stn.PRT_Q);
        history_writer w(stn, setup());
        w.start();
        store_uploads(w, 4);
        if (!file_failing(stn, HISTORY_FILE)) return 11;
        if (count_of(joined(drain(stn.PRT_Q)), "History database") != 1) return 12;
        fs::permissions(db_path_, fs::perms::owner_read | fs::perms::owner_write);
        if (!wait_rows(4)) return 13;
        w.stop();
        return file_failing(stn, HISTORY_FILE) ? 14 : 0;
    });
    if (rc == -1) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(rc, 0);
}

// The latest values of each tag: from the database when the writer opens it
// (the newest row of each tag), then from each upload pushed, at once; an
// older upload (one kept at the last stop, stored late) leaves a newer one.
TEST_F(history_test, latest_values_of_each_tag_from_the_database_and_each_upload) {
    const auto row_of = [](const stored_upload& e) {
        return *make_row(e.tag, e.id, e.file_name, e.file_type, e.summary_text, e.session);
    };
    std::vector<upload_row> rows;
    for (int i = 0; i < 9; ++i) rows.push_back(row_of(entry(T + 300.0 * i, static_cast<std::uint32_t>(i), i < 6 ? "north" : "south")));
    rows.push_back(row_of(entry(T - 86400, 20, "west")));
    {
        history_db db(db_path_, history_db::mode::write);
        db.append(rows);
        EXPECT_EQ(db.latest_rows(), (std::vector<upload_row>{rows[5], rows[8], rows[9]}));
    }
    history_writer w(stn, setup());
    EXPECT_TRUE(w.latest().empty());
    w.start();
    while (!w.fill_done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(w.latest(), (latest_by_tag{{"north", latest_of(rows[5])}, {"south", latest_of(rows[8])}, {"west", latest_of(rows[9])}}));

    const stored_upload newer = entry(T + 3000, 30, "north");
    EXPECT_TRUE(w.push(newer));
    EXPECT_EQ(w.latest().at("north"), latest_of(row_of(newer))) << "before the writer committed it";
    EXPECT_TRUE(w.push(entry(T, 31, "south")));  // older than south's latest
    EXPECT_EQ(w.latest().at("south"), latest_of(rows[8]));
    // Another node under the tag (a replaced sensor): its upload is the tag's latest.
    stored_upload other = entry(T + 3300, 32, "west");
    other.id = "B07";
    w.push(other);
    EXPECT_EQ(w.latest().at("west").sample_time, static_cast<long long>(T) + 3300);
    // A block that makes no row changes nothing.
    stored_upload broken = entry(T + 3600, 33, "north");
    broken.summary_text = broken.summary_text.substr(0, 200);
    EXPECT_FALSE(w.push(broken));
    EXPECT_EQ(w.latest().at("north"), latest_of(row_of(newer)));
    w.stop();
    EXPECT_EQ(w.counts().queued, 0u);
    EXPECT_EQ(w.counts().dropped, 0u);
}

// The fleet page's sparklines: the bucket means of the month, the same from
// the database at start as bucket by bucket from the rows, then counted from
// each upload pushed; a row without battery (a hardware error) counts only
// its velocity; older buckets fall away; other fields are not kept.
TEST_F(history_test, sparklines_kept_from_the_database_and_each_upload) {
    const auto row_of = [](const stored_upload& e) {
        return *make_row(e.tag, e.id, e.file_name, e.file_type, e.summary_text, e.session);
    };
    std::vector<upload_row> rows;
    // Three days of north's uploads every 6 hours, one upload of south 40 days ago (out of the month).
    for (int i = 0; i < 12; ++i) rows.push_back(row_of(entry(T - 6 * 3600.0 * i, static_cast<std::uint32_t>(i), "north")));
    rows.push_back(row_of(entry(T - 40 * 86400.0, 40, "south")));
    rows[3].battery_volts.reset();  // a hardware error: no battery value
    {
        history_db db(db_path_, history_db::mode::write);
        db.append(rows);
    }
    // What each bucket must hold, reckoned here from the rows themselves.
    const auto vel = static_cast<std::size_t>(std::find(SUMMARY_KEYS.begin(), SUMMARY_KEYS.end(), "VelRms3D") - SUMMARY_KEYS.begin());
    std::map<long long, std::pair<double, int>> battery, velocity;
    for (const upload_row& r : rows) {
        if (r.tag != "north") continue;
        const long long b = r.sample_time / SPARK_BUCKET_S * SPARK_BUCKET_S;
        if (r.battery_volts) battery[b].first += *r.battery_volts, ++battery[b].second;
        velocity[b].first += r.summary[vel], ++velocity[b].second;
    }
    const auto means = [](const std::map<long long, std::pair<double, int>>& m) {
        std::vector<std::pair<long long, double>> v;
        for (const auto& [b, s] : m) v.emplace_back(b, s.first / s.second);
        return v;
    };
    const long long month_ago = static_cast<long long>(T) - SPARK_SPAN_S;

    history_writer w(stn, setup());
    w.start();
    while (!w.fill_done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto b = w.sparklines("battery_volts", month_ago);
    auto v = w.sparklines("VelRms3D", month_ago);
    ASSERT_TRUE(b && v);
    EXPECT_EQ(b->size(), 1u) << "south's only upload is older than the month";
    ASSERT_EQ(b->count("north"), 1u);
    const auto near = [](const std::vector<std::pair<long long, double>>& got, const std::vector<std::pair<long long, double>>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first);
            EXPECT_NEAR(got[i].second, want[i].second, 1e-9 * std::abs(want[i].second));
        }
    };
    near(b->at("north"), means(battery));
    near(v->at("north"), means(velocity));
    EXPECT_FALSE(w.sparklines("temperature", month_ago)) << "kept only for the fleet page's two columns";

    // An upload pushed counts at once, before the writer commits it.
    const stored_upload newer = entry(T + 600, 50, "north");
    ASSERT_TRUE(w.push(newer));
    const upload_row nr = row_of(newer);
    const long long nb = nr.sample_time / SPARK_BUCKET_S * SPARK_BUCKET_S;
    battery[nb].first += *nr.battery_volts, ++battery[nb].second;
    near(w.sparklines("battery_volts", month_ago)->at("north"), means(battery));
    // From a later bucket on, only the later buckets.
    const auto later = w.sparklines("battery_volts", static_cast<long long>(T) - 86400);
    ASSERT_TRUE(later);
    for (const auto& [t, mean] : later->at("north")) EXPECT_GE(t, (static_cast<long long>(T) - 86400) / SPARK_BUCKET_S * SPARK_BUCKET_S);
    w.stop();
}

// The latest values in base units: the data file's velocity in mm/s becomes
// m/s, its acceleration is m/s² already.
TEST(history_row, latest_values_are_in_base_units) {
    upload_row r;
    r.sample_time = 1710378000;
    r.temperature = 23.25;
    r.rssi = -67;
    const auto set = [&](std::string_view key, double v) {
        r.summary[static_cast<std::size_t>(std::find(SUMMARY_KEYS.begin(), SUMMARY_KEYS.end(), key) - SUMMARY_KEYS.begin())] = v;
    };
    set("VelRmsX", 2.5), set("VelRmsY", 1.25), set("VelRmsZ", 0.5), set("VelRms3D", 2.84);
    set("HAccRmsX", 0.75), set("HAccRmsY", 0.5), set("HAccRmsZ", 0.25), set("HAccRms3D", 0.93);
    set("VelPkXP", 9), set("HAccPkXP", 9);  // peaks are no RMS values
    const latest_values v = latest_of(r);
    EXPECT_EQ(v.sample_time, 1710378000);
    EXPECT_EQ(v.temperature, 23.25);
    EXPECT_EQ(v.rssi, -67);
    const std::array<double, AXES> m_s = {2.5e-3, 1.25e-3, 0.5e-3, 2.84e-3};
    for (std::size_t a = 0; a < AXES; ++a) EXPECT_DOUBLE_EQ(v.velocity_rms[a], m_s[a]) << a;
    EXPECT_EQ(v.acceleration_rms, (std::array<double, AXES>{0.75, 0.5, 0.25, 0.93}));
}

// Live writing of uploads through the upload path, then a fill of a fresh
// database from the data tree they left: the same rows, less what only the
// session knew, for each file type (CSV files and container files).
TEST_F(history_test, fill_from_the_data_tree_gives_the_rows_live_writing_gave) {
    // tsn: container files in the tag folders; summary_csv+tsn: the containers beside are no second row.
    for (const char* type : {"summary_csv", "csv", "tsn", "summary_csv+tsn"}) {
        SCOPED_TRACE(type);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        make_station("north,A01\nsouth,A02\n", {"A01", "A02"}, std::string("SCHED30, disable\nFILE_TYPE, ") + type + "\n");
        fs::create_directories(db_path_.parent_path());
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, [](std::string_view) {},
                                                          [](std::string_view) {}));
        history_writer w(stn, setup());
        w.start();
        stn.stored_uploads = &w;
        for (int i = 0; i < 6; ++i) {
            const double ts = T + 600.0 * i + 0.25;
            upload_session s(stn, {"10.0.0.7", 50001}, false, ts + 3);
            s.tagname = i % 2 ? "south" : "north";
            s.ca_id = i % 2 ? "A02" : "A01";
            s.id_known = true;
            s.sample_ts = ts;
            s.sched = {T + 600.0 * i, T + 600.0 * (i + 1)};
            s.clck_adj_raw = 1.0002;
            rtc_mem_decode rec;
            s.rtc_mem = rec;
            s.data_obje.set_identity(s.ca_id, ts);
            measure_block b = sim::synthetic_block(static_cast<std::uint32_t>(i + 1));
            b.summary[0] = 3.1;
            const std::vector<std::uint8_t> block = pack_block(b);
            s.data.append(block, true);
            evaluate_upload(s, *stn.cnf(), "TCP-none", store_env{data_, root_, false});
        }
        stn.stored_uploads = nullptr;
        w.stop();
        stn.set_cnf(nullptr);
        history_db live(db_path_, history_db::mode::read);
        std::vector<upload_row> live_rows = live.all_rows();
        ASSERT_EQ(live_rows.size(), 6u);
        EXPECT_EQ(live_rows[0].file_type, std::string_view(type) == "summary_csv+tsn" ? "summary_csv" : type);
        ASSERT_TRUE(live_rows[0].session);
        EXPECT_DOUBLE_EQ(live_rows[0].session->slot_time, T);
        EXPECT_DOUBLE_EQ(live_rows[0].session->clock_raw, 1.0002);

        const fs::path other = dir_ / "rebuilt.sqlite";
        history_db rebuilt(other, history_db::mode::write);
        const fill_result r = fill_history(stn.fs, rebuilt, data_, {}, nullptr, std::nullopt, stored_container);
        EXPECT_EQ(r.added, 6u);
        for (upload_row& row : live_rows) row.session.reset();
        EXPECT_EQ(rebuilt.all_rows(), live_rows);
        EXPECT_EQ(fill_history(stn.fs, rebuilt, data_, {}, nullptr, std::nullopt, stored_container).added, 0u)
            << "nothing new the second time";
    }
}

TEST_F(history_test, rows_older_than_the_kept_days_are_neither_made_nor_kept) {
    FIXED_NOW = T + 10 * 86400.0;
    for (int d = 0; d < 10; ++d) store_file(T + 86400.0 * d, static_cast<std::uint32_t>(d));
    history_db db(db_path_, history_db::mode::write);
    const long long oldest = static_cast<long long>(FIXED_NOW) - 3 * 86400;
    EXPECT_EQ(fill_history(stn.fs, db, data_, {}, nullptr, oldest).added, 3u);
    EXPECT_EQ(fill_history(stn.fs, db, data_).added, 7u);
    EXPECT_EQ(db.delete_before(oldest), 7u);
    EXPECT_EQ(db.all_rows().size(), 3u);
}

}  // namespace
}  // namespace tsn::testing
