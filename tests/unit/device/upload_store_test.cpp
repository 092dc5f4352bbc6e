// Evaluation and storage of an upload: file names and places for every file
// type and data_sync mode, the bytes of CSV and container files, mirror
// copies with the source's modification time, uploads that are not stored
// (short block, no block, no accepted record, hardware error, conversion
// failure, a tag that cannot name a folder), the battery evaluation,
// continuous mode's end, the timing dump and its rotation, and the report.
#include <map>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_file.h"
#include "config/conf_parser.h"
#include "device/container_file.h"
#include "device/kept_restore.h"
#include "device/kept_uploads.h"
#include "device/upload_store.h"
#include "fault_env.h"
#include "queued_texts.h"
#include "station_tree.h"
#include "synthetic_block.h"

namespace tsn::testing {
namespace {

// The whole-second base of the sample times and expected texts below. Fractions added to it, such
// as 0.25, are exact in binary, which lets the tests compare stored times with plain equality.
constexpr double T = T0_TOKYO;  // 2024-03-14 10:00:00 in Tokyo
const std::string NAME = "20240314100000";

// Every file under dir, relative, in name order; temporary files included.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    // A folder that was never made gives the same empty list as an empty one, so a test can expect
    // {} in both cases. Without this check the iterator would throw on a missing path.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Folders themselves are not listed, and generic_string gives forward slashes on Windows
        // too, so expected names are written one way.
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
    }
    // The iterator's order is unspecified. After sorting, "+plus_tsn/..." comes before
    // "north/...", and the expected lists are written in that order.
    std::sort(out.begin(), out.end());
    return out;
}

// What one simulated upload looks like. The defaults describe an upload that gets stored, and a
// test overrides just the field it is about; designated initialisers must keep the order in which
// the fields are declared.
struct upload_spec {
    double vbat = 3.1;
    double version = 3.0;
    double odr = 3200.0;
    std::size_t length = MEASURE_BLOCK_SIZE;  // measurement bytes received
    // Decides whether the session gets a decoded record, and is also handed to data.append along
    // with the bytes.
    bool with_record = true;
    // A quarter of a second past T: the fraction shows in texts with milliseconds but not in file
    // names.
    double sample_ts = T + 0.25;
};

// A station on temporary folders. A test calls start() to write and parse the configuration,
// session() to build an upload as it stands after reception, and run() to evaluate it; the results
// are then read from the folders, from console_ and log_, and from the status in stn.cnf().
class store_test : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        // With the colour styles set, tests can check which part of a message is emphasised by
        // looking for style.strng and style.norm around it.
        stn.style = COLOUR_STYLES;
    }
    void TearDown() override {
        // The station lets go of its configuration before the base fixture cleans up.
        stn.set_cnf(nullptr);
        station_test::TearDown();
    }

    // Writes a configuration with two nodes, A01 as north and A02 as south, and parses it into the
    // station. It may be called again for each row of a test, but stn itself lives on: FILE_SAVED
    // and remembered faults carry over unless the test resets them.
    void start(std::string_view params, std::string_view schedule = "*, daily, 00:00, +01:00*?\n") {
        make_station("north,A01\nsouth,A02\n", {"A01", "A02"}, "SCHED30, disable\n" + std::string(params), schedule);
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, sink_.out_sink(), sink_.err_sink()));
        // The station holds its own verbosity setting, so it has to be taken over from each newly
        // parsed configuration.
        stn.VERBOSE = stn.cnf()->aprt().get_verbose();
    }

    // Builds a session for node A01 that is ready for evaluate_upload, with its identity,
    // schedule, optional record and received bytes filled in directly instead of over a
    // connection.
    upload_session session(const upload_spec& u) {
        upload_session s(stn, {"10.0.0.7", 50001}, false, FIXED_NOW);
        s.ca_id = "A01";
        s.tagname = "north";
        s.id_known = true;
        s.sample_ts = u.sample_ts;
        s.sched = {T, T + 3600};
        s.str_scd_now = "2024-03-14 10:00:00";
        // Station time minus sample time: -0.25 s with the default spec.
        s.time_diff = T - u.sample_ts;
        if (u.with_record) {
            rtc_mem_decode rec;
            // Deliberately different from the default battery value of 3.1, so the timing dump
            // test can tell the old voltage from the new one.
            rec.set(rtc_f::old_vdd3v3, 3.05);
            rec.set(rtc_f::AP_RSSI, -61.0);
            rec.set(rtc_f::Dev_Tmp, 24.0);
            rec.set(rtc_f::raw_time, u.sample_ts);
            s.rtc_mem = rec;
        }
        s.data_obje.set_identity("A01", u.sample_ts);
        measure_block b = sim::synthetic_block(7);
        // The three values are put into the summary before packing, so evaluation finds them in
        // the received bytes: battery voltage at 0, sampling rate at 41, version at 51.
        b.summary[0] = u.vbat;
        b.summary[41] = u.odr;
        b.summary[51] = u.version;
        block_ = pack_block(b);
        // Grows the block with zero bytes when a test wants more than one block and never shortens
        // it: MEASURE_BLOCK_SIZE + 5 gives 128453 bytes. A shorter length is cut by first() below,
        // while block_ stays whole for later comparison.
        block_.resize(std::max(block_.size(), u.length));
        // With length 0 nothing is appended at all, which the report shows as "Received None byte"
        // and not as 0.
        if (u.length > 0) s.data.append(std::span(block_).first(u.length), u.with_record);
        return s;
    }

    // Points storage at the test's data folder and root; the flag turns on the timing dump, which
    // goes to dev_dump under the root.
    store_env env(bool tdump = false) const { return store_env{root_ / "data", root_, tdump}; }

    // Evaluates the upload on the calling thread, then empties both queues. console_ and log_ are
    // replaced on each call, so they hold what was queued since the last drain and not the texts
    // of earlier runs.
    void run(upload_session& s, bool tdump = false) {
        evaluate_upload(s, *stn.cnf(), "TCP-none", env(tdump));
        console_ = joined(drain(stn.PRT_Q));
        log_ = joined(drain(stn.LOG_Q));
    }

    // Receives the configuration parser's messages. It is declared before stn and therefore
    // destroyed after it, so the sinks handed to the configuration outlive the station.
    captured sink_;
    // Works through fs_, the file layer in which tests plant faults. Checks that must not meet
    // those faults read through real_files().
    station stn{fs_};
    // The packed bytes of the latest session() call, kept so a test can compare a stored container
    // with what was sent.
    std::vector<std::uint8_t> block_;
    std::string console_;
    std::string log_;
};

// ---- Pure helpers -----------------------------------------------------------------------

TEST(upload_store_text, time_stamps_round_the_milliseconds) {
    // The expected texts are Tokyo time, and this test has no fixture that could set the zone for
    // it.
    set_tz("Asia/Tokyo");
    struct row {
        double t;
        const char* strts;
        const char* w_ms;
    };
    // In the last row 999.6 ms rounds to 1000. mk_strts carries that into the next second, giving
    // 10:00:01.000, while ts_w_ms keeps second 00 and prints four digits. In the second row 1.4 ms
    // rounds down to 001.
    const row rows[] = {
        {T, "2024-03-14 10:00:00.000", "10:00:00.000"},
        {T + 0.0014, "2024-03-14 10:00:00.001", "10:00:00.001"},
        {T + 0.25, "2024-03-14 10:00:00.250", "10:00:00.250"},
        {T + 0.9996, "2024-03-14 10:00:01.000", "10:00:00.1000"},  // carry, and no carry
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mk_strts(r.t), r.strts) << r.t;
        EXPECT_EQ(ts_w_ms(r.t), r.w_ms) << r.t;
    }
}

TEST(upload_store_text, hardware_error_codes) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    struct row {
        double vbat;
        double version;
        const char* names;
    };
    // The code is a tenth of the negated value without its fraction, read as bits from DEG_C = 1
    // up to POW_SW = 64. So -645 gives 64, -23 gives 2 for TIMER, and -90 gives 9 = 8 + 1 for
    // ADXL345 and DEG_C. A code of 0, as from -5, is "unknown", whereas 128 has a bit set but none
    // with a name. At version 3.0 the value -1270 loses its last two names, and at 2000000 TIMER
    // is not named either.
    const row rows[] = {
        {-645.0, 2000001, "POW_SW"},
        {-23.0, 2000001, "TIMER"},
        {-23.0, 2000000, "unknown"},
        {-5.0, 2000001, "unknown"},
        {-1280.0, 2000001, ""},  // 128: no listed bit
        {-1270.0, 2000001, "POW_SW,FLASH_MEM,SPIFFS,ADXL345,SRAM,TIMER,DEG_C"},
        {-1270.0, 3.0, "POW_SW,FLASH_MEM,SPIFFS,ADXL345,SRAM"},
        {-90.0, 2000001, "ADXL345,DEG_C"},
        {NaN, 2000001, "unknown"},
        {-std::numeric_limits<double>::infinity(), 2000001, "unknown"},
        {-1e300, 2000001, "unknown"},  // far beyond 32 bits: low bits 0
    };
    for (const auto& r : rows) EXPECT_EQ(hw_error_names(r.vbat, r.version), r.names) << r.vbat << " " << r.version;
}

TEST(upload_store_text, names_and_paths) {
    struct path_row {
        std::string name;
        bool safe;
    };
    // Only the exact names "." and ".." are special, so "..x" passes. Both kinds of slash are
    // refused on every platform. The name with a NUL needs its length spelled out, since the
    // literal alone would end at the NUL and become the acceptable name "a".
    const path_row paths[] = {{"north", true}, {"..x", true}, {"", false}, {".", false}, {"..", false},
                              {"a/b", false},  {"a\\b", false}, {"../up", false}, {std::string("a\0b", 3), false}};
    for (const auto& p : paths) EXPECT_EQ(safe_path_part(p.name), p.safe) << p.name;
    // The byte order mark comes once, at the very start, and the Ident and Tag lines go ahead of
    // the converted text, which follows unchanged.
    EXPECT_EQ(csv_file_text("A01", "north", "FileName,x\n"), "\xEF\xBB\xBFIdent,A01\nTag,north\nFileName,x\n");
}

// ---- Stored uploads ----------------------------------------------------------------------

TEST_F(store_test, file_types_and_data_sync_modes) {
    struct row {
        const char* params;
        std::vector<std::string> data;  // files under TSRN_ROOT/data
        std::vector<std::string> app;   // files under the application folder's tag folders
    };
    const std::string csv = "north/" + NAME + ".csv";
    const std::string tsn = "north/" + NAME + ".tsn";
    // A container stored beside a CSV file goes under +plus_tsn; stored alone it goes straight
    // into the tag folder.
    const std::string plus = "+plus_tsn/north/" + NAME + ".tsn";
    // With DATA_SYNC on both trees get the files, with off only the data tree does, and with
    // off_app_only only the application folder does.
    const row rows[] = {
        {"FILE_TYPE, summary_csv\nDATA_SYNC, on\n", {csv}, {csv}},
        {"FILE_TYPE, tsn\nDATA_SYNC, on\n", {tsn}, {tsn}},
        {"FILE_TYPE, summary_csv+tsn\nDATA_SYNC, on\n", {plus, csv}, {plus, csv}},
        {"FILE_TYPE, summary_csv\nDATA_SYNC, off\n", {csv}, {}},
        {"FILE_TYPE, summary_csv+tsn\nDATA_SYNC, off_app_only\n", {}, {plus, csv}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.params);
        // Both trees are emptied for each row, so a file found afterwards can only come from this
        // row's settings.
        fs::remove_all(root_);
        fs::remove_all(app_);
        start(r.params);
        // The station outlives the rows, so a flag left set by the row before would make the check
        // below pass without a store.
        stn.FILE_SAVED = false;
        upload_session s = session({});
        run(s);
        EXPECT_EQ(files_under(root_ / "data"), r.data);
        std::vector<std::string> app;
        for (const auto& f : files_under(app_)) {
            // Only the tag folders are compared; whatever else the application folder holds does
            // not count.
            if (f.starts_with("north/") || f.starts_with("+plus_tsn/")) app.push_back(f);
        }
        EXPECT_EQ(app, r.app);
        EXPECT_TRUE(stn.FILE_SAVED);
        // The status keeps the sample's own time with its fraction, not the whole second used for
        // the file name.
        EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, T + 0.25);
        EXPECT_TRUE(has(console_, "Vbat = 3.100 [V]")) << console_;
        EXPECT_FALSE(has(console_, "Data not saved"));
        EXPECT_TRUE(has(console_, ">> north=A01 2024-03-14 10:00:00 {Ax,Ay,Az}={")) << console_;
    }
}

TEST_F(store_test, csv_file_bytes_and_mirror_copy) {
    start("FILE_TYPE, summary_csv\nDATA_SYNC, on\n");
    upload_session s = session({});
    run(s);
    const fs::path main = root_ / "data" / "north" / (NAME + ".csv");
    const fs::path copy = app_ / "north" / (NAME + ".csv");
    const std::string text = read_file_bytes(real_files(), main);
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBFIdent,A01\nTag,north\nFileName," + NAME + ".csv\n")) << text.substr(0, 80);
    // Line ends stay a bare line feed on every platform, so the file must not go through a text
    // mode that translates them.
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(read_file_bytes(real_files(), copy), text);
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(main));
}

// The copy is written from the bytes in memory, never by reading the data
// file back, and an upload costs one flush to disk: the data file's (a copy
// a crash tore shows short or missing, and data management copies it again),
// except where an unflushed file may show whole-sized after a crash.
TEST_F(store_test, the_copy_is_written_from_memory_and_only_the_data_file_is_flushed) {
    start("FILE_TYPE, summary_csv\nDATA_SYNC, on\n");
    // Both faults are tripwires: a read in the data folder or a flush of the copy would fail and
    // be counted by injected().
    fs_.add({test::file_op::read, "/data/north/", EIO});
    // The application folder's own name is part of the pattern, so the flush of the data file,
    // which also lies in a folder called north, does not match.
    fs_.add({test::file_op::sync, app_.filename().string() + "/north/", EIO});
    upload_session s = session({});
    run(s);
    const fs::path main = root_ / "data" / "north" / (NAME + ".csv");
    const fs::path copy = app_ / "north" / (NAME + ".csv");
    ASSERT_TRUE(fs::exists(main)) << console_;
    // On such a platform the copy has to be flushed as well, so the second tripwire fires. A count
    // of exactly 1 shows that the data file was still not read back. The failed flush costs the
    // copy and is reported, but the data file stays.
    if (platform::UNFLUSHED_FILE_MAY_SHOW_FULL_SIZE) {
        EXPECT_EQ(fs_.injected(), 1) << "the copy was not flushed";
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_TRUE(has(console_, "Failed to copy file to")) << console_;
        return;
    }
    EXPECT_EQ(fs_.injected(), 0) << "the data file was read back, or the copy flushed: " << console_;
    // The comparison reads through real_files(), past the read fault that is still planted in fs_.
    EXPECT_EQ(read_file_bytes(real_files(), copy), read_file_bytes(real_files(), main));
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(main));
    EXPECT_EQ(fs::status(copy).permissions(), fs::status(main).permissions());
}

TEST_F(store_test, container_holds_the_block_as_received) {
    start("FILE_TYPE, summary_csv+tsn\nDATA_SYNC, on\n");
    upload_session s = session({});
    run(s);
    for (const fs::path& p : {root_ / "data" / "+plus_tsn" / "north" / (NAME + ".tsn"),
                              app_ / "+plus_tsn" / "north" / (NAME + ".tsn")}) {
        SCOPED_TRACE(p);
        const std::string c = read_file_bytes(real_files(), p);
        // A head of 64 bytes plus the block of 128448 bytes.
        ASSERT_EQ(c.size(), 128512U);
        // The head holds the ID filled up with NULs to 10 bytes, the file name of 14 digits and
        // ".tsn" in the next 18, and 36 zero bytes: 10 + 18 + 36 = 64. The string is built with an
        // explicit length because it contains NULs.
        EXPECT_EQ(c.substr(0, 10), std::string("A01\0\0\0\0\0\0\0", 10));
        EXPECT_EQ(c.substr(10, 18), NAME + ".tsn");
        EXPECT_EQ(c.substr(28, 36), std::string(36, '\0'));
        EXPECT_EQ(c.substr(64), std::string(block_.begin(), block_.end()));
    }
}

TEST_F(store_test, full_csv_has_a_line_per_sample) {
    start("FILE_TYPE, csv\nDATA_SYNC, off\n");
    upload_session s = session({});
    run(s);
    const std::string text = read_file_bytes(real_files(), root_ / "data" / "north" / (NAME + ".csv"));
    // Two lines for Ident and Tag, 39 further head lines and one line for each of the 32000
    // samples. The byte order mark adds no line.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), 2U + 39U + 32000U);
}

TEST_F(store_test, low_battery_is_announced_and_stored) {
    start("DATA_SYNC, off\nFILE_TYPE, summary_csv\n");
    upload_session s = session({.vbat = 2.50});
    run(s);
    EXPECT_TRUE(fs::exists(root_ / "data" / "north" / (NAME + ".csv")));
    // The voltage is emphasised on its own line, and the banner follows on the next line after a
    // bell character. The log marks the same upload with **LOW** instead.
    EXPECT_TRUE(has(console_, std::string(stn.style.strng) + "Vbat = 2.500 [V]" + std::string(stn.style.norm) + "\n\a    " +
                                  std::string(stn.style.strng) + "*** Low Battery * Low Battery"))
        << console_;
    EXPECT_TRUE(has(log_, "north(A01): Vbat = 2.500 [V] **LOW**")) << log_;
}

// A battery value that is not a number, or plus infinity, is no hardware
// error code (those are negative): the upload is stored and the value shown
// as it is.
TEST_F(store_test, battery_value_not_finite_is_stored) {
    struct row {
        double vbat;
        const char* text;
    };
    const row rows[] = {{std::numeric_limits<double>::quiet_NaN(), "Vbat = nan [V]"},
                        {std::numeric_limits<double>::infinity(), "Vbat = inf [V]"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // Clearing the root is enough between rows, because with DATA_SYNC off no copy goes to the
        // application folder.
        fs::remove_all(root_);
        start("DATA_SYNC, off\nFILE_TYPE, summary_csv\n");
        upload_session s = session({.vbat = r.vbat});
        run(s);
        EXPECT_TRUE(fs::exists(root_ / "data" / "north" / (NAME + ".csv")));
        EXPECT_TRUE(has(console_, r.text)) << console_;
        EXPECT_FALSE(has(console_, "HW error")) << console_;
        EXPECT_FALSE(has(console_, "Data not saved")) << console_;
        EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, T + 0.25);
        // The stored status survives a restart with the value.
        stn.cnf()->save_stat();
        // A second configuration object over the same folders reads the saved status back, just as
        // a restart would.
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, sink_.out_sink(), sink_.err_sink()));
        EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, T + 0.25);
        EXPECT_TRUE(std::isnan(stn.cnf()->stat_snapshot().data.at("north").last_vbat));  // JSON has no infinity
    }
}

// ---- Faults of the file system --------------------------------------------------------

// The application folder goes away (a network share drops): uploads are still
// stored in the data tree and the status is updated; the copy is skipped, the
// folder is not made anew on the local disk, and the operator is told once.
// When the folder is back, copies are made again.
TEST_F(store_test, application_folder_gone_keeps_storing_in_the_data_tree) {
    start("FILE_TYPE, summary_csv\nDATA_SYNC, on\n");
    const fs::path away = dir_ / "share-unmounted";
    // Renaming makes the folder vanish with its contents intact, so it can be brought back below
    // as a share that is mounted again.
    fs::rename(app_, away);
    for (int i = 0; i < 2; ++i) {
        // Samples one minute apart get names of their own, 20240314100000 and 20240314100100, so
        // the second store does not replace the first.
        upload_session s = session({.sample_ts = T + 0.25 + 60 * i});
        run(s);
        EXPECT_TRUE(has(console_, "Failed to copy file to")) << console_;
        // The failed copy is reported for each upload, but the notice about the folder itself
        // appears only for the first, because the station remembers that this place is failing.
        EXPECT_EQ(has(console_, "Copy in the application folder: "), i == 0) << console_;
    }
    EXPECT_FALSE(fs::exists(app_));
    EXPECT_EQ(files_under(root_ / "data"), (std::vector<std::string>{"north/20240314100000.csv",
                                                                     "north/20240314100100.csv"}));
    EXPECT_TRUE(stn.FILE_SAVED);
    EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, T + 60.25);

    fs::rename(away, app_);
    upload_session s = session({.sample_ts = T + 120.25});
    run(s);
    // The first copy that succeeds ends the remembered fault, and the operator is told of that
    // too.
    EXPECT_TRUE(has(console_, "Copy in the application folder: works again")) << console_;
    EXPECT_TRUE(fs::exists(app_ / "north" / "20240314100200.csv"));
}

TEST_F(store_test, data_file_faults_are_reported_and_survived) {
    struct row {
        const char* what;
        test::file_op op;
        int err;
    };
    // The faults strike at different steps of writing one file: opening it, writing, flushing, and
    // the rename that gives the finished temporary file its final name. Each must lead to the same
    // report and leave nothing behind.
    const row rows[] = {{"disk full", test::file_op::write, ENOSPC},
                        {"I/O error", test::file_op::sync, EIO},
                        {"no free descriptor", test::file_op::open, EMFILE},
                        {"rename fails", test::file_op::rename, EIO}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(root_);
        // A place already known to fail is not announced again, so without this the "Data file: "
        // notice would be missing from the second row on.
        stn.faults.failing.clear();  // each case starts with no fault known
        start("FILE_TYPE, summary_csv\nDATA_SYNC, on\n");
        test::fault_env& env = fs_;
        env.add({r.op, "/data/north/", r.err});
        {
            // The scope closes before the checks below look at the folders.
            const test::fault_env_scope in_force(env);
            upload_session s = session({});
            ASSERT_NO_THROW(run(s));
        }
        EXPECT_TRUE(has(console_, "north(A01): Failed to save data to")) << console_;
        EXPECT_TRUE(has(console_, "Data file: ")) << console_;
        EXPECT_TRUE(has(log_, "Failed to save data to")) << log_;
        EXPECT_EQ(files_under(root_ / "data"), std::vector<std::string>{}) << "no temporary file left";
        // A copy must not exist without its data file, even though the application folder itself
        // works here.
        EXPECT_FALSE(fs::exists(app_ / "north" / (NAME + ".csv")));
    }
}

// ---- Uploads that are not stored ---------------------------------------------------------

TEST_F(store_test, uploads_that_are_not_stored) {
    struct row {
        const char* name;
        upload_spec spec;
        std::string tag;          // the session's tag
        std::string console;      // part of the console output
        std::string log;          // part of the event log ("" : none expected)
    };
    // The size must match exactly: 128447 bytes are refused, and so are 128453, which are not cut
    // down to one block. Minus infinity counts as a hardware error because it is negative, unlike
    // plus infinity, which is stored. In the tag rows block and record are good, so only the tag
    // can be the reason for the refusal.
    const row rows[] = {
        {"one byte short", {.length = MEASURE_BLOCK_SIZE - 1}, "north",
         std::string(stn.style.strng) + "!! Received 128447 byte (!=128448) of data; " + std::string(stn.style.norm),
         "north(A01): Received 128447 byte (!=128448) of data; "},
        {"no data", {.length = 0}, "north", "Received None byte (!=128448) of data; ", "Received None byte"},
        {"beyond one block", {.length = MEASURE_BLOCK_SIZE + 5}, "north", "Received 128453 byte (!=128448)", ""},
        {"no accepted record", {.with_record = false}, "north", "$$! Data not saved...\n", ""},
        {"hardware error", {.vbat = -645.0, .version = 2000001}, "north",
         "\n" + std::string(stn.style.strng) + "*** HW error: POW_SW", "Vbat = -645.000 [V] **HW error** **HW error** POW_SW"},
        {"battery minus infinity", {.vbat = -std::numeric_limits<double>::infinity()}, "north",
         "*** HW error: unknown", ""},
        {"tag with a slash", {}, "../up", "cannot name a folder", "Failed to save data"},
        {"tag dot dot", {}, "..", "cannot name a folder", ""},
        {"tag backslash", {}, "a\\b", "cannot name a folder", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(root_);
        fs::remove_all(app_);
        start("FILE_TYPE, summary_csv\nDATA_SYNC, on\n");
        stn.FILE_SAVED = false;
        upload_session s = session(r.spec);
        // Set after session() has built an otherwise valid upload for north, so the tag is all
        // that changes.
        s.tagname = r.tag;
        run(s);
        EXPECT_TRUE(has(console_, r.console)) << console_;
        // An empty entry skips this check; it does not demand that the log be empty.
        if (!r.log.empty()) {
            EXPECT_TRUE(has(log_, r.log)) << log_;
        }
        EXPECT_TRUE(has(console_, "$$! Data not saved...\n")) << console_;
        EXPECT_EQ(files_under(root_ / "data"), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(app_ / "north"));
        EXPECT_FALSE(fs::exists(dir_ / "up")) << "nothing outside the data tree";
        EXPECT_FALSE(stn.FILE_SAVED);
        // Zero is what a fresh status holds, so a refused upload has left the node's entry
        // untouched.
        EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, 0.0);
    }
}

TEST_F(store_test, failed_conversion_is_reported_and_the_station_runs_on) {
    start("FILE_TYPE, csv\nDATA_SYNC, on\n");
    // The block has its full length and a record, so it passes the earlier checks and fails only
    // when the conversion meets a sampling rate of zero.
    upload_session s = session({.odr = 0.0});
    run(s);
    EXPECT_TRUE(has(console_, "north(A01): Data conversion failed")) << console_;
    EXPECT_TRUE(has(console_, "$$! Data not saved...\n"));
    EXPECT_EQ(files_under(root_ / "data"), std::vector<std::string>{});
}

TEST_F(store_test, second_step_report_line) {
    start("FILE_TYPE, summary_csv\n");
    upload_session s = session({});
    s.sec_init_msg = "2nd.Init";
    // The upload is complete and would be stored; this flag alone prevents it, and the report line
    // then begins with the text of sec_init_msg.
    s.save_data = false;  // save_all no
    run(s);
    EXPECT_TRUE(has(console_, "$$! 2nd.Init: Data not saved...\n")) << console_;
    EXPECT_EQ(files_under(root_ / "data"), std::vector<std::string>{});
}

// ---- Continuous mode ----------------------------------------------------------------------

TEST_F(store_test, continuous_mode_ends_at_the_threshold) {
    struct row {
        const char* name;
        upload_spec spec;
        bool quits;
    };
    // The limit of 3.2 comes from the last field of north's schedule line. Reaching it exactly
    // already ends the mode, and so does an upload without a block, which brings no battery value
    // to judge by.
    const row rows[] = {
        {"above", {.vbat = 3.3}, false},
        {"at", {.vbat = 3.2}, true},
        {"below", {.vbat = 3.0}, true},
        {"no block", {.length = 0}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove_all(root_);
        start("FILE_TYPE, summary_csv\n", "*, daily, 00:00, +01:00*?\nnorth, daily, 00:00, +00:10*?, 3.2\n");
        // If the node were not in continuous mode to begin with, the rows that expect the mode to
        // end would prove nothing.
        ASSERT_TRUE(stn.cnf()->is_cont_by_id("A01").on);
        upload_session s = session(r.spec);
        run(s);
        const std::string quit = "     *** Quit continuous mode";
        const auto first = console_.find(quit);
        EXPECT_EQ(first != std::string::npos, r.quits) << console_;
        if (first != std::string::npos) {
            // Searches again from just past the first hit, so a second announcement in the same
            // run would be found.
            EXPECT_EQ(console_.find(quit, first + 1), std::string::npos) << "once";
        }
        // The mode is switched off in the configuration itself, not just announced on the console.
        EXPECT_EQ(stn.cnf()->is_cont_by_id("A01").on, !r.quits);
    }
}

// ---- Timing dump ----------------------------------------------------------------------------

TEST_F(store_test, timing_dump_lines) {
    start("FILE_TYPE, summary_csv\n");
    // The fraction of 0.9996 makes the dump show the carried time 10:00:01.000.
    upload_session a = session({.sample_ts = T + 0.9996});
    a.clck_adj_dly = 1.0125;
    run(a, true);
    // Ten bytes are far too short to be stored, but the session still gets its line in the dump.
    upload_session b = session({.length = 10});
    run(b, true);
    const std::string dump = read_file_bytes(real_files(), root_ / "dev_dump" / "A01.txt");
    const auto lines = split_lines(dump);
    ASSERT_EQ(lines.size(), 2U) << dump;
    // vbat, old vbat, session seconds, factor, sample time, RSSI, temperature, version
    EXPECT_TRUE(lines[0].starts_with("3.100000,3.050000,")) << lines[0];
    EXPECT_TRUE(has(lines[0], ",1.012500,2024-03-14 10:00:01.000,")) << lines[0];
    // Seven commas make the eight fields listed above, ending with the version, printed as a bare
    // 3.
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), ','), 7);
    EXPECT_TRUE(lines[0].ends_with(",3")) << lines[0];
    // Without a full block the battery shows as zero, while the old voltage is still there because
    // it comes from the record.
    EXPECT_TRUE(lines[1].starts_with("0.000000,3.050000,")) << lines[1];
    // Four commas: the line has five fields instead of eight.
    EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ','), 4) << lines[1];
}

TEST_F(store_test, timing_dump_names) {
    start("FILE_TYPE, summary_csv\n");
    // Neither this session nor the next has a known ID, and both carry the name "unknown"; what
    // separates them for the dump is id_rejected.
    upload_session nobody = session({.length = 5, .with_record = false});
    nobody.ca_id = "unknown";  // no control message came
    nobody.tagname = "None";
    nobody.id_known = false;
    run(nobody, true);
    upload_session rejected = session({.length = 5, .with_record = false});
    rejected.ca_id = "unknown";
    rejected.id_known = false;
    rejected.id_rejected = true;
    run(rejected, true);
    EXPECT_EQ(files_under(root_ / "dev_dump"), std::vector<std::string>{"unknown.txt"});
    // Two sessions ran under the name "unknown", yet there is a single line: not every session
    // without a known ID leaves one.
    EXPECT_EQ(split_lines(read_file_bytes(real_files(), root_ / "dev_dump" / "unknown.txt")).size(), 1U);
}

TEST_F(store_test, timing_dump_rotates) {
    start("FILE_TYPE, summary_csv\n");
    const fs::path dump = root_ / "dev_dump" / "A01.txt";
    // 103424 bytes and a line end, enough to make the next dump rotate the file.
    write(dump, std::string(101 * 1024, 'x') + "\n");
    upload_session s = session({});
    run(s, true);
    EXPECT_TRUE(has(console_, "Log A01.txt rotated, now 1 additional generation(s)")) << console_;
    EXPECT_TRUE(has(log_, "Log A01.txt rotated, now 1 additional generation(s)")) << log_;
    // The old contents move away before the new line is written, so the fresh file holds that line
    // alone and A01_1.txt has the rest.
    EXPECT_EQ(split_lines(read_file_bytes(real_files(), dump)).size(), 1U);
    EXPECT_TRUE(fs::exists(root_ / "dev_dump" / "A01_1.txt"));
}

// ---- Uploads kept over a stop ---------------------------------------------------------

TEST(kept_file, holds_a_container_and_what_the_container_cannot) {
    set_tz("Asia/Tokyo");
    const std::vector<std::uint8_t> block = pack_block(sim::synthetic_block(2));
    // The ID has 16 characters and the time has digits beyond the milliseconds, so both would lose
    // something if they were taken from the container or from CSV text.
    const kept_upload k{"NODE-ID-OF-16-BY", "north", T + 0.123456789, T + 5.5, block};
    const std::vector<std::uint8_t> bytes = kept_file_bytes(k);
    // The kept file is longer than a container because a trailer with the ID, tag and times
    // follows it.
    ASSERT_GT(bytes.size(), CONTAINER_SIZE);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + CONTAINER_SIZE),
              container_bytes(k.id, NAME + ".tsn", block))
        << "its head is the container file FILE_TYPE tsn would store";
    const auto back = parse_kept_file(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, k.id) << "the whole ID, which the container cuts to 10 bytes";
    EXPECT_EQ(back->tag, k.tag);
    EXPECT_EQ(back->sample_ts, k.sample_ts) << "to the last bit: the CSV text shows the milliseconds";
    EXPECT_EQ(back->kept, k.kept);
    EXPECT_EQ(back->block, block);

    struct bad {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // A trailer that is complete and ends properly but lacks the ID, so the parser has to notice
    // the missing field and not a damaged text.
    const std::string no_id = R"({"tag":"north","sample_ts":1,"kept":1})"
                              "\n";
    // Uses the good container as its head, which leaves the trailer as the only possible reason
    // for refusal.
    std::vector<std::uint8_t> without_id(bytes.begin(), bytes.begin() + CONTAINER_SIZE);
    without_id.insert(without_id.end(), no_id.begin(), no_id.end());
    // Each row is a file that a torn or foreign write could leave. The parser must return nothing
    // for it, not a partly filled upload.
    const bad rows[] = {
        {"empty", {}},
        {"container only", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + CONTAINER_SIZE)},
        {"trailer cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 3)},
        {"no ID", without_id},
    };
    for (const bad& r : rows) EXPECT_FALSE(parse_kept_file(r.bytes)) << r.name;
}

// The stop's budget is spent while a worker still waits for its turn: its
// block is kept, not stored, and never stored cut short; the next start
// stores it byte for byte as the upload would have been stored, with its
// copy, and removes it. The node's status counts the upload at once.
TEST_F(store_test, an_upload_the_stop_leaves_no_time_for_is_kept_and_stored_at_the_next_start) {
    start("FILE_TYPE, csv\nDATA_SYNC, on\n");
    const fs::path main = root_ / "data" / "north" / (NAME + ".csv");
    const fs::path copy = app_ / "north" / (NAME + ".csv");
    {
        // A first store on arrival supplies the reference bytes that the store at the next start
        // must reproduce.
        upload_session s = session({});
        run(s);
    }
    const std::string stored = read_file_bytes(real_files(), main);
    // Makes sure the reference is the full CSV with 41 head lines and 32000 samples before
    // anything is compared with it.
    ASSERT_EQ(std::count(stored.begin(), stored.end(), '\n'), 41 + 32000);
    // With both files gone, finding them again later can only be the work of store_kept_uploads.
    fs::remove(main);
    fs::remove(copy);
    // The test has not called save_stat, so a newly built configuration forgets the first upload
    // and the count of the kept one can be seen.
    stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, sink_.out_sink(), sink_.err_sink()));
    ASSERT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, 0.0) << "a fresh status";

    upload_session s = session({});
    // Must be in place before the thread starts, or the worker would not have to wait and would
    // store the upload straight away.
    stn.LIVE_WORKERS.add("TCP-000001");  // the worker before it never ends
    std::thread worker([&] { evaluate_upload(s, *stn.cnf(), "TCP-000001", env()); });
    // Gives the worker time to get as far as its wait, so that the stop finds it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the waits are released: a worker woken first could find no stop in force and go
    // on to store the upload.
    stn.STOP_DECODE = true;  // the shutdown's budget is spent
    stn.LIVE_WORKERS.release_waits();
    // The session, the queues and the folders are looked at only after the thread has ended, so
    // nothing below races with it.
    worker.join();
    console_ = joined(drain(stn.PRT_Q));
    EXPECT_TRUE(s.kept);
    EXPECT_FALSE(fs::exists(main));
    EXPECT_FALSE(fs::exists(copy));
    const std::vector<std::string> kept = files_under(pending_dir(root_));
    ASSERT_EQ(kept.size(), 1U) << console_;
    // The name starts with the stem of the sample time, and a further part follows the dash before
    // the extension.
    EXPECT_TRUE(kept[0].starts_with(NAME + "-") && kept[0].ends_with(".tsn")) << kept[0];
    EXPECT_TRUE(has(console_, "$$ north(A01): station stopping: upload kept in ")) << console_;
    EXPECT_FALSE(has(console_, "Data not saved")) << console_;
    EXPECT_TRUE(has(joined(drain(stn.LOG_Q)), "north(A01): station stopping: upload kept in "));
    // The node's status already counts the upload while its block is still waiting in the pending
    // folder.
    EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, T + 0.25);
    EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_vbat, 3.1);

    // The next start.
    stn.STOP_DECODE = false;
    // The return value counts the uploads stored, not the files found.
    EXPECT_EQ(store_kept_uploads(stn, *stn.cnf(), env()), 1U);
    console_ = joined(drain(stn.PRT_Q));
    EXPECT_EQ(read_file_bytes(real_files(), main), stored);
    // The copy is compared with the same reference, so the mirror is made as completely as on
    // arrival.
    EXPECT_EQ(read_file_bytes(real_files(), copy), stored);
    // The kept file goes once its upload is stored; left in place, it would be stored again at
    // each start.
    EXPECT_TRUE(files_under(pending_dir(root_)).empty());
    EXPECT_TRUE(has(console_, "$$ north(A01): upload of 2024-03-14 10:00:00.250 kept at the last stop stored")) << console_;
    EXPECT_TRUE(has(console_, "1 upload(s) kept at the last stop stored")) << console_;
}

// A kept upload stored at the next start writes every file a store on
// arrival writes, byte for byte: the container files too, whose block comes
// from the kept file and not from the session's receive buffer. (One stop per
// station: each file type gets a fixture of its own.)
class kept_store_test : public store_test, public ::testing::WithParamInterface<const char*> {};

TEST_P(kept_store_test, a_kept_upload_is_stored_as_on_arrival) {
    start(GetParam());
    {
        upload_session s = session({});
        run(s);
    }
    std::map<std::string, std::string> on_arrival;
    // Collects both trees under full paths, because a data file and its copy share the same
    // relative name and would otherwise overwrite each other in the map.
    for (const fs::path& top : {root_ / "data", app_}) {
        for (const std::string& f : files_under(top)) {
            if (f.starts_with("north/") || f.starts_with("+plus_tsn/")) {
                on_arrival[platform::path_text(top / f)] = read_file_bytes(real_files(), top / f);
                // Removing while looping is fine here, since files_under has already returned a
                // finished list.
                fs::remove(top / f);
            }
        }
    }
    // With an empty map the comparison at the end would loop over nothing and pass.
    ASSERT_FALSE(on_arrival.empty());

    // The same spec gives the same names and bytes as the first session, so the two stores can be
    // compared directly.
    upload_session s = session({});
    stn.LIVE_WORKERS.add("TCP-000001");  // the worker before it never ends
    std::thread worker([&] { evaluate_upload(s, *stn.cnf(), "TCP-000001", env()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // As in the test above, the stop flag must be set before the waits are released.
    stn.STOP_DECODE = true;
    stn.LIVE_WORKERS.release_waits();
    worker.join();
    ASSERT_TRUE(s.kept);
    stn.STOP_DECODE = false;
    EXPECT_EQ(store_kept_uploads(stn, *stn.cnf(), env()), 1U);
    console_ = joined(drain(stn.PRT_Q));
    for (const auto& [path, bytes] : on_arrival) {
        const std::string again = read_file_bytes(real_files(), path);
        // Compares inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
        // contents of the files.
        EXPECT_TRUE(again == bytes) << path << ": " << again.size() << " bytes, " << bytes.size() << " on arrival";
    }
}

// A container alone, a container beside a CSV file, and a CSV file alone; the full csv type is
// covered by the test before.
INSTANTIATE_TEST_SUITE_P(file_types, kept_store_test,
                         ::testing::Values("FILE_TYPE, tsn\nDATA_SYNC, on\n", "FILE_TYPE, summary_csv+tsn\nDATA_SYNC, on\n",
                                           "FILE_TYPE, summary_csv\nDATA_SYNC, on\n"));

// A kept file that cannot be read back, or whose storage fails, stays for
// a later start and is reported; the others are stored.
TEST_F(store_test, kept_files_that_cannot_be_stored_stay) {
    start("FILE_TYPE, summary_csv\nDATA_SYNC, off\n");
    const fs::path dir = pending_dir(root_);
    const std::vector<std::uint8_t> block = pack_block(sim::synthetic_block(4));
    write_kept_upload(real_files(), dir, {"A02", "south", T, T, block});
    // This file reads back without trouble, but its tag cannot name a folder, so it fails only
    // when it is to be stored.
    write_kept_upload(real_files(), dir, {"A01", "../north", T, T, block});
    // Has the name of a kept file but no container inside, so it fails already at reading.
    write(dir / "20240314100000-00000000.tsn", "not a kept upload");
    // The two bad files must not keep the good one for south from being stored.
    EXPECT_EQ(store_kept_uploads(stn, *stn.cnf(), env()), 1U);
    console_ = joined(drain(stn.PRT_Q));
    EXPECT_TRUE(fs::exists(root_ / "data" / "south" / (NAME + ".csv")));
    // Three files were put in and one was stored, so the other two are still waiting.
    EXPECT_EQ(files_under(dir).size(), 2U);
    EXPECT_TRUE(has(console_, "20240314100000-00000000.tsn cannot be read back: left in place")) << console_;
    EXPECT_TRUE(has(console_, "could not be stored: left for the next start")) << console_;
    EXPECT_TRUE(has(console_, "the tag cannot name a folder")) << console_;
}

// ---- Sample times ahead of the station's clock --------------------------------------------

TEST(upload_store_text, sample_time_ahead_by_more_than_a_day) {
    struct row {
        double sample;  // relative to now
        bool ahead;
    };
    // The limit is exclusive: exactly 86400 s is still accepted and one millisecond more is not.
    // That step survives the addition to T, where doubles lie well under a microsecond apart. A
    // sample in the past is never ahead, while a time that is not a number counts as ahead.
    const row rows[] = {{0.0, false},       {-1e9, false},      {23 * 3600.0, false}, {86400.0, false},
                        {86400.001, true},  {86401.0, true},    {2.4e9, true},
                        {std::numeric_limits<double>::quiet_NaN(), true}};
    for (const auto& r : rows) EXPECT_EQ(sample_time_ahead(T + r.sample, T), r.ahead) << r.sample;
}

constexpr double T2099 = 4070876400.0;  // 2099-01-01 00:00:00 in Tokyo
const std::string NAME2099 = "20990101000000";

// An upload dated 2099 (a forged one, or a node whose clock went wrong)
// beside a genuine file of the same name: the genuine file and its copy stay
// as they were, the upload's files go, with the names and bytes they would
// have had, to private/future only; it is reported once and leaves the
// node's status alone.
TEST_F(store_test, upload_dated_ahead_is_stored_apart) {
    struct row {
        const char* params;
        fs::path tree;                    // where the tag folders are
        std::vector<std::string> apart;   // under TSRN_ROOT/private/future, in the order reported
    };
    const std::string csv = "north/" + NAME2099 + ".csv";
    const std::string tsn = "north/" + NAME2099 + ".tsn";
    const std::string plus = "+plus_tsn/north/" + NAME2099 + ".tsn";
    // The lists give the order in which the warning names the files, CSV first, which is not the
    // sorted order. In the second row the application folder is the only tree with tag folders.
    const row rows[] = {
        {"FILE_TYPE, summary_csv+tsn\nDATA_SYNC, on\n", root_ / "data", {csv, plus}},
        {"FILE_TYPE, tsn\nDATA_SYNC, off_app_only\n", app_, {tsn}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.params);
        fs::remove_all(root_);
        fs::remove_all(app_);
        // The row before leaves the clock in 2099, where this upload would not be ahead at all.
        FIXED_NOW = T;
        start(r.params);
        std::vector<fs::path> genuine;
        for (const auto& rel : r.apart) {
            genuine.push_back(r.tree / rel);
            // The genuine copy is added only when the application folder is not already the tree
            // itself, so no file is listed twice.
            if (r.tree != app_) genuine.push_back(app_ / rel);
        }
        // Each file's text contains its own path, so the check below would notice an overwritten
        // file and also one swapped for another.
        for (const auto& g : genuine) write(g, "genuine data of " + g.string());
        stn.FILE_SAVED = false;

        upload_session s = session({.sample_ts = T2099 + 0.25});
        run(s);

        for (const auto& g : genuine) EXPECT_EQ(read(g), "genuine data of " + g.string()) << g;
        EXPECT_EQ(files_under(r.tree / "north").size(), 1U);
        EXPECT_EQ(files_under(app_ / "north").size(), 1U);
        const fs::path apart = root_ / "private" / "future";
        // files_under returns sorted names, so a sorted copy is compared, while r.apart keeps the
        // order the message needs.
        std::vector<std::string> sorted = r.apart;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(files_under(apart), sorted);
        // An upload set apart does not count as a saved file, although it is not reported as "Data
        // not saved" either.
        EXPECT_FALSE(stn.FILE_SAVED);
        EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, 0.0);
        EXPECT_FALSE(has(console_, "Data not saved")) << console_;

        std::string where;
        for (const auto& rel : r.apart) {
            where += (where.empty() ? "" : " and ") + (apart / rel).make_preferred().string();  // "\\" on Windows
        }
        const std::string text = "Sample time 2099-01-01 00:00:00.250 is more than a day ahead of the station's time "
                                 "2024-03-14 10:00:00: stored apart in " + where + ", the node's status left as it was";
        const std::string warning = "\n" + std::string(stn.style.strng) + "!!\a north(A01): " + text;
        EXPECT_TRUE(has(console_, warning)) << console_;
        // The first and the last hit being the same position means that the text occurs exactly
        // once.
        EXPECT_EQ(console_.find(warning), console_.rfind(warning)) << "reported once";
        EXPECT_TRUE(has(log_, "north(A01): " + text)) << log_;
        EXPECT_EQ(log_.find(text), log_.rfind(text)) << "logged once";

        // The same upload on a station whose clock is in 2099 is stored in
        // the data tree: the files set apart hold exactly its bytes.
        std::vector<std::string> apart_bytes;
        for (const auto& rel : r.apart) apart_bytes.push_back(read(apart / rel));
        // The genuine files must go first, or the comparison could read them instead of what the
        // second run stores.
        for (const auto& g : genuine) fs::remove(g);
        // Moves the station's clock to the sample's date, so the same upload is no longer ahead
        // and takes the normal way.
        FIXED_NOW = T2099;
        upload_session normal = session({.sample_ts = T2099 + 0.25});
        run(normal);
        for (std::size_t i = 0; i < r.apart.size(); ++i) {
            EXPECT_TRUE(read(r.tree / r.apart[i]) == apart_bytes[i]) << r.apart[i];
        }
        EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, T2099 + 0.25);
    }
}

// 23 hours ahead lies within a day: stored as any upload.
TEST_F(store_test, upload_dated_23_hours_ahead_is_stored_normally) {
    start("FILE_TYPE, summary_csv\nDATA_SYNC, on\n");
    upload_session s = session({.sample_ts = T + 23 * 3600.0});
    run(s);
    // 10:00 on 14 March plus 23 hours is 09:00 on 15 March, which gives the name 20240315090000.
    EXPECT_EQ(files_under(root_ / "data"), std::vector<std::string>{"north/20240315090000.csv"});
    EXPECT_TRUE(fs::exists(app_ / "north" / "20240315090000.csv"));
    EXPECT_FALSE(fs::exists(root_ / "private" / "future"));
    EXPECT_EQ(stn.cnf()->stat_snapshot().data.at("north").last_ts_num, T + 23 * 3600.0);
    EXPECT_TRUE(stn.FILE_SAVED);
    EXPECT_FALSE(has(console_, "ahead")) << console_;
}

// A file set apart that cannot be written is reported like any data file
// and the station goes on; nothing reaches the tag folders instead.
TEST_F(store_test, upload_dated_ahead_that_cannot_be_written_is_reported) {
    start("FILE_TYPE, summary_csv\nDATA_SYNC, on\n");
    // The pattern matches only the place for uploads dated ahead, so a fallback into the data tree
    // would succeed and be seen below.
    fs_.add({test::file_op::write, "/private/future/", ENOSPC});
    {
        const test::fault_env_scope in_force(fs_);
        upload_session s = session({.sample_ts = T2099});
        ASSERT_NO_THROW(run(s));
    }
    EXPECT_TRUE(has(console_, "north(A01): Failed to save data to " + (root_ / "private" / "future" / "north").string()))
        << console_;
    EXPECT_TRUE(has(log_, "Failed to save data to")) << log_;
    EXPECT_EQ(files_under(root_ / "data"), std::vector<std::string>{});
    // The listing includes temporary files, so a half-written one left by the failed write would
    // show here.
    EXPECT_EQ(files_under(root_ / "private" / "future"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(app_ / "north"));
}

}  // namespace
}  // namespace tsn::testing
