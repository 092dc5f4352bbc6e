// Data management: trimming the primary data tree to its generations,
// mirroring it into the application folder, giving way to uploads, stop
// requests, double starts and failures.
#include "runtime/data_manage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/fatal.h"
#include "core/state.h"
#include "platform/files.h"
#include "station_tree.h"
#include "under_wine.h"

namespace tsn::testing {
namespace {

using names_t = std::vector<std::string>;
using totals_t = std::tuple<long long, long long, long long>;  // of the kind, kept, copied

// Entry names of a folder, sorted; none when the folder does not exist.
std::optional<names_t> entries(const fs::path& dir) {
    if (!fs::exists(fs::symlink_status(dir))) return std::nullopt;
    names_t out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> drain(text_queue& q) {
    std::vector<std::string> out;
    while (auto t = q.take()) out.push_back(std::move(*t));
    return out;
}

bool starts_with_any(const std::vector<std::string>& texts, std::string_view head) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(head); });
}

long long count_starting(const std::vector<std::string>& texts, std::string_view head) {
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(head); });
}

// Sets a file's access and modification times.
void set_times(const fs::path& p, timespec atime, timespec mtime) {
    int fd = -1;
    ASSERT_EQ(platform::open_file(p, platform::open_as::keep, platform::SHARED_FILE_PERMS, fd), 0) << p;
    EXPECT_EQ(platform::set_file_times(fd, atime, mtime), 0) << p;
    EXPECT_EQ(platform::close_file(fd), 0) << p;
}

platform::file_status status_of(const fs::path& p) {
    platform::file_status st;
    EXPECT_EQ(platform::file_status_of(p, st), 0) << p;
    return st;
}

class data_manage_run : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        stn.MY_RAISE_WAIT = 0;
        data_ = dir_ / "data";
        load_registry("n1,A01\nn2,A02\n", {"A01", "A02"});
    }
    void TearDown() override {
        stn.set_cnf(nullptr);
        station_test::TearDown();
    }

    void load_registry(std::string_view tags_conf, const std::vector<std::string>& key_ids) {
        make_station(tags_conf, key_ids);
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, cap_.out_sink(), cap_.err_sink()));
        stn.PRT_Q.clear();
        stn.LOG_Q.clear();
    }

    // Files (and, for names ending in "/", folders) under the test folder.
    void tree(const std::vector<std::string>& rel_paths) const {
        for (const auto& rel : rel_paths) {
            if (rel.ends_with('/')) {
                fs::create_directories(dir_ / rel);
            } else {
                write(dir_ / rel, "data of " + rel);
            }
        }
    }

    // Runs data management the way the listener starts it for a data_sync
    // setting: the application folder is the source when only it is kept,
    // and mirroring is on exactly for "on".
    void run(std::string_view file_type, std::string_view sync, long long data_gen) {
        const fs::path src = sync == "off_app_only" ? app_ : data_;
        data_manage(stn, src, app_, data_gen, file_type, sync == "on");
        take_messages();
    }

    void take_messages() {
        for (auto& t : drain(stn.PRT_Q)) shown_.push_back(std::move(t));
        for (auto& t : drain(stn.LOG_Q)) logged_.push_back(std::move(t));
    }

    // The shown lines that contain part.
    std::vector<std::string> shown_with(std::string_view part) const {
        std::vector<std::string> out;
        for (const auto& t : shown_) {
            if (t.find(part) != std::string::npos) out.push_back(t);
        }
        return out;
    }

    // Every completion line shown so far, after its time stamp.
    std::vector<std::string> completions() const {
        const std::string& pattern = default_texts().base[msg::m0060];
        std::vector<std::string> out;
        for (const auto& t : shown_with(pattern.substr(0, pattern.find('[')))) {
            EXPECT_TRUE(t.starts_with(std::string(stn.style.grbg) + "# ")) << t;
            out.push_back(t.substr(std::min(t.size(), STAMPED)));
        }
        return out;
    }

    // The completion lines of passes with these totals; the elapsed time is
    // 0 on the fixed station clock.
    std::vector<std::string> done(const std::vector<totals_t>& totals) const {
        std::vector<std::string> out;
        for (const auto& [kind, kept, copied] : totals) {
            out.push_back(fill(default_texts().base[msg::m0060], {kind, kept, copied, 0.0}) + std::string(stn.style.norm));
        }
        return out;
    }

    // Length of the colour and "# YYYY-mm-dd HH:MM:SS" ahead of a start or completion text.
    static inline const std::size_t STAMPED = COLOUR_STYLES.grbg.size() + 2 + 19;

    // Polls the console queue until a text equal to want was shown.
    bool wait_shown(std::string_view want) {
        for (int i = 0; i < 2000; ++i) {
            take_messages();
            if (std::find(shown_.begin(), shown_.end(), want) != shown_.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static bool wait_until(const std::function<bool()>& cond) {
        for (int i = 0; i < 2000; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    captured cap_;
    station stn{fs_};
    fs::path data_;
    std::vector<std::string> shown_;
    std::vector<std::string> logged_;
};

// A data management thread that a failing test still stops and joins.
class background_run {
public:
    background_run(station& stn, std::function<void()> body) : stn_(stn), t_(std::move(body)) {}
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;
    ~background_run() { join(); }
    void join() {
        if (!t_.joinable()) return;
        if (::testing::Test::HasFailure()) {
            stn_.STOP_DATA_MAN = true;
            stn_.UDP_TCP_STAT.clear();
        }
        t_.join();
    }

private:
    station& stn_;
    std::thread t_;
};

// ---- Trees before and after one run ----------------------------------------------

struct tree_case {
    const char* name;
    const char* file_type;
    const char* sync;  // "on", "off" or "off_app_only"
    long long data_gen;
    std::vector<std::string> before;  // under the test folder; "x/" is an empty folder
    // Folder (under the test folder) -> its entries afterwards; none: must not exist.
    std::map<std::string, std::optional<names_t>> after;
    std::vector<totals_t> totals;  // per pass
};

void PrintTo(const tree_case& c, std::ostream* os) { *os << c.name; }

class data_manage_tree : public data_manage_run, public ::testing::WithParamInterface<tree_case> {};

TEST_P(data_manage_tree, LeavesTheExpectedTrees) {
    const tree_case& c = GetParam();
#ifdef _WIN32
    if (std::string_view(c.name) == "MirrorNameDifferingOnlyInCaseIsKept") {
        GTEST_SKIP() << "Windows file names that differ only in case name the same file";
    }
#endif
    tree(c.before);
    run(c.file_type, c.sync, c.data_gen);
    for (const auto& [folder, want] : c.after) EXPECT_EQ(entries(dir_ / folder), want) << folder;
    EXPECT_EQ(completions(), done(c.totals));
    EXPECT_TRUE(logged_.empty()) << logged_.front();
    EXPECT_FALSE(stn.D_DIR_BUSY);
    EXPECT_FALSE(stn.STOP_DATA_MAN);
}

const names_t five_csv = {"01.csv", "02.csv", "03.csv", "04.csv", "05.csv"};

std::vector<std::string> under(const std::string& folder, const names_t& names) {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(folder + "/" + n);
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    cases, data_manage_tree,
    ::testing::Values(
        tree_case{"GenerationsTrimmedOtherKindsDeletedNewestMirrored",
                  "csv", "on", 3,
                  under("data/n1", {"01.csv", "02.csv", "03.csv", "04.CSV", "05.csv", "06.txt", "07.csv.bak"}) +
                      under("application_folder_of_the_station/n1", {"00.CSV", "02.csv", "notes.txt"}),
                  {{"data/n1", names_t{"03.csv", "04.CSV", "05.csv"}},
                   {"application_folder_of_the_station/n1", names_t{"03.csv", "04.CSV", "05.csv", "notes.txt"}}},
                  {{5, 3, 3}}},
        tree_case{"MirrorNameDifferingOnlyInCaseIsKept",
                  "csv", "on", 2,
                  under("data/n1", {"t01.csv", "t02.csv", "t03.csv"}) +
                      under("application_folder_of_the_station/n1", {"T03.CSV", "t01.csv"}),
                  {{"data/n1", names_t{"t02.csv", "t03.csv"}},
                   {"application_folder_of_the_station/n1", names_t{"T03.CSV", "t02.csv", "t03.csv"}}},
                  {{3, 2, 2}}},
        tree_case{"OffTrimsThePrimaryTreeAndOnlyCreatesMirrorFolders",
                  "csv", "off", 3,
                  under("data/n1", five_csv) + std::vector<std::string>{"data/n1/x.txt", "data/n2/"} +
                      under("application_folder_of_the_station/n1", {"00.csv"}),
                  {{"data/n1", names_t{"03.csv", "04.csv", "05.csv"}},
                   {"data/n2", names_t{}},
                   {"application_folder_of_the_station/n1", names_t{"00.csv"}},
                   {"application_folder_of_the_station/n2", names_t{}}},
                  {{5, 3, 0}}},
        tree_case{"OffAppOnlyTrimsTheApplicationFolderItself",
                  "csv", "off_app_only", 3,
                  under("application_folder_of_the_station/n1", five_csv) +
                      std::vector<std::string>{"application_folder_of_the_station/n1/x.txt"} +
                      under("data/n1", five_csv),
                  {{"application_folder_of_the_station/n1", names_t{"03.csv", "04.csv", "05.csv"}},
                   {"data/n1", five_csv}},
                  {{5, 3, 0}}},
        tree_case{"OnWithoutGenerationsMirrorsEverythingDeletesNothingOfTheKind",
                  "csv", "on", 0,
                  under("data/n1", five_csv) + std::vector<std::string>{"data/n1/x.txt"} +
                      under("application_folder_of_the_station/n1", {"00.csv"}),
                  {{"data/n1", five_csv},
                   {"application_folder_of_the_station/n1",
                    names_t{"00.csv", "01.csv", "02.csv", "03.csv", "04.csv", "05.csv"}}},
                  {{5, 5, 5}}},
        tree_case{"SummaryCsvAndContainersSecondPassInPlusTsn",
                  "summary_csv+tsn", "on", 2,
                  under("data/n1", {"01.csv", "02.csv", "03.csv", "03.tsn"}) +
                      under("data/+plus_tsn/n1", {"01.tsn", "02.tsn", "03.tsn", "03.csv"}),
                  {{"data/n1", names_t{"02.csv", "03.csv"}},
                   {"data/+plus_tsn/n1", names_t{"02.tsn", "03.tsn"}},
                   {"application_folder_of_the_station/n1", names_t{"02.csv", "03.csv"}},
                   {"application_folder_of_the_station/+plus_tsn", names_t{"n1"}},
                   {"application_folder_of_the_station/+plus_tsn/n1", names_t{"02.tsn", "03.tsn"}}},
                  {{3, 2, 2}, {3, 2, 2}}},
        tree_case{"SummaryCsvManagesCsvFiles",
                  "summary_csv", "on", 1,
                  under("data/n1", {"01.csv", "02.csv", "02.tsn"}),
                  {{"data/n1", names_t{"02.csv"}}, {"application_folder_of_the_station/n1", names_t{"02.csv"}}},
                  {{2, 1, 1}}},
        tree_case{"TsnManagesContainerFiles",
                  "tsn", "on", 1,
                  under("data/n1", {"01.tsn", "02.TSN", "02.csv"}),
                  {{"data/n1", names_t{"02.TSN"}}, {"application_folder_of_the_station/n1", names_t{"02.TSN"}}},
                  {{2, 1, 1}}},
        tree_case{"OnlyRegisteredTagFoldersAreTouched",
                  "csv", "on", 1,
                  under("data/zz", {"01.csv", "02.csv", "x.txt"}) +
                      std::vector<std::string>{"data/loose.txt", "data/n1/01.csv", "data/n1/02.csv",
                                               "data/n1/inner/x.txt"},
                  {{"data", names_t{"loose.txt", "n1", "zz"}},
                   {"data/zz", names_t{"01.csv", "02.csv", "x.txt"}},
                   {"data/n1", names_t{"02.csv", "inner"}},
                   {"data/n1/inner", names_t{"x.txt"}},
                   {"application_folder_of_the_station/zz", std::nullopt},
                   {"application_folder_of_the_station/n1", names_t{"02.csv"}}},
                  {{2, 1, 1}}},
        tree_case{"TotalsAddUpOverTagFolders",
                  "csv", "on", 2,
                  under("data/n1", {"01.csv", "02.csv", "03.csv"}) + under("data/n2", {"01.csv", "02.csv"}) +
                      under("application_folder_of_the_station/n2", {"02.csv"}),
                  {{"data/n1", names_t{"02.csv", "03.csv"}},
                   {"data/n2", names_t{"01.csv", "02.csv"}},
                   {"application_folder_of_the_station/n2", names_t{"01.csv", "02.csv"}}},
                  {{5, 4, 4}}},
        tree_case{"EmptySourceFolder",
                  "csv", "on", 2,
                  {"data/"},
                  {{"data", names_t{}}},
                  {{0, 0, 0}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Which folders are tag folders -------------------------------------------------

TEST_F(data_manage_run, NeverLeavesTheSourceFolderThroughLinksOrTagsThatAreNoPlainName) {
    load_registry("n1,A01\nn2,A02\n..,A03\n.,A04\n../outside,A05\n", {"A01", "A02", "A03", "A04", "A05"});
    ASSERT_EQ(stn.cnf()->ids().count("../outside"), 1U);
    tree({"outside/01.csv", "outside/02.csv", "outside/x.txt", "data/loose.txt", "data/n1/01.csv"});
    const bool link = make_link(dir_ / "outside", data_ / "n2", true);

    run("csv", "on", 1);

    EXPECT_EQ(entries(dir_ / "outside"), (names_t{"01.csv", "02.csv", "x.txt"}));
    EXPECT_EQ(entries(app_ / "n2"), std::nullopt);
    EXPECT_EQ(entries(data_), link ? (names_t{"loose.txt", "n1", "n2"}) : (names_t{"loose.txt", "n1"}));
    EXPECT_EQ(entries(app_ / "n1"), names_t{"01.csv"});
    EXPECT_EQ(completions(), done({{1, 1, 1}}));
}

// ---- When a file is copied ------------------------------------------------------------

constexpr timespec SRC_MTIME{1710378000, 250'000'000};
constexpr timespec SRC_ATIME{1710377000, 123'456'789};

timespec plus_ms(timespec t, long ms) {
    t.tv_nsec += ms * 1'000'000;
    while (t.tv_nsec >= 1'000'000'000) {
        t.tv_nsec -= 1'000'000'000;
        ++t.tv_sec;
    }
    while (t.tv_nsec < 0) {
        t.tv_nsec += 1'000'000'000;
        --t.tv_sec;
    }
    return t;
}

struct copy_case {
    const char* name;
    std::optional<std::string> mirror_bytes;  // none: no mirror file
    long mirror_mtime_ms;                     // relative to the source's
    std::optional<std::string> detail;        // the verbose reason; none: not copied
};

void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

class data_manage_copy : public data_manage_run, public ::testing::WithParamInterface<copy_case> {};

TEST_P(data_manage_copy, CopiesWhenSizeOrTimeDiffer) {
    const copy_case& c = GetParam();
    stn.VERBOSE = true;
    const fs::path src = data_ / "n1" / "01.csv";
    const fs::path dst = app_ / "n1" / "01.csv";
    write(src, "abcd");
    set_times(src, SRC_ATIME, SRC_MTIME);
    if (c.mirror_bytes) {
        write(dst, *c.mirror_bytes);
        set_times(dst, SRC_ATIME, plus_ms(SRC_MTIME, c.mirror_mtime_ms));
    }

    run("csv", "on", 0);

    const bool copied = c.detail.has_value();
    EXPECT_EQ(read(dst), copied ? std::string("abcd") : *c.mirror_bytes);
    EXPECT_EQ(completions(), done({{1, 1, copied ? 1 : 0}}));
    EXPECT_EQ(starts_with_any(shown_, "### copy@data\\manage: " + src.string() + " -> " + dst.string()), copied);
    if (copied) {
        EXPECT_TRUE(starts_with_any(shown_, "###      " + *c.detail)) << *c.detail;
    }
    EXPECT_EQ(entries(app_ / "n1"), names_t{"01.csv"});  // no temporary file left
}

INSTANTIATE_TEST_SUITE_P(
    cases, data_manage_copy,
    ::testing::Values(
        copy_case{"MissingMirrorFile", std::nullopt, 0, "dst not exists"},
        copy_case{"SameSizeTimeWithinTolerance", "wxyz", 4, std::nullopt},
        copy_case{"SameSizeTimeEarlierWithinTolerance", "wxyz", -5, std::nullopt},
        copy_case{"SameSizeTimeBeyondTolerance", "wxyz", 6,
                  "size 4/4 (same), mtime 1710378000.250/1710378000.256 (abs_delta: 0.006)"},
        copy_case{"SameSizeTimeEarlierBeyondTolerance", "wxyz", -250,
                  "size 4/4 (same), mtime 1710378000.250/1710378000.000 (abs_delta: 0.250)"},
        copy_case{"SizeDiffersSameTime", "wxyzw", 0,
                  "size 4/5 (different), mtime 1710378000.250/1710378000.250 (abs_delta: 0.000)"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(data_manage_run, CopyCarriesModeAndTimesSoTheNextRunCopiesNothing) {
    tree({"data/n1/01.csv", "data/n1/02.csv", "data/n2/01.csv"});
    fs::permissions(data_ / "n1" / "01.csv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::permissions(data_ / "n1" / "02.csv", fs::perms::owner_all | fs::perms::others_read);
    set_times(data_ / "n1" / "01.csv", SRC_ATIME, SRC_MTIME);
    // As the file system keeps it (Windows: to 100 ns), before the copy
    // reads the file and may move it.
    const timespec src_atime = status_of(data_ / "n1" / "01.csv").atime;
    EXPECT_EQ(src_atime.tv_sec, SRC_ATIME.tv_sec);

    run("csv", "on", 3);
    run("csv", "on", 3);

    EXPECT_EQ(completions(), done({{3, 3, 3}, {3, 3, 0}}));
    // Times first: reading a file may move its access time.
    const platform::file_status d = status_of(app_ / "n1" / "01.csv");
    // Under wine the copy's access time is the time of the run: wine's own
    // (the platform floor's tests show the time set and read back there).
    const bool atime_kept = !platform::under_wine();
    if (atime_kept) {
        EXPECT_EQ(d.atime.tv_sec, src_atime.tv_sec);
        EXPECT_EQ(d.atime.tv_nsec, src_atime.tv_nsec);
    }
    for (const char* rel : {"n1/01.csv", "n1/02.csv", "n2/01.csv"}) {
        const platform::file_status s_st = status_of(data_ / rel);
        const platform::file_status d_st = status_of(app_ / rel);
        EXPECT_EQ(d_st.perms, s_st.perms) << rel;
        EXPECT_EQ(d_st.mtime.tv_sec, s_st.mtime.tv_sec) << rel;
        EXPECT_EQ(d_st.mtime.tv_nsec, s_st.mtime.tv_nsec) << rel;
        EXPECT_EQ(read(app_ / rel), read(data_ / rel)) << rel;
    }
    if (!atime_kept) GTEST_SKIP() << "the copy's access time: wine shows the time of the run";
}

// ---- Console lines ---------------------------------------------------------------------

TEST_F(data_manage_run, ShowsStartProgressAndCompletionOfEachPass) {
    stn.VERBOSE = true;
    tree({"data/n1/01.csv", "data/n1/02.csv", "data/n1/03.csv", "data/n2/", "data/+plus_tsn/n2/01.tsn"});

    run("summary_csv+tsn", "on", 2);

    const std::string grbg(stn.style.grbg);
    const std::string norm(stn.style.norm);
    const std::vector<std::string> starts = shown_with(default_texts().base[msg::m0050]);
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_TRUE(starts[0].ends_with(default_texts().base[msg::m0050] + norm)) << starts[0];
    EXPECT_TRUE(starts[1].ends_with(default_texts().base[msg::m0050] + " (+plus_tsn)" + norm)) << starts[1];
    for (const auto& t : starts) EXPECT_TRUE(t.starts_with(grbg + "# ")) << t;
    EXPECT_EQ(starts[0].size(), STAMPED + default_texts().base[msg::m0050].size() + norm.size());

    const std::string pad(18, ' ');  // the tag left-aligned in 20 columns
    EXPECT_EQ(shown_with("#### data_manage["), (std::vector<std::string>{
                                                     "#### data_manage[001/002]@n1" + pad + "3->2/2",
                                                     "#### data_manage[002/002]@n2" + pad + "0->0/0",
                                                     "#### data_manage[001/001]@n2" + pad + "1->1/1",
                                                 }));
    EXPECT_EQ(completions(), done({{3, 2, 2}, {1, 1, 1}}));
    // No upload ran: the tree was never given back and taken again.
    EXPECT_TRUE(shown_with("** ").empty()) << shown_with("** ").front();
}

// ---- Double start and a missing source folder ------------------------------------------

TEST_F(data_manage_run, DoubleStartOnlyReports) {
    tree({"data/n1/01.csv", "data/n1/02.csv", "data/n1/x.txt"});
    stn.D_DIR_BUSY = true;

    run("csv", "on", 1);

    EXPECT_TRUE(stn.D_DIR_BUSY);
    EXPECT_EQ(entries(data_ / "n1"), (names_t{"01.csv", "02.csv", "x.txt"}));
    EXPECT_FALSE(fs::exists(app_ / "n1"));
    EXPECT_EQ(logged_, std::vector<std::string>{default_texts().base[msg::m0030]});
    ASSERT_EQ(shown_.size(), 1U);
    EXPECT_TRUE(shown_[0].starts_with(std::string(stn.style.strng) + "# ")) << shown_[0];
    EXPECT_TRUE(shown_[0].ends_with(default_texts().base[msg::m0040] + std::string(stn.style.norm))) << shown_[0];
}

TEST_F(data_manage_run, MissingSourceFolderIsReportedAndTheTreeNotTaken) {
    run("csv", "on", 1);

    EXPECT_FALSE(stn.D_DIR_BUSY);
    EXPECT_FALSE(stn.STOP_DATA_MAN);
    ASSERT_EQ(logged_.size(), 1U);
    EXPECT_TRUE(logged_[0].starts_with("No src dir (")) << logged_[0];
    // In the operator's words: what failed on which path, no C++ type name.
    EXPECT_EQ(logged_[0].find("filesystem"), std::string::npos) << logged_[0];
    EXPECT_EQ(logged_[0].find("('"), std::string::npos) << logged_[0];
    EXPECT_NE(logged_[0].find(data_.string()), std::string::npos) << logged_[0];
    EXPECT_EQ(count_starting(shown_, "No src dir ("), 1);
    EXPECT_TRUE(completions().empty());
}

// ---- Giving way to uploads ---------------------------------------------------------------

TEST_F(data_manage_run, UploadInProgressPausesTheRunUntilItEnds) {
    stn.VERBOSE = true;
    tree({"data/n1/01.csv", "data/n1/02.csv", "data/n1/03.csv"});
    stn.UDP_TCP_STAT.mark("A01", FIXED_NOW);

    background_run dm(stn, [this] { data_manage(stn, data_, app_, 2, "csv", true); });
    ASSERT_TRUE(wait_shown("** Stop data_manage"));
    ASSERT_TRUE(wait_until([this] { return !stn.D_DIR_BUSY; }));
    // While paused the tree is the upload's: nothing trimmed or mirrored yet,
    // and the upload may store its file.
    EXPECT_EQ(entries(data_ / "n1"), (names_t{"01.csv", "02.csv", "03.csv"}));
    EXPECT_FALSE(fs::exists(app_ / "n1"));
    write(data_ / "n1" / "04.csv", "new upload");
    EXPECT_FALSE(stn.D_DIR_BUSY);

    stn.UDP_TCP_STAT.unmark("A01");
    dm.join();
    take_messages();

    EXPECT_EQ(entries(data_ / "n1"), (names_t{"03.csv", "04.csv"}));
    EXPECT_EQ(entries(app_ / "n1"), (names_t{"03.csv", "04.csv"}));
    EXPECT_EQ(completions(), done({{4, 2, 2}}));
    EXPECT_TRUE(starts_with_any(shown_, "** Start data_manage"));
    EXPECT_FALSE(stn.D_DIR_BUSY);
}

TEST_F(data_manage_run, UploadUnfinishedForTenMinutesNoLongerHoldsTheRun) {
    tree({"data/n1/01.csv", "data/n1/02.csv"});
    stn.UDP_TCP_STAT.mark("A01", FIXED_NOW);
    FIXED_NOW += 601;

    run("csv", "on", 1);

    EXPECT_TRUE(stn.UDP_TCP_STAT.empty());
    EXPECT_EQ(entries(data_ / "n1"), names_t{"02.csv"});
    EXPECT_EQ(completions(), done({{2, 1, 1}}));
}

TEST_F(data_manage_run, StopRequestEndsTheRunAtItsNextCheck) {
    stn.VERBOSE = true;
    tree({"data/n1/01.csv", "data/n1/02.csv", "data/n1/x.txt", "data/n2/01.csv", "data/+plus_tsn/n1/01.tsn",
          "data/+plus_tsn/n1/02.tsn"});
    stn.UDP_TCP_STAT.mark("A01", FIXED_NOW);

    background_run dm(stn, [this] { data_manage(stn, data_, app_, 1, "summary_csv+tsn", true); });
    ASSERT_TRUE(wait_shown("** Stop data_manage"));
    stn.STOP_DATA_MAN = true;
    dm.join();
    take_messages();

    EXPECT_EQ(entries(data_ / "n1"), (names_t{"01.csv", "02.csv", "x.txt"}));
    EXPECT_EQ(entries(data_ / "n2"), names_t{"01.csv"});
    EXPECT_EQ(entries(data_ / "+plus_tsn" / "n1"), (names_t{"01.tsn", "02.tsn"}));
    EXPECT_FALSE(fs::exists(app_ / "n1"));
    // Both passes started, each ended at its first check with what it had done.
    EXPECT_EQ(completions(), done({{0, 0, 0}, {0, 0, 0}}));
    EXPECT_FALSE(stn.D_DIR_BUSY);
    EXPECT_TRUE(stn.RUN_TCP);  // a stop is no failure
    EXPECT_TRUE(logged_.empty());
}

// ---- The pause point itself -----------------------------------------------------------------

struct check_case {
    const char* name;
    std::optional<double> upload_age;  // seconds since the time request; none: no node marked
    bool connected;                    // the node proved its key at its request's time
    bool stop;
    bool verbose;
    bool busy_before;
    bool entry_left;
    std::vector<std::string> shown;
};

void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

class data_manage_check : public data_manage_run, public ::testing::WithParamInterface<check_case> {};

TEST_P(data_manage_check, TakesTheTreeWhenNoUploadRuns) {
    const check_case& c = GetParam();
    if (c.upload_age) stn.UDP_TCP_STAT.mark("A01", FIXED_NOW - *c.upload_age);
    if (c.upload_age && c.connected) stn.UDP_TCP_STAT.connected("A01", FIXED_NOW - *c.upload_age);
    stn.STOP_DATA_MAN = c.stop;
    stn.VERBOSE = c.verbose;
    stn.D_DIR_BUSY = c.busy_before;

    dm_run_waits run;
    chk_tcp_threads(stn, run);

    EXPECT_TRUE(stn.D_DIR_BUSY);
    EXPECT_EQ(stn.UDP_TCP_STAT.contains("A01"), c.entry_left);
    EXPECT_EQ(drain(stn.PRT_Q), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    cases, data_manage_check,
    ::testing::Values(
        check_case{"NoUploadTakesTheTree", std::nullopt, false, false, true, false, false, {"** Start data_manage"}},
        check_case{"NoUploadKeepsTheTree", std::nullopt, false, false, true, true, false, {}},
        check_case{"NoUploadQuiet", std::nullopt, false, false, false, false, false, {}},
        check_case{"StaleUploadDropped", 601.0, false, false, true, true, false, {}},
        check_case{"StaleUploadDroppedQuiet", 601.0, false, false, false, true, false, {}},
        check_case{"StaleConnectedUploadDropped", 601.0, true, false, true, false, false, {"** Start data_manage"}},
        // Past its connect wait an unconnected mark holds nothing but stays.
        check_case{"UnconnectedPastItsWait", MARK_CONNECT_WAIT, false, false, true, true, true, {}},
        check_case{"UnconnectedPastItsWaitTakesTheTree", 300.0, false, false, true, false, true,
                   {"** Start data_manage"}},
        check_case{"StopDuringUploadReturnsAtOnce", 0.0, false, true, true, false, true, {}},
        check_case{"StopDuringConnectedUploadReturnsAtOnce", 500.0, true, true, true, false, true, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// A station clock that moves on by TICK_STEP at every reading: a pause point
// polls the clock once per round, so it sees time pass without the test
// waiting for it (each round still sleeps 0.1 s of real time).
std::atomic<double> TICK_NOW{0.0};
std::atomic<double> TICK_STEP{2.0};
double ticking_clock() noexcept { return TICK_NOW.fetch_add(TICK_STEP.load()); }

class data_manage_pause : public data_manage_run {
protected:
    void SetUp() override {
        data_manage_run::SetUp();
        TICK_NOW = T0_TOKYO;
        TICK_STEP = 2.0;
        fs_.clock = &ticking_clock;
    }
    // The clock, without moving it.
    static double now() { return TICK_NOW.load(); }

    // One pause point on this thread: the station-clock seconds it paused.
    double paused(dm_run_waits& run) {
        const double from = now();
        chk_tcp_threads(stn, run);
        EXPECT_TRUE(stn.D_DIR_BUSY);
        return now() - from;
    }
};

TEST_F(data_manage_pause, ANodeThatNeverConnectsHoldsTheRunForItsConnectWaitOnly) {
    // A host sends time requests under A01 all the while: the first one counts.
    stn.UDP_TCP_STAT.mark("A01", now());
    std::atomic<bool> sending{true};
    std::thread spoofer([&] {
        while (sending) {
            stn.UDP_TCP_STAT.mark("A01", now());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    dm_run_waits run;
    const double waited = paused(run);
    sending = false;
    spoofer.join();

    EXPECT_GE(waited, MARK_CONNECT_WAIT);
    EXPECT_LE(waited, MARK_CONNECT_WAIT + 2 * TICK_STEP);
    EXPECT_GE(run.unconnected, MARK_CONNECT_WAIT - TICK_STEP);
    EXPECT_TRUE(stn.UDP_TCP_STAT.contains("A01")) << "kept, so that its requests cannot make it hold again";
    EXPECT_EQ(paused(run), TICK_STEP) << "a second pause point of the run does not wait for it";
}

TEST_F(data_manage_pause, AConnectedNodeHoldsTheRunUntilItsUploadEnds) {
    TICK_STEP = 10.0;
    stn.UDP_TCP_STAT.mark("A01", now());
    // Connected after its wait ran out and the run spent its wait for
    // unconnected nodes: it holds the run all the same.
    dm_run_waits run{UNCONNECTED_RUN_WAIT};
    const double connected_at = now() + 30.0;
    stn.UDP_TCP_STAT.connected("A01", connected_at);
    TICK_NOW = connected_at;

    std::atomic<bool> returned{false};
    background_run dm(stn, [&] {
        chk_tcp_threads(stn, run);
        returned = true;
    });
    // Well past every bound but the one of an abandoned upload.
    ASSERT_TRUE(wait_until([&] { return now() > connected_at + 3 * UNCONNECTED_RUN_WAIT; }));
    EXPECT_FALSE(returned);
    EXPECT_FALSE(stn.D_DIR_BUSY);
    stn.UDP_TCP_STAT.unmark("A01");
    dm.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(stn.D_DIR_BUSY);
    EXPECT_EQ(run.unconnected, UNCONNECTED_RUN_WAIT) << "waits for a connected node are not counted";
}

TEST_F(data_manage_pause, ARunWaitsForNodesThatNeverConnectAtMostItsBoundInAll) {
    TICK_STEP = 5.0;
    // Each pause point meets a fresh request under another registered ID.
    dm_run_waits run;
    double total = 0.0;
    int holding_points = 0;
    for (int i = 0; i < 8; ++i) {
        stn.UDP_TCP_STAT.mark("S" + std::to_string(i), now());
        const double waited = paused(run);
        total += waited;
        if (waited > TICK_STEP) ++holding_points;
    }
    EXPECT_GE(total, UNCONNECTED_RUN_WAIT);
    EXPECT_LE(total, UNCONNECTED_RUN_WAIT + 8 * TICK_STEP + 2 * TICK_STEP);
    EXPECT_EQ(holding_points, 3) << "three connect waits fill the run's bound";
    EXPECT_GT(stn.UDP_TCP_STAT.holding(now()).waiting, 0U) << "requests within their wait, yet the run goes on";

    // The next run waits for such a node again.
    stn.UDP_TCP_STAT.mark("S9", now());
    dm_run_waits next;
    EXPECT_GE(paused(next), MARK_CONNECT_WAIT);
}

TEST(data_manage_passes, FollowTheEffectiveFileType) {
    using passes = std::vector<dm_pass>;
    EXPECT_EQ(dm_passes("csv"), (passes{{"csv", std::nullopt}}));
    EXPECT_EQ(dm_passes("summary_csv"), (passes{{"csv", std::nullopt}}));
    EXPECT_EQ(dm_passes("tsn"), (passes{{"tsn", std::nullopt}}));
    EXPECT_EQ(dm_passes("summary_csv+tsn"), (passes{{"csv", std::nullopt}, {"tsn", "+plus_tsn"}}));
    EXPECT_THROW(dm_passes("CSV"), std::invalid_argument);
}

// ---- Failures ----------------------------------------------------------------------------

// A fault of the file system ends the pass, is shown once and leaves the
// station running; the next pass goes on.
TEST_F(data_manage_run, MirrorFolderThatCannotBeCreatedEndsThePassAndTheNextPassRuns) {
    tree({"data/n1/01.csv", "data/n1/02.csv", "data/+plus_tsn/n1/01.tsn", "data/+plus_tsn/n1/02.tsn",
          "application_folder_of_the_station/n1"});  // a file where the mirror folder belongs

    run("summary_csv+tsn", "on", 1);

    EXPECT_FALSE(stn.STOP_DATA_MAN);
    EXPECT_TRUE(stn.RUN_TCP);
    EXPECT_FALSE(stn.D_DIR_BUSY);
    EXPECT_FALSE(starts_with_any(logged_, default_texts().base[msg::m0350])) << ::testing::PrintToString(logged_);
    EXPECT_EQ(shown_with("Data management: ").size(), 2U);  // failed, then works again
    EXPECT_TRUE(starts_with_any(logged_, "Data management: ")) << ::testing::PrintToString(logged_);
    // The first pass trimmed before it failed; the second did all its work.
    EXPECT_EQ(entries(data_ / "n1"), names_t{"02.csv"});
    EXPECT_EQ(entries(data_ / "+plus_tsn" / "n1"), names_t{"02.tsn"});
    EXPECT_EQ(entries(app_ / "+plus_tsn" / "n1"), names_t{"02.tsn"});
    EXPECT_EQ(completions(), done({{2, 1, 1}}));
    EXPECT_EQ(shown_with(default_texts().base[msg::m0050]).size(), 2U);
}

// The application folder went away (a network share dropped): the pass
// trims the data tree, makes no local application folder, and the copies
// follow once the folder is back.
TEST_F(data_manage_run, VanishedApplicationFolderIsNotMadeAnewAndIsFilledWhenBack) {
    tree({"data/n1/01.csv", "data/n1/02.csv"});
    const fs::path away = dir_ / "unmounted";
    fs::rename(app_, away);
    run("csv", "on", 5);
    EXPECT_FALSE(fs::exists(app_));
    EXPECT_TRUE(stn.RUN_TCP);
    EXPECT_EQ(shown_with("Data management: ").size(), 1U);

    fs::rename(away, app_);
    run("csv", "on", 5);
    EXPECT_EQ(entries(app_ / "n1"), (names_t{"01.csv", "02.csv"}));
    EXPECT_EQ(shown_with("Data management: works again").size(), 1U);
}

TEST_F(data_manage_run, UnknownFileTypeIsAFailure) {
    run("xls", "on", 1);
    EXPECT_TRUE(stn.STOP_DATA_MAN);
    EXPECT_NE(logged_.back().find("invalid_argument"), std::string::npos) << logged_.back();
}

// File modes only hold for a station that is not root: these run in a child
// process as user nobody.
struct denied_case {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> read_only;   // folders made r-x
    std::vector<std::string> unreadable;  // folders made -wx
    long long data_gen;
    bool fails;                 // the pass ends early, shown as a fault; the station goes on
    long long reports_removal;  // "cannot remove <path>: <reason>" lines logged
    long long reports_ignored;  // "Ignored: " lines logged
    std::vector<totals_t> totals;
};

void PrintTo(const denied_case& c, std::ostream* os) { *os << c.name; }

class data_manage_denied : public data_manage_run, public ::testing::WithParamInterface<denied_case> {};

TEST_P(data_manage_denied, ReportsOrFailsAsTheStepRequires) {
    const denied_case& c = GetParam();
    tree(c.before);
    open_tree(dir_);
    for (const auto& rel : c.read_only) {
        fs::permissions(dir_ / rel, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }
    for (const auto& rel : c.unreadable) {
        fs::permissions(dir_ / rel, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                                        fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
    }
    const int rc = run_unprivileged([&]() -> int {
        run("csv", "on", c.data_gen);
        if (stn.STOP_DATA_MAN) return 1;
        if (starts_with_any(logged_, "Data management: ") != c.fails) return 7;
        if (stn.D_DIR_BUSY) return 2;
        if (count_starting(logged_, "cannot remove ") != c.reports_removal) return 3;
        if (count_starting(logged_, "Ignored: ") != c.reports_ignored) return 4;
        if (completions() != done(c.totals)) return 5;
        if (::testing::Test::HasFailure()) return 6;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, data_manage_denied,
    ::testing::Values(
        denied_case{"UnreadableTagFolderFails", {"data/n1/01.csv"}, {}, {"data/n1"}, 1, true, 0, 0, {}},
        denied_case{"OtherKindThatCannotBeDeletedFails",
                    {"data/n1/01.csv", "data/n1/x.txt"}, {"data/n1"}, {}, 1, true, 0, 0, {}},
        denied_case{"GenerationsThatCannotBeDeletedAreReportedAndKept",
                    {"data/n1/01.csv", "data/n1/02.csv", "data/n1/03.csv"}, {"data/n1"}, {}, 1, false, 2, 0,
                    {{3, 3, 3}}},
        denied_case{"ReadOnlyMirrorFolderIsReportedFileByFile",
                    {"data/n1/01.csv", "data/n1/02.csv", "application_folder_of_the_station/n1/00.csv"},
                    {"application_folder_of_the_station/n1"}, {}, 2, false, 0, 3, {{2, 2, 0}}}),
    [](const auto& p) { return std::string(p.param.name); });


// ---- Files dated ahead ------------------------------------------------------------------

TEST(data_manage_names, DatedAheadOnlyWhenATimeStampLiesMoreThanADayAfterNow) {
    ASSERT_TRUE(set_tz("Asia/Tokyo"));
    struct row {
        const char* stem;
        bool ahead;
    };
    // Now: 2024-03-14 10:00:00 in Tokyo.
    const row rows[] = {
        {"20240314100000", false},  // now
        {"20240315100000", false},  // exactly a day ahead
        {"20240315100001", true},
        {"20990101000000", true},
        {"99991231235959", true},
        {"20960229000000", true},   // a leap day
        {"20990101000060", true},   // second 60, as strftime may write it
        {"21000229000000", false},  // 2100 has no 29 February: no time stamp
        {"20990230000000", false},
        {"20991301000000", false},
        {"20990001000000", false},
        {"20990100000000", false},
        {"20990101240000", false},
        {"20990101006000", false},
        {"99999999999999", false},
        {"2099010100000", false},    // 13 digits
        {"209901010000000", false},  // 15 digits
        {"2099010100000a", false},
        {"2099-01-01 000", false},
        {"01", false},
        {"", false},
    };
    for (const auto& r : rows) EXPECT_EQ(name_dated_ahead(r.stem, T0_TOKYO), r.ahead) << r.stem;
}

// The bound is a day of real time, not the same wall-clock time on the next
// day: across the start of daylight saving that day has 23 hours of wall clock.
TEST(data_manage_names, TheDayAheadIsRealTimeAcrossDaylightSaving) {
    if (!set_tz("Europe/Berlin")) GTEST_SKIP() << NO_DST_ZONES_HERE;
    const double now = 1711764000.0;  // 2024-03-30 03:00:00 CET; a day later: 2024-03-31 04:00:00 CEST
    EXPECT_FALSE(name_dated_ahead("20240331035959", now));
    EXPECT_FALSE(name_dated_ahead("20240331040000", now));
    EXPECT_TRUE(name_dated_ahead("20240331040001", now));
    set_tz("Asia/Tokyo");
}

// A copy in the mirror folder the same as its source in size and time, so
// that a run only copies it again when the copy was deleted.
void mirror_as_is(const fs::path& src, const fs::path& dst) {
    fs::create_directories(dst.parent_path());
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
    const platform::file_status st = status_of(src);
    set_times(dst, st.atime, st.mtime);
}

// One upload dated 2099 with DATA_GEN 1: the node's genuine file stays in
// the source and in the mirror, and the 2099 file is kept in both; once the
// station's clock reaches 2099 it is an ordinary generation.
TEST_F(data_manage_run, AFileDatedAheadPushesNoGenuineFileOut) {
    tree({"data/n1/20240314090000.csv", "data/n1/20990101000000.csv",
          "application_folder_of_the_station/n1/20240313090000.csv"});  // deleted from the source long ago
    mirror_as_is(data_ / "n1" / "20990101000000.csv", app_ / "n1" / "20990101000000.csv");

    run("csv", "on", 1);

    const names_t both{"20240314090000.csv", "20990101000000.csv"};
    EXPECT_EQ(entries(data_ / "n1"), both);
    EXPECT_EQ(entries(app_ / "n1"), both);
    EXPECT_EQ(read(app_ / "n1" / "20240314090000.csv"), read(data_ / "n1" / "20240314090000.csv"));
    // Only the genuine file was copied: the mirror's 2099 copy was never deleted.
    EXPECT_EQ(completions(), done({{2, 2, 1}}));
    const std::string line = (data_ / "n1").string() +
                             ": 1 file(s) dated more than a day ahead of 2024-03-14 10:00:00 left in place, not "
                             "counted as generations (20990101000000.csv)";
    EXPECT_EQ(logged_, std::vector<std::string>{line});
    EXPECT_EQ(shown_with(line), std::vector<std::string>{std::string(stn.style.strng) + "!! " + line +
                                                         std::string(stn.style.norm)});

    FIXED_NOW = 4070908800.0;  // 2099-01-01 09:00:00 in Tokyo
    shown_.clear();
    logged_.clear();
    run("csv", "on", 1);
    EXPECT_EQ(entries(data_ / "n1"), names_t{"20990101000000.csv"});
    EXPECT_EQ(entries(app_ / "n1"), names_t{"20990101000000.csv"});
    EXPECT_TRUE(logged_.empty()) << logged_.front();
}

// Five genuine files and two dated ahead with DATA_GEN 3: the two oldest
// genuine ones go, the others stay. Each folder is reported once per run,
// with at most three names.
TEST_F(data_manage_run, FilesDatedAheadAreNoGenerations) {
    const names_t genuine{"20240310100000.csv", "20240311100000.csv", "20240312100000.csv", "20240313100000.csv",
                          "20240314100000.csv"};
    const names_t ahead_n1{"20990101000000.csv", "20990102000000.CSV"};
    const names_t ahead_n2{"20980101000000.csv", "20980102000000.csv", "20980103000000.csv", "20980104000000.csv"};
    tree(under("data/n1", genuine) + under("data/n1", ahead_n1) + under("data/n2", ahead_n2) +
         under("data/n2", {"20240314100000.csv"}));

    run("csv", "on", 3);

    const names_t n1{"20240312100000.csv", "20240313100000.csv", "20240314100000.csv", "20990101000000.csv",
                     "20990102000000.CSV"};
    const names_t n2{"20240314100000.csv", "20980101000000.csv", "20980102000000.csv", "20980103000000.csv",
                     "20980104000000.csv"};
    EXPECT_EQ(entries(data_ / "n1"), n1);
    EXPECT_EQ(entries(app_ / "n1"), n1);
    EXPECT_EQ(entries(data_ / "n2"), n2);
    EXPECT_EQ(entries(app_ / "n2"), n2);
    EXPECT_EQ(completions(), done({{12, 10, 10}}));
    ASSERT_EQ(logged_.size(), 2U) << ::testing::PrintToString(logged_);
    EXPECT_TRUE(logged_[0].ends_with(": 2 file(s) dated more than a day ahead of 2024-03-14 10:00:00 left in place, "
                                     "not counted as generations (20990101000000.csv, 20990102000000.CSV)"))
        << logged_[0];
    EXPECT_TRUE(logged_[1].ends_with(": 4 file(s) dated more than a day ahead of 2024-03-14 10:00:00 left in place, "
                                     "not counted as generations (20980101000000.csv, 20980102000000.csv, "
                                     "20980103000000.csv, ...)"))
        << logged_[1];
    EXPECT_EQ(shown_with("!! ").size(), 2U);
}

// Names that are no time stamps sort as they always did, among the genuine
// files; a name like a stamp that names no day is one of them.
TEST_F(data_manage_run, NamesThatAreNoTimeStampsCountAsTheyAlwaysDid) {
    tree(under("data/n1", {"01.csv", "20240313100000.csv", "20990101000000.csv", "20991301000000.csv", "zz.csv"}));

    run("csv", "off", 2);

    EXPECT_EQ(entries(data_ / "n1"), (names_t{"20990101000000.csv", "20991301000000.csv", "zz.csv"}));
    EXPECT_EQ(completions(), done({{5, 3, 0}}));
    ASSERT_EQ(logged_.size(), 1U);
    EXPECT_TRUE(logged_[0].ends_with("(20990101000000.csv)")) << logged_[0];
}

// Without generations nothing is trimmed, so nothing is reported.
TEST_F(data_manage_run, WithoutGenerationsFilesDatedAheadAreNotReported) {
    tree(under("data/n1", {"20240313100000.csv", "20990101000000.csv"}));
    run("csv", "on", 0);
    EXPECT_EQ(entries(app_ / "n1"), (names_t{"20240313100000.csv", "20990101000000.csv"}));
    EXPECT_TRUE(logged_.empty()) << logged_.front();
}

}  // namespace
}  // namespace tsn::testing
