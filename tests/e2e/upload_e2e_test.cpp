// The station's real job end to end: the real tsn_base (headless) in a
// temporary root, driven by tsn_node_sim over 127.0.0.1: time answers,
// authenticated uploads stored and mirrored, and peers that must not stop it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "sim_run.h"

namespace tsn::testing {
namespace {

// Each test starts the station with its own settings, sends uploads through the simulator and
// compares what both sides show: the simulator's exit code and JSON, the station's console output
// and the files under root_. The station is a separate process, so a test waits for its ">>
// tag=ID" line before listing the tag's data directory. FILE_TYPE decides which extension the
// stored file must have.
TEST_F(upload_run, a_regular_upload_is_answered_stored_and_mirrored) {
    start_station("FILE_TYPE, csv\nSUMMARY_CSV, yes\nDATA_SYNC, on\nSAVE_ALL, yes\n");
    const auto r = upload("--id SIM0001 --state regular --vbat 3.3");
    ASSERT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.json["outcome"], "accepted") << r.text;
    EXPECT_TRUE(r.json["reply"]["faults"].empty()) << r.text;
    EXPECT_EQ(r.json["session"]["block_bytes"], 128448);
    ASSERT_TRUE(p_->wait_for(">> sim-1=SIM0001")) << p_->output();

    const auto stored = files_in(root_ / "data" / "sim-1");
    // Must be an ASSERT: stored[0] is used below and would be out of bounds on an empty list.
    ASSERT_EQ(stored.size(), 1U) << p_->output();
    EXPECT_EQ(stored[0].extension(), ".csv");
    const std::string body = read(stored[0]);
    // rfind with position 0 can match only at the start, so a mark further in gives npos and
    // fails.
    EXPECT_EQ(body.rfind("\xEF\xBB\xBF", 0), 0U) << "data files begin with a byte-order mark";
    EXPECT_NE(body.find("SIM0001"), std::string::npos);
    EXPECT_NE(body.find("sim-1"), std::string::npos);

    const fs::path mirror = app_ / "sim-1" / stored[0].filename();
    ASSERT_TRUE(fs::exists(mirror)) << p_->output();
    EXPECT_EQ(read(mirror), body);
    struct stat a {}, b {};
    ASSERT_EQ(::stat(stored[0].c_str(), &a), 0);
    ASSERT_EQ(::stat(mirror.c_str(), &b), 0);
    // Seconds and nanoseconds both have to match, so a mirror stamped with its own copy time
    // fails.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    for (const auto& f : files_in(app_)) EXPECT_NE(f.filename().string()[0], '.') << "no temporary file left: " << f;
}

TEST_F(upload_run, a_container_upload_holds_the_block_as_sent) {
    start_station("FILE_TYPE, tsn\nSAVE_ALL, yes\n");
    const auto r = upload("--id SIM0002 --state regular --seed 7");
    ASSERT_EQ(r.code, 0) << r.text;
    ASSERT_TRUE(p_->wait_for(">> sim-2=SIM0002")) << p_->output();
    const auto stored = files_in(root_ / "data" / "sim-2");
    ASSERT_EQ(stored.size(), 1U) << p_->output();
    EXPECT_EQ(stored[0].extension(), ".tsn");
    // A lower bound, so the container may hold more than the 128448 bytes of the block.
    EXPECT_GE(fs::file_size(stored[0]), 128448U);
}

TEST_F(upload_run, peers_that_fail_do_not_stop_the_station_and_store_nothing) {
    start_station("FILE_TYPE, csv\nSAVE_ALL, yes\n");
    struct fault_case {
        const char* name;
        const char* args;
        const char* station_says;
        bool node_sees_failure;
    };
    const fault_case cases[] = {
        {"wrong digest", "--id SIM0001 --bad-digest", "Authentication fail.", true},
        {"unknown key", "--id SIM0002 --random-key --tcp-anyway", "", true},
        {"unregistered ID", "--id NOBODY9 --random-key --tcp-anyway", "NOBODY9", true},
        {"truncated block", "--id SIM0001 --truncate 1000", "Received 1000 byte (!=128448) of data; ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = upload(c.args);
        // The exit code is left unchecked because these runs may fail; only parseable JSON is
        // required.
        ASSERT_FALSE(r.json.is_discarded()) << r.text;
        if (c.node_sees_failure) {
            EXPECT_NE(r.json["outcome"], "accepted") << r.text;
        }
        // An empty text, as for the unknown key, means no console line is expected.
        if (*c.station_says != '\0') {
            EXPECT_TRUE(p_->wait_for(c.station_says, 15.0)) << p_->output();
        }
    }
    // A missing file has no console line to wait for, so a late write gets a second to appear.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(files_in(root_ / "data").empty()) << p_->output();
    // Still serving: a good upload after all of them is stored.
    const std::size_t from = p_->output().size();
    const auto ok = upload("--id SIM0002 --state regular");
    ASSERT_EQ(ok.code, 0) << ok.text << p_->output();
    // Searching from the earlier output size keeps text of the failed SIM0002 case from matching.
    ASSERT_TRUE(p_->wait_for(">> sim-2=SIM0002", 20.0, from)) << p_->output();
    EXPECT_EQ(files_in(root_ / "data" / "sim-2").size(), 1U) << p_->output();
}

}  // namespace
}  // namespace tsn::testing
