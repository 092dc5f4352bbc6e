// The upload history of a running station: a station killed (SIGKILL) in a
// burst of uploads leaves a database that opens, and after the next start's
// fill it holds a row for every data file that exists; --rebuild-history
// then finds nothing to add; a damaged database is moved aside by
// --rebuild-history, which makes a fresh one from the data files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "history/history_db.h"
#include "sim_run.h"

namespace tsn::testing {
namespace {

using steady = std::chrono::steady_clock;

class history_e2e : public upload_run {
protected:
    // (tag, file name) of every CSV data file in the data tree.
    std::set<std::pair<std::string, std::string>> data_files() const {
        std::set<std::pair<std::string, std::string>> out;
        for (const fs::path& f : files_in(root_ / "data")) {
            const std::string name = f.filename().string();
            const std::string tag = f.parent_path().filename().string();
            if (name.starts_with(".") || !name.ends_with(".csv") || tag.starts_with("+")) continue;
            out.emplace(tag, name);
        }
        return out;
    }
    std::set<std::pair<std::string, std::string>> history_files() const {
        std::set<std::pair<std::string, std::string>> out;
        history_db db(history_path(root_), history_db::mode::read);
        for (const upload_row& r : db.all_rows()) out.emplace(r.tag, r.file_name);
        return out;
    }
};

TEST_F(history_e2e, a_kill_in_a_burst_leaves_a_database_the_next_start_completes) {
    start_station("SAVE_ALL, yes\nFILE_TYPE, summary_csv\nDATA_SYNC, off\n", 20);
    kill_in_a_burst(20, [this] { return data_files().size() >= 10; });
    const auto stored = data_files();
    ASSERT_GE(stored.size(), 10U) << "too few uploads stored before the kill";
    // The database opens as the kill left it (what was committed is there).
    const auto before = history_files();
    for (const auto& f : before) EXPECT_TRUE(stored.contains(f)) << f.first << "/" << f.second;

    p_ = std::make_unique<station_process>(dir_, station_process::mode::headless);
    ASSERT_TRUE(p_->wait_for("UDP Responder starting")) << p_->output();
    const auto t1 = steady::now();
    while (history_files() != stored && steady::now() - t1 < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(history_files(), stored);
    if (before.size() < stored.size()) {
        EXPECT_TRUE(p_->wait_for("# History: " + std::to_string(stored.size() - before.size()) +
                                 " upload(s) added from the data files"))
            << p_->output();
    }
    stop_station();

    const sim_result again = run_program("cd " + dir_.string() + " && " + TSN_BASE_BIN + " --rebuild-history 2>&1");
    EXPECT_EQ(again.code, 0) << again.text;
    EXPECT_NE(again.text.find("0 row(s) added"), std::string::npos) << again.text;
    std::size_t tags = 0;  // tag folders, an empty one the kill left included
    for (const auto& e : fs::directory_iterator(root_ / "data")) tags += e.is_directory() && !e.path().filename().string().starts_with("+");
    const std::string all = std::to_string(tags);
    EXPECT_NE(again.text.find(all + "/" + all + " tag folders"), std::string::npos) << again.text;  // the bar's end
}

// --rebuild-history of a damaged database moves it aside, says so, and makes
// a fresh one from the data files: container files (FILE_TYPE tsn) too.
TEST_F(history_e2e, rebuild_of_a_damaged_database_moves_it_aside_and_makes_a_fresh_one) {
    start_station("SAVE_ALL, yes\nFILE_TYPE, tsn\nDATA_SYNC, off\n", 2);
    for (const char* id : {"SIM0001", "SIM0002"}) {
        const std::size_t from = mark();
        const auto r = upload(std::string("--id ") + id + " --state regular");
        ASSERT_EQ(r.code, 0) << r.text;
        ASSERT_FALSE(wait_upload_end(id == std::string("SIM0001") ? "sim-1" : "sim-2", id, from).empty()) << p_->output();
    }
    stop_station();
    const auto live = history_files();
    ASSERT_EQ(live.size(), 2U);
    for (const auto& f : live) EXPECT_TRUE(f.second.ends_with(".tsn")) << f.second;

    const fs::path db = history_path(root_);
    const std::string garbage(8192, 'x');
    write(db, garbage);
    const sim_result r = run_program("cd " + dir_.string() + " && " + TSN_BASE_BIN + " --rebuild-history 2>&1");
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_NE(r.text.find("was damaged: moved to "), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("2 row(s) added"), std::string::npos) << r.text;
    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(db.parent_path())) {
        const std::string name = e.path().filename().string();
        // The file itself; its -wal and -shm files go with it.
        if (name.starts_with("history.sqlite.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
            moved.push_back(e.path());
        }
    }
    ASSERT_EQ(moved.size(), 1U);
    EXPECT_EQ(read(moved[0]), garbage);
    EXPECT_EQ(history_files(), live);
}

}  // namespace
}  // namespace tsn::testing
