// What becomes of an upload in the real station: the data file of each file
// type with the bytes expected from the block the node sent, where each
// data_sync mode puts it and its copy, the battery judgement (hardware error
// codes, the bits that count by version, low battery) that decides storing
// and warnings, a block that cannot be converted, the status report that
// follows each stored upload, and an upload dated far ahead, which data
// management lets push no genuine file out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "csv_reference.h"
#include "measure/saver.h"
#include "sim_run.h"
#include "synthetic_block.h"

namespace tsn::testing {
namespace {

constexpr double T0 = T0_TOKYO;  // 10:00:00, a slot of the simulator's 30-minute default schedule
const std::string BOM = "\xEF\xBB\xBF";

// The block tsn_node_sim sends for a seed, battery voltage and the summary
// values set with --block-set.
measure_block sent_block(std::uint32_t seed, double vbat, const std::map<int, double>& set = {}) {
    measure_block b = sim::synthetic_block(seed);
    b.summary[0] = vbat;
    for (const auto& [index, value] : set) b.summary.at(static_cast<std::size_t>(index)) = value;
    return b;
}

// A number as an option value, exactly.
std::string number_arg(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The text a data file of the CSV types must hold, made by the plain
// reference builder from the block sent.
std::string expected_csv(const std::string& id, const std::string& tag, double sample, const measure_block& b,
                         bool summary) {
    saver s;
    s.ID = id;
    s.ts = sample;
    s.FileName = local_text(sample, "%Y%m%d%H%M%S") + ".csv";
    s.dbldata = b.summary;
    s.bdata = b.words;
    return BOM + "Ident," + id + "\nTag," + tag + "\n" + reference_csv(s, summary);
}

// A container file: the ID and the file name in fields of 10 and 54 bytes
// filled with NUL, then the block as sent.
std::string expected_container(const std::string& id, const std::string& name, const measure_block& b) {
    std::string head(64, '\0');
    head.replace(0, id.size(), id);
    head.replace(10, name.size(), name);
    const auto block = pack_block(b);
    return head + std::string(block.begin(), block.end());
}

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Where two texts first differ, for a readable failure; empty when equal.
std::string first_difference(const std::string& got, const std::string& want) {
    if (got == want) return {};
    std::size_t at = 0, line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        if (got[at] == '\n') ++line;
        ++at;
    }
    const auto cut = [&](const std::string& s) {
        const auto b = s.rfind('\n', at == 0 ? 0 : at - 1);
        const auto start = b == std::string::npos ? 0 : b + 1;
        return s.substr(start, std::min<std::size_t>(120, s.find('\n', start) - start));
    };
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference in line " +
           std::to_string(line) + ":\n got: " + cut(got) + "\nwant: " + cut(want);
}

struct timespec mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

class storage_run : public upload_run {
protected:
    // One upload of a node at a sample time; the console output of its
    // evaluation, empty when the station did not finish it.
    std::string upload_at(const std::string& id, const std::string& tag, double sample, const std::string& extra) {
        const std::size_t from = mark();
        const auto r = upload("--id " + id + " --state regular --sample-time " + std::to_string(sample) + " " + extra);
        EXPECT_EQ(r.code, 0) << r.text;
        if (r.code != 0) return {};
        last_reply_ = r.json["reply"];
        last_sent_ = r.json["sent"];
        return wait_upload_end(tag, id, from);
    }

    // A fresh station root and application folder with one node, SIM0001
    // (sim-1), and a station started on them.
    void restart_fresh(const std::string& params) {
        stop_station();
        fs::remove_all(root_);
        fs::remove_all(app_);
        fs::create_directories(root_);
        start_station(params, 1);
    }

    // Files under a folder, relative to it, sorted.
    std::vector<std::string> relative_files(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& f : files_in(dir)) out.push_back(fs::relative(f, dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    nlohmann::json last_reply_;
    nlohmann::json last_sent_;
};

TEST_F(storage_run, each_file_type_is_stored_where_its_data_sync_mode_puts_it) {
    struct store_case {
        const char* file_type;
        const char* data_sync;
        const char* id;  // a container's ID field holds 10 bytes: LONGID0001 fills it
        const char* tag;
    };
    const store_case cases[] = {
        {"csv", "on", "SIM0001", "sim-1"},
        {"summary_csv", "off", "SIM0001", "sim-1"},
        {"summary_csv+tsn", "on", "SIM0001", "sim-1"},
        {"tsn", "off_app_only", "LONGID0001", "long-1"},
    };
    const double sample = T0 + 100.75;
    const std::string stamp = local_text(sample, "%Y%m%d%H%M%S");
    const measure_block block = sent_block(11, 3.1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file_type) + ", " + c.data_sync);
        stop_station();
        fs::remove_all(root_);
        fs::remove_all(app_);
        fs::create_directories(root_);
        ASSERT_EQ(run_sim("provision --root " + root_.string() + " --nodes 1 --prefix LONGID --tag-prefix long-").code, 0);
        start_station(std::string("FILE_TYPE, ") + c.file_type + "\nDATA_SYNC, " + c.data_sync + "\nDATA_GEN, 0\n", 1);
        const std::string shown = upload_at(c.id, c.tag, sample, "--seed 11 --vbat 3.1");
        ASSERT_FALSE(shown.empty()) << p_->output();
        EXPECT_NE(shown.find("Vbat = 3.100 [V]"), std::string::npos) << shown;

        const std::string type = c.file_type;
        const bool has_csv = type != "tsn";
        const bool has_container = type == "tsn" || type == "summary_csv+tsn";
        const std::string csv_name = stamp + ".csv", tsn_name = stamp + ".tsn";
        std::vector<std::string> stored;  // relative to the data root
        if (has_csv) stored.push_back(std::string(c.tag) + "/" + csv_name);
        if (type == "tsn") stored.push_back(std::string(c.tag) + "/" + tsn_name);
        if (type == "summary_csv+tsn") stored.push_back(std::string("+plus_tsn/") + c.tag + "/" + tsn_name);
        std::sort(stored.begin(), stored.end());

        const std::string sync = c.data_sync;
        const fs::path data_root = sync == "off_app_only" ? app_ : root_ / "data";
        std::vector<std::string> in_app;
        for (const char* sub : {c.tag, "+plus_tsn"}) {
            for (const auto& f : relative_files(app_ / sub)) in_app.push_back((fs::path(sub) / f).string());
        }
        std::sort(in_app.begin(), in_app.end());
        EXPECT_EQ(in_app, sync == "off" ? std::vector<std::string>{} : stored);
        if (sync == "off_app_only") {
            EXPECT_TRUE(files_in(root_ / "data").empty()) << "nothing in the station's own data tree";
        } else {
            EXPECT_EQ(relative_files(root_ / "data"), stored);
        }

        if (has_csv) {
            const std::string body = read(data_root / c.tag / csv_name);
            const std::string want = expected_csv(c.id, c.tag, sample, block, type != "csv");
            EXPECT_EQ(count_lines(body), 2U + 39U + (type == "csv" ? 32000U : 0U));
            EXPECT_EQ(body.rfind(BOM + "Ident," + c.id + "\nTag," + c.tag + "\nFileName," + csv_name + "\n", 0), 0U)
                << body.substr(0, 200);
            EXPECT_EQ(first_difference(body, want), "");
        }
        if (has_container) {
            const fs::path at = type == "tsn" ? data_root / c.tag / tsn_name : data_root / "+plus_tsn" / c.tag / tsn_name;
            const std::string bytes = read(at);
            EXPECT_EQ(bytes.size(), 128512U);
            EXPECT_TRUE(bytes == expected_container(c.id, tsn_name, block)) << "container differs from the block sent";
        }
        if (sync == "on") {
            for (const auto& rel : stored) {
                SCOPED_TRACE(rel);
                const fs::path src = data_root / rel, copy = app_ / rel;
                ASSERT_TRUE(fs::exists(copy));
                EXPECT_TRUE(read(src) == read(copy));
                const auto a = mtime_of(src), b = mtime_of(copy);
                EXPECT_EQ(a.tv_sec, b.tv_sec);
                EXPECT_EQ(a.tv_nsec, b.tv_nsec);
            }
        }
    }
}

TEST_F(storage_run, the_battery_value_decides_storing_and_warnings) {
    start_station("FILE_TYPE, summary_csv\nDATA_SYNC, off\nDATA_GEN, 0\n", 2);
    const std::string strong = "\x1b[101;93m", norm = "\x1b[0m";
    struct battery_case {
        double vbat;
        bool stored;
        std::string shown;   // in the upload's console output
        std::string logged;  // event-log entry after "sim-1(SIM0001): "; empty: none
    };
    // The block of the simulator carries version 3, so the TIMER and DEG_C
    // bits of an error code do not count.
    const battery_case cases[] = {
        {-645.0, false, strong + "*** HW error: POW_SW" + norm, "Vbat = -645.000 [V] **HW error** **HW error** POW_SW"},
        {-1245.0, false, strong + "*** HW error: POW_SW,FLASH_MEM,SPIFFS,ADXL345,SRAM" + norm,
         "Vbat = -1245.000 [V] **HW error** **HW error** POW_SW,FLASH_MEM,SPIFFS,ADXL345,SRAM"},
        {-23.0, false, strong + "*** HW error: unknown" + norm, "Vbat = -23.000 [V] **HW error** **HW error** unknown"},
        {-5.0, false, strong + "*** HW error: unknown" + norm, "Vbat = -5.000 [V] **HW error** **HW error** unknown"},
        // Code 128: no bit with a name, an empty list.
        {-1285.0, false, strong + "*** HW error: " + norm, "Vbat = -1285.000 [V] **HW error** **HW error**"},
        {2.5, true, "*** Low Battery * Low Battery * Low Battery * Low Battery * Low Battery * Low Battery * Low Battery ***",
         "Vbat = 2.500 [V] **LOW**"},
        {2.55, true, "Vbat = 2.550 [V]", ""},
        {3.1, true, "Vbat = 3.100 [V]", ""},
    };
    double sample = T0 + 100;
    int node = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vbat);
        // Each upload in a slot of its own (none repeats the slot of a
        // stored one), the two nodes in turn.
        sample += 1800;
        node = 3 - node;
        const std::string id = "SIM000" + std::to_string(node), tag = "sim-" + std::to_string(node);
        char vbat[32];
        std::snprintf(vbat, sizeof vbat, "%.3f", c.vbat);
        const std::string shown = upload_at(id, tag, sample, std::string("--vbat ") + vbat);
        ASSERT_FALSE(shown.empty()) << p_->output();
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Low Battery") != std::string::npos, c.vbat > 0 && c.vbat < 2.55) << shown;
        EXPECT_EQ(shown.find("HW error") != std::string::npos, c.vbat < 0) << shown;
        EXPECT_EQ(shown.find("$$! Data not saved...") != std::string::npos, !c.stored) << shown;
        if (!c.logged.empty()) {
            EXPECT_TRUE(wait_log(tag + "(" + id + "): " + c.logged)) << evtlog();
        }
        EXPECT_EQ(fs::exists(root_ / "data" / tag / (local_text(sample, "%Y%m%d%H%M%S") + ".csv")), c.stored);
    }
    EXPECT_EQ(evtlog().find("Vbat = 2.550 [V] **LOW**"), std::string::npos);
}

TEST_F(storage_run, timer_and_deg_c_bits_count_only_above_version_2000000) {
    start_station("FILE_TYPE, summary_csv\nDATA_SYNC, on\nDATA_GEN, 0\n", 2);
    const std::string strong = "\x1b[101;93m", norm = "\x1b[0m";
    struct bits_case {
        double vbat;
        double version;     // summary value 51 of the block
        std::string names;  // after "*** HW error: "
    };
    const bits_case cases[] = {
        {-23.0, 2000001.0, "TIMER"},    // code 2
        {-23.0, 2000000.0, "unknown"},  // the low bits cleared: code 0
        {-19.0, 2000000.5, "DEG_C"},    // code 1, a version just above the bound
        {-19.0, 2000000.0, "unknown"},
        {-675.0, 2000001.0, "POW_SW,TIMER,DEG_C"},  // code 67
        {-675.0, 2000000.0, "POW_SW"},
        {-1275.0, 4294967295.0, "POW_SW,FLASH_MEM,SPIFFS,ADXL345,SRAM,TIMER,DEG_C"},  // code 127
        {-1315.0, 2000001.0, "TIMER,DEG_C"},  // code 131: bit 128 has no name
        {-1315.0, 3.0, ""},                   // 128 left, not 0: an empty list
    };
    double sample = T0 + 100;
    int node = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(number_arg(c.vbat) + " with version " + number_arg(c.version));
        // Each upload in a slot of its own, the two nodes in turn.
        sample += 1800;
        node = 3 - node;
        const std::string id = "SIM000" + std::to_string(node), tag = "sim-" + std::to_string(node);
        const std::string shown =
            upload_at(id, tag, sample, "--vbat " + number_arg(c.vbat) + " --block-set 51=" + number_arg(c.version));
        ASSERT_FALSE(shown.empty()) << p_->output();
        EXPECT_EQ(last_sent_["block_set"], (nlohmann::json{{"51", c.version}})) << last_sent_.dump();
        char vtext[64];
        std::snprintf(vtext, sizeof vtext, "Vbat = %.3f [V]", c.vbat);
        EXPECT_NE(shown.find(strong + vtext + norm + "\n" + strong + "*** HW error: " + c.names + norm),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("$$! Data not saved..."), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Low Battery"), std::string::npos) << shown;
        const std::string entry = tag + "(" + id + "): " + vtext + " **HW error** **HW error** " + c.names + "\n";
        EXPECT_TRUE(wait_log(entry)) << entry << evtlog();
    }
    EXPECT_TRUE(files_in(root_ / "data").empty()) << p_->output();
    for (const char* tag : {"sim-1", "sim-2"}) EXPECT_TRUE(files_in(app_ / tag).empty()) << tag;
}

// A full conversion needs the sample rate (ODR) for its velocity step: a
// block with ODR 0 cannot be converted. That upload is reported and not
// stored, and the station goes on: the node's next upload is stored. The
// summary form does not use the rate and stores the block.
TEST_F(storage_run, a_block_that_cannot_be_converted_is_reported_and_the_next_one_stored) {
    struct odr_case {
        const char* file_type;
        bool converts;
    };
    const odr_case cases[] = {{"csv", false}, {"summary_csv", true}};
    const std::string strong = "\x1b[101;93m", failed = "sim-1(SIM0001): Data conversion failed: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file_type);
        restart_fresh(std::string("FILE_TYPE, ") + c.file_type + "\nDATA_SYNC, on\nDATA_GEN, 0\n");
        const bool summary = std::string(c.file_type) == "summary_csv";
        const double first = T0 + 100.5, next = T0 + 1900.5;
        const std::string first_name = local_text(first, "%Y%m%d%H%M%S") + ".csv";
        const std::string next_name = local_text(next, "%Y%m%d%H%M%S") + ".csv";

        const std::string shown = upload_at("SIM0001", "sim-1", first, "--seed 3 --vbat 3.1 --block-set 41=0");
        ASSERT_FALSE(shown.empty()) << p_->output();
        EXPECT_EQ(last_sent_["block_set"], (nlohmann::json{{"41", 0.0}})) << last_sent_.dump();
        EXPECT_EQ(shown.find(strong + "!!\a " + failed) != std::string::npos, !c.converts) << shown;
        EXPECT_EQ(shown.find("measurement block of node 'SIM0001' has ODR 0") != std::string::npos, !c.converts)
            << shown;
        EXPECT_EQ(shown.find("$$! Data not saved...") != std::string::npos, !c.converts) << shown;
        if (!c.converts) {
            EXPECT_TRUE(wait_log(failed)) << evtlog();
        }
        EXPECT_EQ(fs::exists(root_ / "data" / "sim-1" / first_name), c.converts);
        EXPECT_EQ(fs::exists(app_ / "sim-1" / first_name), c.converts);
        if (c.converts) {
            const std::string want = expected_csv("SIM0001", "sim-1", first, sent_block(3, 3.1, {{41, 0.0}}), true);
            EXPECT_EQ(first_difference(read(root_ / "data" / "sim-1" / first_name), want), "");
        }

        // The same node's next upload, in the next slot, with a good block.
        const std::string again = upload_at("SIM0001", "sim-1", next, "--seed 4 --vbat 3.1");
        ASSERT_FALSE(again.empty()) << p_->output();
        EXPECT_EQ(again.find("Data not saved"), std::string::npos) << again;
        const fs::path stored = root_ / "data" / "sim-1" / next_name;
        ASSERT_TRUE(fs::exists(stored)) << again;
        EXPECT_TRUE(fs::exists(app_ / "sim-1" / next_name));
        EXPECT_EQ(count_lines(read(stored)), 2U + 39U + (summary ? 0U : 32000U));
    }
}

TEST_F(storage_run, the_status_report_follows_each_stored_upload) {
    // SCHED_OFFSET 10: sim-2, the second node, wakes 10 s after each slot.
    start_station("VERBOSE, yes\nSCHED_OFFSET, 10\nFILE_TYPE, summary_csv\nDATA_SYNC, off\nDATA_GEN, 0\n", 2);
    const fs::path report = app_ / "status.txt";
    auto line_of = [&](const std::string& tag) {
        const std::string all = read(report);
        const auto at = all.find("\n" + tag + " ");
        return at == std::string::npos ? std::string() : all.substr(at + 1, all.find('\n', at + 1) - at - 1);
    };
    auto columns = [](const char* tag, const char* id, const char* last, const char* slot, double vbat, const char* next) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%-16s%-12s%-21s%-21s %6.3f  %-21s ", tag, id, last, slot, vbat, next);
        return std::string(buf);
    };
    const std::string never = columns("sim-2", "SIM0002", "None", "None", 0.0, "None");
    ASSERT_EQ(line_of("sim-2").rfind(never, 0), 0U) << read(report);
    EXPECT_NE(read(report).find("（Last update: None）"), std::string::npos) << read(report);

    const double sample = T0 + 100.75;
    const std::string shown = upload_at("SIM0002", "sim-2", sample, "--vbat 3.3");
    ASSERT_FALSE(shown.empty()) << p_->output();
    char vbat_text[64];
    std::snprintf(vbat_text, sizeof vbat_text, "Vbat = 3.300/%.3f [V]", last_reply_["fields"]["old_vdd3v3"].get<double>());
    EXPECT_NE(shown.find(vbat_text), std::string::npos) << shown;

    const std::string stored =
        columns("sim-2", "SIM0002", "2024-03-14 10:01:40", "2024-03-14 10:00:10", 3.3, "2024-03-14 10:30:10");
    const std::string line = line_of("sim-2");
    EXPECT_EQ(line.rfind(stored, 0), 0U) << read(report);
    EXPECT_TRUE(line.ends_with(" overdue!!!")) << line;
    EXPECT_EQ(line_of("sim-1").rfind(columns("sim-1", "SIM0001", "None", "None", 0.0, "None"), 0), 0U) << read(report);
    EXPECT_NE(read(report).find("（Last update: 2024-03-14 10:01:40）"), std::string::npos) << read(report);

    // Kept across a restart: the report written at the next start shows it.
    stop_station();
    fs::remove(report);
    p_ = std::make_unique<station_process>(dir_, station_process::mode::headless);
    ASSERT_TRUE(p_->wait_for("UDP Responder starting")) << p_->output();
    ASSERT_TRUE(fs::exists(report));
    EXPECT_EQ(line_of("sim-2").rfind(stored, 0), 0U) << read(report);
}

// A node whose sample time says 2099 (its clock went wrong, or the upload is
// forged), with DATA_GEN 1: its file goes to private/future, and the data
// management run after it and a genuine upload keeps the genuine file in
// the data tree and in the application folder. A file dated 2098 that an
// earlier station left in the tag folder is kept as well, and reported.
TEST_F(storage_run, an_upload_dated_2099_pushes_no_genuine_file_out) {
    write(root_ / "data" / "sim-1" / "20980101000000.csv", "stored before sample times were checked");
    start_station("SCHED30, disable\nFILE_TYPE, summary_csv\nDATA_SYNC, on\nDATA_GEN, 1\n", 1);
    const double ahead = 4070876400.0 + 100.5;  // 2099-01-01 00:01:40 in Tokyo
    const double genuine = T0 + 100.5;
    const std::string ahead_name = local_text(ahead, "%Y%m%d%H%M%S") + ".csv";
    const std::string genuine_name = local_text(genuine, "%Y%m%d%H%M%S") + ".csv";

    const std::string shown = upload_at("SIM0001", "sim-1", ahead, "--vbat 3.1");
    ASSERT_FALSE(shown.empty()) << p_->output();
    const std::string report = "sim-1(SIM0001): Sample time " + local_text(ahead) +
                               ".500 is more than a day ahead of the station's time ";
    EXPECT_NE(shown.find(report), std::string::npos) << shown;
    const std::size_t from = mark();
    const std::string again = upload_at("SIM0001", "sim-1", genuine, "--vbat 3.1");
    ASSERT_FALSE(again.empty()) << p_->output();
    EXPECT_EQ(again.find("ahead"), std::string::npos) << again;

    // Data management starts 15 s after the last upload ended.
    ASSERT_TRUE(p_->wait_for(" Data Management complete", 40.0, from)) << p_->output();
    const std::vector<std::string> kept{genuine_name, "20980101000000.csv"};
    EXPECT_EQ(relative_files(root_ / "data" / "sim-1"), kept);
    EXPECT_EQ(relative_files(app_ / "sim-1"), kept);
    EXPECT_EQ(relative_files(root_ / "private" / "future"), std::vector<std::string>{"sim-1/" + ahead_name});
    EXPECT_TRUE(wait_log(report)) << evtlog();
    EXPECT_TRUE(wait_log("TSRN_ROOT/data/sim-1: 1 file(s) dated more than a day ahead of ")) << evtlog();
    EXPECT_NE(p_->output().find("not counted as generations (20980101000000.csv)", from), std::string::npos)
        << p_->output();
}

}  // namespace
}  // namespace tsn::testing
