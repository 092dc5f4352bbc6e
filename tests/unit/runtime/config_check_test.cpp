// The command line of the station program and its configuration check,
// which builds the whole configuration and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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
public:
    // For the cases of a table, which write their own files.
    using station_test::app_;
    using station_test::read;
    using station_test::root_;
    using station_test::write;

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
    // The application folder a start would make is a finding, named by its absolute path.
    EXPECT_TRUE(says("app_root.conf:1: the application folder " + app_.string() +
                     " (APP_ROOT) does not exist: a start creates it with all missing parents"))
        << report_;
    EXPECT_TRUE(says("2 registered node(s), 1 finding(s); the station would start")) << report_;
    EXPECT_FALSE(fs::exists(app_));  // the station would make it; the check does not
    EXPECT_FALSE(fs::exists(root_ / "private"));

    fs::create_directories(app_);
    EXPECT_EQ(check(true), 0);
    EXPECT_TRUE(says("Configuration check passed: 2 registered node(s), 0 finding(s); the station would start"))
        << report_;
}

TEST_F(config_check, registry_findings_name_their_file_and_line) {
    make_station("t1, N1\nt2, N2\nt3, N1\nt4, N4\n", {"N1", "N2"});
    write(root_ / "connection_keys" / "SHORT.key", std::string(50, 'x'));
    fs::create_directories(app_);
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(says("connection_keys/SHORT.key: Invalid length (80 bytes expected, 50 found)")) << report_;
    EXPECT_TRUE(says("tags.conf:3: Duplicate ID (the ID N1 is on line 1 already)")) << report_;
    EXPECT_TRUE(says("tags.conf:4: No keyfile,t4,N4 (no valid key file connection_keys/N4.key")) << report_;
    EXPECT_TRUE(says("2 registered node(s), 3 finding(s)")) << report_;

    // Strict: the same root fails, with every finding still listed.
    EXPECT_EQ(check(true), 1);
    EXPECT_TRUE(says("connection_keys/SHORT.key: Invalid length")) << report_;
    EXPECT_TRUE(says("Configuration check failed (--strict): 2 registered node(s), 3 finding(s); the station would "
                     "start, but every finding counts as a failure.")) << report_;
    EXPECT_FALSE(says("Configuration check passed")) << report_;
}

// Roots with one fault each: the check names it with its file and line and
// what it costs, says whether the station would start, fails under --strict
// whatever the finding, and leaves the tree as it was.
TEST_F(config_check, every_finding_of_a_broken_root_is_named_and_strict_fails_on_it) {
    struct broken_root {
        const char* what;
        std::string tags;
        std::vector<std::string> keys;
        std::string params;                               // after APP_ROOT and DATA_GEN
        std::function<void(config_check&)> more;          // further files, or none
        int code;                                         // without --strict
        std::vector<std::string> said;                    // in the report, in this order
    };
    const std::string sched = "*, daily, 00:00, +01:00*?\n";
    const broken_root roots[] = {
        {"a tag that cannot name a folder", "../../escape, N1\n", {"N1"}, "", {}, 0,
         {"tags.conf:1: the tag \"../../escape\" cannot name a data folder: every upload of the node N1 would be "
          "answered as accepted and then not stored"}},
        {"bytes that are not UTF-8 in every text file", "t1, N1\nt\xff" "2, N2\n", {"N1", "N2"},
         "# caf\xe9\n",
         [](config_check& t) {
             write(t.root_ / "private" / "debug.conf", "LOWBATT, 2.6\n# \xc3\n");
             write(t.root_ / "schedule.conf", "\xEF\xBB\xBF*, daily, 00:00, +01:00*? # \x80\x80\n");
         },
         0,
         {"app_root.conf:3: byte 6 of the line (0xe9) is not UTF-8", "private/debug.conf:2: byte 3 of the line (0xc3)",
          "tags.conf:2: byte 2 of the line (0xff) is not UTF-8",
          // read as "t\xff2", the tag holds a backslash: no folder name either
          "tags.conf:2: the tag \"t\\xff2\" cannot name a data folder",
          // counted after the byte-order mark, as an editor shows the line
          "schedule.conf:1: byte 29 of the line (0x80)",
          "schedule.conf:1: byte 30 of the line (0x80)"}},
        {"two nodes sharing one key", "t1, N1\nt2, N2\n", {}, "",
         [](config_check& t) {
             write(t.root_ / "connection_keys" / "N1.key", key_bytes("N1", 7));
             write(t.root_ / "connection_keys" / "N2.key", key_bytes("N2", 7));
         },
         0, {"connection_keys/N2.key: holds the same key as connection_keys/N1.key: either node could pass for the other"}},
        {"two key files for one node", "t1, N1\n", {"N1"}, "",
         [](config_check& t) { write(t.root_ / "connection_keys" / "N1.old.key", key_bytes("N1", 9)); }, 0,
         {"connection_keys/N1.old.key: a second key file for the node N1 (a different key): N1.key is in force, this "
          "one is ignored"}},
        {"a key file of 70 bytes", "t1, N1\n", {"N1"}, "",
         [](config_check& t) { write(t.root_ / "connection_keys" / "N9.key", key_bytes("N9").substr(0, 70)); }, 0,
         {"connection_keys/N9.key: Invalid length (80 bytes expected, 70 found)"}},
        {"a key file of another node", "t1, N1\n", {"N1"}, "",
         [](config_check& t) { write(t.root_ / "connection_keys" / "N7.key", key_bytes("N8")); }, 0,
         {"connection_keys/N7.key: File name and recorded ID different (the file name gives the ID N7, its ID field "
          "holds N8)"}},
        {"a duplicate tag", "t1, N1\nt1, N2\n", {"N1", "N2"}, "", {}, 0,
         {"tags.conf:2: Duplicate Tag (the tag t1 is on line 1 already)",
          "connection_keys/N2.key: No ID/Tag definition,N2.key, (no line of tags.conf names the node N2"}},
        {"every rejected parameter line, not only the first", "t1, N1\n", {"N1"},
         "FILE_TYPE, cvs\nSAVE-ALL, yes\nSCHED_OFFSET, 61\n", {}, 1,
         {"app_root.conf:3: Invalid value for the parameter FILE_TYPE, cvs (allowed: tsn, csv, summary_csv, "
          "summary_csv+tsn)",
          "app_root.conf:4: Invalid parameter SAVE-ALL, yes",
          "app_root.conf:5: Invalid value for the parameter SCHED_OFFSET, 61 (allowed: a whole number from 0 to 60)",
          "!! Invalid value for the parameter FILE_TYPE, cvs"}},
        {"extra items on a parameter line", "t1, N1\n", {"N1"}, "LOWBATT, 2,4\n", {}, 0,
         {"app_root.conf:3: LOWBATT, 2,4: more than two items; the value 2.0 is taken and \"4\" is ignored"}},
        {"an obsolete setting", "t1, N1\n", {"N1"}, "DATA_SYNC, 1\n", {}, 0,
         {"app_root.conf:3: ## Numerical value for DATA_SYNC is obsolete"}},
        {"a byte-order mark before the parameters", "t1, N1\n", {"N1"}, "",
         [](config_check& t) {
             write(t.root_ / "app_root.conf", "\xEF\xBB\xBF" + read(t.root_ / "app_root.conf"));
         },
         1, {"app_root.conf:1: Invalid parameter \xEF\xBB\xBF" "APP_ROOT", "the file begins with a byte-order mark"}},
        {"a required parameter missing", "t1, N1\n", {"N1"}, "",
         [](config_check& t) { write(t.root_ / "app_root.conf", "APP_ROOT, " + t.app_.string() + "\n"); }, 1,
         {"app_root.conf: No parameter available for the name data_gen (a required parameter: add a line \"DATA_GEN, "}},
        {"a schedule typo", "t1, N1\n", {"N1"}, "",
         [&sched](config_check& t) { write(t.root_ / "schedule.conf", sched + "t1, dayly, 07:00\n"); }, 0,
         {"schedule.conf:2: You can't use schedule type \"dayly\" (the types are daily, weekly and "
          "monthly)"}},
    };
    for (const broken_root& r : roots) {
        SCOPED_TRACE(r.what);
        fs::remove_all(root_);
        make_station(r.tags, r.keys, r.params, sched);
        fs::create_directories(app_);
        if (r.more) r.more(*this);
        EXPECT_EQ(check(), r.code) << report_;
        std::size_t at = 0;
        for (const std::string& text : r.said) {
            const auto found = report_.find(text, at);
            ASSERT_NE(found, std::string::npos) << text << "\n" << report_;
            at = found + text.size();
        }
        for (unsigned seed : {1U, 2U, 7U, 9U}) {
            EXPECT_FALSE(says(key_bytes("", seed).substr(16))) << "a key is shown";
        }
        EXPECT_EQ(check(true), 1) << report_;
    }
}

// A key file the station may not read is a finding, and the files after it
// are still read.
TEST_F(config_check, an_unreadable_key_file_is_a_finding_and_the_rest_are_read) {
    make_station("t1, A1\nt2, B2\nt3, C3\n", {"A1", "B2", "C3"});
    fs::create_directories(app_);
    open_tree(dir_);
    fs::permissions(root_ / "connection_keys" / "B2.key", fs::perms::owner_read);
    const int rc = run_unprivileged([this]() -> int {
        std::ostringstream out;
        if (check_config(root_, std::nullopt, out) != 0) return 10;
        const std::string r = out.str();
        if (r.find("connection_keys/B2.key: cannot be read (Permission denied): the node B2 has no key") ==
            std::string::npos) {
            return 11;
        }
        if (r.find("No keyfile,t3,C3") != std::string::npos) return 12;  // C3 comes after B2: still read
        if (r.find("tags.conf:2: No keyfile,t2,B2") == std::string::npos) return 13;
        if (r.find("2 registered node(s), 2 finding(s)") == std::string::npos) return 14;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "cannot drop root privileges to test access denial";
    EXPECT_EQ(rc, 0);
}

TEST_F(config_check, strict_passes_a_root_without_findings_and_fails_one_that_would_not_start) {
    make_station("t1, N1\n", {"N1"});
    fs::create_directories(app_);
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
