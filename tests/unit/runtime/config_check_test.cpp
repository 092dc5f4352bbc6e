// The command line of the station program and its configuration check,
// which builds the whole configuration and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/command_line.h"
#include "runtime/config_check.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

struct argv_case {
    std::vector<const char*> args;
    int exit_code;       // when the command line is answered or refused
    bool runs;           // else: options to run with
    const char* lang;    // with runs: the language given, or null
    bool check;          // with runs: the configuration check
    bool strict;         // with runs: any finding fails it
    const char* shown;   // a text the output or the error output holds
};

TEST(command_line, options_languages_and_refusals) {
    const argv_case cases[] = {
        {{}, 0, true, nullptr, false, false, ""},
        {{"ja"}, 0, true, "ja", false, false, ""},
        {{"--check-config"}, 0, true, nullptr, true, false, ""},
        {{"--check-config", "ja"}, 0, true, "ja", true, false, ""},
        {{"--check-config", "--strict"}, 0, true, nullptr, true, true, ""},
        {{"--strict", "--check-config"}, 0, true, nullptr, true, true, ""},
        // Strict says how to check; alone it asks for nothing.
        {{"--strict"}, 2, false, nullptr, false, false, "--check-config"},
        {{"--help"}, 0, false, nullptr, false, false, "Usage: tsn_base"},
        {{"-h"}, 0, false, nullptr, false, false, "--strict"},
        {{"--version"}, 0, false, nullptr, false, false, "tsn_base 3.0.4"},
        // An argument that starts with "-" is never a language code.
        {{"--hepl"}, 2, false, nullptr, false, false, "--hepl"},
        {{"-x"}, 2, false, nullptr, false, false, "Usage: tsn_base"},
        {{"ja", "en"}, 2, false, nullptr, false, false, "en"},
    };
    for (const argv_case& c : cases) {
        std::vector<const char*> argv{"tsn_base"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out;
        std::ostringstream err;
        const command_line cl = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
        const std::string said = c.args.empty() ? "(none)" : c.args.front();
        EXPECT_EQ(cl.run.has_value(), c.runs) << said;
        if (cl.run) {
            EXPECT_EQ(cl.run->lang.value_or("(none)"), c.lang != nullptr ? c.lang : "(none)") << said;
            EXPECT_EQ(cl.run->check_config, c.check) << said;
            EXPECT_EQ(cl.run->strict, c.strict) << said;
            EXPECT_EQ(out.str() + err.str(), "") << said;
            continue;
        }
        EXPECT_EQ(cl.exit_code, c.exit_code) << said;
        // Help and version go to the output, a refusal to the error output.
        const std::string& where = c.exit_code == 0 ? out.str() : err.str();
        EXPECT_NE(where.find(c.shown), std::string::npos) << said << ":\n" << where;
        EXPECT_EQ((c.exit_code == 0 ? err.str() : out.str()), "") << said;
    }
}

class config_check : public station_test {
protected:
    // Every entry under the test's folder with its size, time and content.
    std::vector<std::string> tree() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            std::string line = e.path().string() + " " + std::to_string(e.last_write_time().time_since_epoch().count());
            if (e.is_regular_file()) line += " " + read(e.path());
            out.push_back(std::move(line));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Runs the check and proves it left the tree as it was.
    int check(bool strict = false) {
        const auto before = tree();
        std::ostringstream out;
        const int code = check_config(root_, std::nullopt, out, strict);
        report_ = out.str();
        EXPECT_EQ(tree(), before) << report_;
        return code;
    }

    bool says(std::string_view text) const { return report_.find(text) != std::string::npos; }

    std::string report_;
};

TEST_F(config_check, a_valid_root_passes_and_nothing_is_created) {
    make_station("t1, N1\nt2, N2\n", {"N1", "N2"});
    ASSERT_FALSE(fs::exists(app_));
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(says("2 registered node(s), 0 finding(s); the station would start")) << report_;
    EXPECT_FALSE(fs::exists(app_));  // the station would make it; the check does not
    EXPECT_FALSE(fs::exists(root_ / "private"));
}

TEST_F(config_check, registry_findings_name_their_file_and_line) {
    make_station("t1, N1\nt2, N2\nt3, N1\nt4, N4\n", {"N1", "N2"});
    write(root_ / "connection_keys" / "SHORT.key", std::string(50, 'x'));
    fs::create_directories(app_);
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(says("connection_keys: SHORT.key, Invalid length")) << report_;
    EXPECT_TRUE(says("tags.conf:3: Duplicate ID")) << report_;
    EXPECT_TRUE(says("tags.conf + connection_keys: No keyfile,t4,N4")) << report_;
    EXPECT_TRUE(says("2 registered node(s), 3 finding(s)")) << report_;

    // Strict: the same root fails, with every finding still listed.
    EXPECT_EQ(check(true), 1);
    EXPECT_TRUE(says("connection_keys: SHORT.key, Invalid length")) << report_;
    EXPECT_TRUE(says("Configuration check failed (--strict): 2 registered node(s), 3 finding(s); the station would "
                     "start, but every finding counts as a failure.")) << report_;
    EXPECT_FALSE(says("Configuration check passed")) << report_;
}

TEST_F(config_check, strict_passes_a_root_without_findings_and_fails_one_that_would_not_start) {
    make_station("t1, N1\n", {"N1"});
    EXPECT_EQ(check(true), 0);
    EXPECT_TRUE(says("Configuration check passed: 1 registered node(s), 0 finding(s)")) << report_;
    make_station("t1, N1\n", {"N1"}, "DATA_GEN, many\n");
    EXPECT_EQ(check(true), 1);
    EXPECT_TRUE(says("the station would not start")) << report_;
}

TEST_F(config_check, a_root_the_station_would_not_start_with_fails) {
    // No default schedule, a schedule line for an unknown tag.
    make_station("t1, N1\n", {"N1"}, "", "t9, daily, 00:00, +01:00*?\n");
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(says("schedule.conf:1: Tag \"t9\" not exists")) << report_;
    EXPECT_TRUE(says("!! No default schedule")) << report_;
    EXPECT_TRUE(says("the station would not start")) << report_;

    // A bad parameter.
    make_station("t1, N1\n", {"N1"}, "DATA_GEN, many\n");
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(says("the station would not start")) << report_;

    // No station root at all.
    fs::remove_all(root_);
    EXPECT_EQ(check(), 1);
    EXPECT_TRUE(says("No station root")) << report_;
}

}  // namespace
}  // namespace tsn::testing
