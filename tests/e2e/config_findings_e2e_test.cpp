// The configuration's findings on the console of a running station: the same
// summary after the start message and after every reload, whether the
// reload completes or fails, naming each file that holds a finding.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "station_process.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

class config_findings_run : public station_test {};

TEST_F(config_findings_run, start_up_and_every_reload_print_the_findings_summary) {
    // One finding from the start: a parameter line with an item too many.
    make_station("t1,A01\nt2,A02\n", {"A01", "A02"}, "LOWBATT, 2.6, 4\n");
    fs::create_directories(app_);
    station_process p(dir_, station_process::mode::headless, {}, {});
    ASSERT_TRUE(p.started());
    auto at = p.wait_for("Starting tessarin Base Station 3.0.4");
    ASSERT_TRUE(at) << p.output();
    at = p.wait_for("!! 1 configuration finding(s): see app_root.conf (1); tsn_base --check-config lists each", 20.0,
                    *at);
    ASSERT_TRUE(at) << p.output();
    at = p.wait_for("!!   app_root.conf:3: LOWBATT, 2.6, 4: more than two items", 20.0, *at);
    ASSERT_TRUE(at) << p.output();
    ASSERT_TRUE(station_process::wait_listening()) << p.output();

    // A node added with a key file of 50 bytes: the reload completes, and
    // says where the rejected key file is listed.
    write(root_ / "tags.conf", "t1,A01\nt2,A02\nt3,A03\n");
    write(root_ / "connection_keys" / "A03.key", key_bytes("A03").substr(0, 50));
    write(root_ / "reload", "");
    at = p.wait_for("Reload config complete", 30.0, *at);
    ASSERT_TRUE(at) << p.output();
    const std::string key_error = (app_ / "key_error.txt").string();
    const std::string key_vs_tags = (app_ / "key_vs_tags.txt").string();
    at = p.wait_for("!! 3 configuration finding(s): see app_root.conf (1), " + key_error + " (1), " + key_vs_tags +
                        " (1); tsn_base --check-config",
                    20.0, *at);
    ASSERT_TRUE(at) << p.output();
    at = p.wait_for("!!   connection_keys/A03.key: Invalid length (80 bytes expected, 50 found)", 20.0, *at);
    ASSERT_TRUE(at) << p.output();

    // A schedule typo leaves no default schedule: the reload fails, the
    // previous configuration stays, and the summary names sched_error.txt.
    write(root_ / "schedule.conf", "*, dayly, 00:00, +01:00*?\n");
    write(root_ / "reload", "");
    at = p.wait_for("Reload config fail No default schedule", 30.0, *at);
    ASSERT_TRUE(at) << p.output();
    at = p.wait_for("!! 4 configuration finding(s): see app_root.conf (1), " + key_error + " (1), " + key_vs_tags +
                        " (1), " + (app_ / "sched_error.txt").string() + " (1); tsn_base --check-config",
                    20.0, *at);
    ASSERT_TRUE(at) << p.output();
    ASSERT_TRUE(p.wait_for(
        "!!   schedule.conf:1: You can't use schedule type \"dayly\" (the types are daily, weekly and monthly)", 20.0,
        *at))
        << p.output();
    EXPECT_EQ(findings(app_ / "sched_error.txt"), std::vector<std::string>{"1, You can't use schedule type \"dayly\""});
    EXPECT_EQ(findings(app_ / "key_error.txt"), std::vector<std::string>{"A03.key, Invalid length"});

    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 98) << p.output();
}

}  // namespace
}  // namespace tsn::testing
