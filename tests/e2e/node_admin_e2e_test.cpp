// A node added from the command line while the station runs: tsn_base node
// add makes its key and asks the station to reload, the station takes it in
// at that reload, and a visit of the node with the key export-key wrote for
// it is accepted and stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "sim_run.h"

namespace tsn::testing {
namespace {

// tsn_base run with the arguments (not as a station: a node command).
sim_result run_tsn_base(const std::string& args) { return run_program(std::string(TSN_BASE_BIN) + " " + args + " 2>&1"); }

TEST_F(upload_run, a_node_added_while_the_station_runs_is_taken_in_at_its_reload_and_its_upload_stored) {
    start_station("FILE_TYPE, csv\nSAVE_ALL, yes\n", 1);
    const std::size_t from = mark();
    const std::string root = "--root '" + root_.string() + "'";

    const auto added = run_tsn_base("node add --id NEW01 --tag new-1 --generate-key " + root);
    ASSERT_EQ(added.code, 0) << added.text;
    EXPECT_NE(added.text.find("asked it to reload"), std::string::npos) << added.text;

    const fs::path key_file = dir_ / "NEW01-for-the-node.key";
    const auto exported = run_tsn_base("node export-key NEW01 --out '" + key_file.string() + "' " + root);
    ASSERT_EQ(exported.code, 0) << exported.text;
    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(read(key_file), read(root_ / "connection_keys" / "NEW01.key"));

    // The station reloads at its next idle moment and then knows the node.
    ASSERT_TRUE(p_->wait_for("Reload config complete", 60.0, from)) << p_->output();
    EXPECT_FALSE(fs::exists(root_ / "reload"));

    const auto r = upload("--id NEW01 --key-file '" + key_file.string() + "' --state regular --vbat 3.5");
    ASSERT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.json["outcome"], "accepted") << r.text;
    ASSERT_FALSE(wait_upload_end("new-1", "NEW01", from).empty()) << p_->output();
    EXPECT_EQ(files_in(root_ / "data" / "new-1").size(), 1U) << p_->output();

    // The list shows it with its key and the upload's battery voltage once
    // the station has saved its status.
    const std::string station_out = p_->output();
    stop_station();
    const auto listed = run_tsn_base("node list " + root);
    ASSERT_EQ(listed.code, 0) << listed.text;
    EXPECT_NE(listed.text.find("new-1"), std::string::npos) << listed.text;
    EXPECT_NE(listed.text.find("3.50 V"), std::string::npos) << listed.text;
    // No key in any output.
    const std::string key = read(key_file).substr(16);
    for (const std::string& out : {added.text, exported.text, listed.text, station_out}) {
        EXPECT_EQ(out.find(key.substr(0, 8)), std::string::npos);
    }
}

}  // namespace
}  // namespace tsn::testing
