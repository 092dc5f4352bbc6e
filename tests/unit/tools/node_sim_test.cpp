// tsn_node_sim's pure parts: the command-line table, provisioning into a
// station root (the files it writes and keeps), the node-list reader, the
// percentiles of the fleet report, the measurement blocks built before the
// visits, and the retained memory a simulated node sends and the checks it
// makes on the station's reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "node_record.h"
#include "proto/rtc_mem.h"
#include "provision.h"
#include "sim_args.h"
#include "stats.h"
#include "synthetic_block.h"
#include "visit.h"

namespace tsn::sim {
namespace {

namespace fs = std::filesystem;

// ---- command line -------------------------------------------------------------------

struct args_case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // nullptr: must parse; else a part of the error text
    // A row that must parse uses this to inspect the options. Rows that expect an error pass
    // nullptr, since there are no options to look at then.
    std::function<void(const options&)> check;
};

// Builds the table that the Table test walks. Each row is one separate run of parse_args, so no
// row depends on another. The error texts are matched as parts, so a row can pin a whole message
// with its range and the rejected word, or just the option name where the wording may change
// freely.
std::vector<args_case> args_cases() {
    return {
        {"no command", {}, "no command", nullptr},
        {"unknown command", {"launch"}, "unknown command 'launch'", nullptr},
        {"provision defaults",
         {"provision", "--root", "/r", "--nodes", "3"},
         nullptr,
         [](const options& o) {
             // With just the required options given, the prefixes and the json flag below are the
             // defaults of the parser. Other tests here use the same SIM and sim- prefixes, but
             // pass them to provision() themselves.
             EXPECT_EQ(o.cmd, command::provision);
             EXPECT_EQ(o.root, "/r");
             EXPECT_EQ(o.nodes, 3);
             EXPECT_EQ(o.prefix, "SIM");
             EXPECT_EQ(o.tag_prefix, "sim-");
             EXPECT_FALSE(o.json);
         }},
        {"provision prefixes, inline values",
         {"provision", "--root=/r", "--nodes=2", "--prefix", "BN", "--tag-prefix", "bench-", "--json"},
         nullptr,
         [](const options& o) {
             EXPECT_EQ(o.prefix, "BN");
             EXPECT_EQ(o.tag_prefix, "bench-");
             EXPECT_TRUE(o.json);
         }},
        {"provision without nodes", {"provision", "--root", "/r"}, "--nodes is required", nullptr},
        {"provision without root", {"provision", "--nodes", "2"}, "--root is required", nullptr},
        {"nodes zero", {"provision", "--root", "/r", "--nodes", "0"}, "--nodes: expected a whole number from 1", nullptr},
        {"nodes not a number", {"provision", "--root", "/r", "--nodes", "3x"}, "--nodes", nullptr},
        {"prefix too long", {"provision", "--root", "/r", "--nodes", "1", "--prefix", "ABCDEFGHIJKLM"}, "--prefix", nullptr},
        {"prefix with a dot", {"provision", "--root", "/r", "--nodes", "1", "--prefix", "A.B"}, "not allowed", nullptr},
        {"tag prefix with a comma", {"provision", "--root", "/r", "--nodes", "1", "--tag-prefix", "a,b"}, "--tag-prefix", nullptr},
        {"upload option on provision", {"provision", "--root", "/r", "--nodes", "1", "--id", "A"}, "option --id does not belong to provision (an option of upload)", nullptr},
        {"upload defaults",
         {"upload", "--root", "/r", "--id", "SIM0001"},
         nullptr,
         [](const options& o) {
             EXPECT_EQ(o.cmd, command::upload);
             EXPECT_EQ(o.id, "SIM0001");
             // Nothing but --root and --id was given, so the host, ports, seed and state here are
             // defaults. The optional values must stay empty rather than zero, so that later code
             // can tell "not given" from a value that was typed.
             EXPECT_EQ(o.visit.host, "127.0.0.1");
             EXPECT_EQ(o.visit.ports.tcp_port, 14665);
             EXPECT_EQ(o.visit.ports.udp_port, 14665);
             EXPECT_EQ(o.visit.ports.reply_port, 4000);
             EXPECT_EQ(o.visit.seed, 1U);
             EXPECT_EQ(o.visit.record.state, node_state::regular);
             EXPECT_FALSE(o.visit.truncate.has_value());
             EXPECT_FALSE(o.visit.bad_digest);
             EXPECT_FALSE(o.visit.vbat.has_value());
         }},
        {"upload everything",
         {"upload", "--root", "/r", "--id", "N1", "--host", "10.0.0.2", "--tcp-port", "15000", "--udp-port", "15001",
          "--reply-port", "4100", "--seed", "4294967295", "--vbat", "2.75", "--state", "failures", "--clck-adj",
          "0.98", "--prev-comm-fail", "3", "--programmed", "1800", "--actual", "7300", "--truncate", "1000",
          "--bad-digest", "--json", "--set", "run_state=7", "--set", "time_adj=-1.5", "--seq", "33"},
         nullptr,
         [](const options& o) {
             // Every option in this row gets a value different from its default, so an option that
             // is parsed but stored nowhere, or stored in its neighbour, shows up. The three ports
             // are 15000, 15001 and 4100 for that reason.
             const auto& v = o.visit;
             EXPECT_EQ(v.host, "10.0.0.2");
             EXPECT_EQ(v.ports.tcp_port, 15000);
             EXPECT_EQ(v.ports.udp_port, 15001);
             EXPECT_EQ(v.ports.reply_port, 4100);
             // This is the largest seed the parser takes, 2^32 - 1. It would not survive a detour
             // through a signed 32-bit integer.
             EXPECT_EQ(v.seed, 4294967295U);
             EXPECT_EQ(v.vbat, 2.75);
             EXPECT_EQ(v.record.state, node_state::failures);
             EXPECT_EQ(v.record.clck_adj, 0.98);
             EXPECT_EQ(v.record.prev_comm_fail, 3U);
             EXPECT_EQ(v.record.programmed_s, 1800.0);
             EXPECT_EQ(v.record.actual_s, 7300.0);
             EXPECT_EQ(v.truncate, 1000U);
             EXPECT_TRUE(v.bad_digest);
             EXPECT_EQ(v.seq, 33U);
             // Unlike options where the last value counts, repeated --set options pile up in the
             // order given. The size must be asserted first, because the next lines index into the
             // vector.
             ASSERT_EQ(v.record.set_fields.size(), 2U);
             EXPECT_EQ(v.record.set_fields[0].first, "run_state");
             EXPECT_EQ(v.record.set_fields[0].second, 7.0);
             EXPECT_EQ(v.record.set_fields[1].first, "time_adj");
             EXPECT_EQ(v.record.set_fields[1].second, -1.5);
         }},
        {"upload with a key file needs no root",
         {"upload", "--id", "X", "--key-file", "/k/X.key"},
         nullptr,
         [](const options& o) { EXPECT_EQ(o.key_file, std::string("/k/X.key")); }},
        {"upload with a random key", {"upload", "--id", "X", "--random-key"}, nullptr,
         [](const options& o) { EXPECT_TRUE(o.random_key); }},
        {"upload without key source", {"upload", "--id", "X"}, "needs --root", nullptr},
        {"key file and random key", {"upload", "--id", "X", "--key-file", "f", "--random-key"}, "exclude", nullptr},
        {"upload without id", {"upload", "--root", "/r"}, "--id is required", nullptr},
        {"id of 17 bytes", {"upload", "--root", "/r", "--id", "ABCDEFGHIJKLMNOPQ"}, "1 to 16 bytes", nullptr},
        {"id of 16 bytes", {"upload", "--root", "/r", "--id", "ABCDEFGHIJKLMNOP"}, nullptr,
         [](const options& o) { EXPECT_EQ(o.id.size(), 16U); }},
        {"bad state", {"upload", "--root", "/r", "--id", "A", "--state", "sleepy"}, "--state", nullptr},
        {"port zero", {"upload", "--root", "/r", "--id", "A", "--tcp-port", "0"}, "--tcp-port", nullptr},
        {"port too big", {"upload", "--root", "/r", "--id", "A", "--reply-port", "65536"}, "--reply-port", nullptr},
        {"truncate beyond the block", {"upload", "--root", "/r", "--id", "A", "--truncate", "128449"}, "--truncate", nullptr},
        {"negative seed", {"upload", "--root", "/r", "--id", "A", "--seed", "-1"}, "--seed", nullptr},
        {"vbat not a number", {"upload", "--root", "/r", "--id", "A", "--vbat", "nan"}, "--vbat", nullptr},
        {"set without =", {"upload", "--root", "/r", "--id", "A", "--set", "run_state"}, "NAME=VALUE", nullptr},
        {"missing value", {"upload", "--root", "/r", "--id"}, "--id: 1 required ID missing", nullptr},
        {"flag with value", {"upload", "--root", "/r", "--id", "A", "--json=1"}, "disallowed flag override", nullptr},
        {"stray word", {"upload", "--root", "/r", "--id", "A", "extra"}, "unexpected argument 'extra'", nullptr},
        {"unknown option", {"upload", "--root", "/r", "--id", "A", "--colour=red"}, "unknown option --colour", nullptr},
        {"option before the command", {"--json", "upload", "--root", "/r", "--id", "A"},
         "unknown option --json (a command's options come after the command)", nullptr},
        {"word before the command", {"run", "upload", "--root", "/r", "--id", "A"}, "unknown command 'run'", nullptr},
        {"two commands", {"upload", "--root", "/r", "--id", "A", "fleet"}, "unexpected argument 'fleet'", nullptr},
        {"values that look like options",
         {"upload", "--root", "/r", "--id", "A", "--vbat", "-23", "--set", "time_adj", "--clck-adj", "0"},
         "--set: expected NAME=VALUE, got 'time_adj'", nullptr},
        {"negative values",
         {"upload", "--root", "/r", "--id", "A", "--vbat", "-23", "--block-set", "3=-1e3"},
         nullptr,
         [](const options& o) {
             // A word that begins with a dash must be taken as the value of the option before it,
             // not as an option of its own. The exponent form is read too: 3=-1e3 becomes index 3
             // with -1000.
             EXPECT_EQ(o.visit.vbat, -23.0);
             EXPECT_EQ(o.visit.block_set, (std::map<int, double>{{3, -1000.0}}));
         }},
        {"the last value given counts, whole numbers in decimal",
         {"upload", "--root", "/a", "--root=/b", "--id", "A", "--seed", "010", "--seed", "12", "--udp-tries", "03"},
         nullptr,
         [](const options& o) {
             // The two spellings "--root /a" and "--root=/b" count as the same option, so the
             // later one wins. The seed 010 is accepted but replaced by 12, and 03 is read as 3 in
             // spite of its leading zero.
             EXPECT_EQ(o.root, "/b");
             EXPECT_EQ(o.visit.seed, 12U);
             EXPECT_EQ(o.visit.udp_tries, 3);
         }},
        {"hexadecimal is no whole number", {"upload", "--root", "/r", "--id", "A", "--seed", "0x10"},
         "--seed: expected a whole number from 0 to 4294967295, got '0x10'", nullptr},
        {"no-time with tcp-anyway", {"upload", "--root", "/r", "--id", "A", "--no-time", "--tcp-anyway"}, "exclude", nullptr},
        {"fleet",
         {"fleet", "--root", "/r", "--nodes", "20", "--concurrency", "5", "--rounds", "3", "--state", "first"},
         nullptr,
         [](const options& o) {
             EXPECT_EQ(o.cmd, command::fleet);
             EXPECT_EQ(o.nodes, 20);
             EXPECT_EQ(o.concurrency, 5);
             EXPECT_EQ(o.rounds, 3);
             EXPECT_EQ(o.visit.record.state, node_state::first);
         }},
        {"fleet concurrency above nodes is cut to nodes",
         {"fleet", "--root", "/r", "--nodes", "4", "--concurrency", "64"},
         nullptr,
         [](const options& o) { EXPECT_EQ(o.concurrency, 4); }},
        {"fleet without a story", {"fleet", "--root", "/r", "--nodes", "2"}, nullptr,
         [](const options& o) { EXPECT_FALSE(o.story); }},
        {"fleet story", {"fleet", "--root", "/r", "--nodes", "5", "--rounds", "48", "--story"}, nullptr,
         [](const options& o) {
             // The plain flag turns the story on and leaves the step at its default of 1800
             // seconds.
             EXPECT_TRUE(o.story);
             EXPECT_EQ(o.story_step_s, 1800.0);
         }},
        {"a story step tells a story", {"fleet", "--root", "/r", "--nodes", "5", "--story-step", "3600"}, nullptr,
         [](const options& o) {
             // Here --story itself is absent: giving a step is enough to switch the story on. Its
             // accepted range is 60 to 86400, and the next row tries 59, just below it.
             EXPECT_TRUE(o.story);
             EXPECT_EQ(o.story_step_s, 3600.0);
         }},
        {"story step below a minute", {"fleet", "--root", "/r", "--nodes", "5", "--story-step", "59"},
         "--story-step: expected a whole number from 60 to 86400, got '59'", nullptr},
        {"upload refuses --story", {"upload", "--root", "/r", "--id", "A", "--story"}, "does not belong to upload",
         nullptr},
        {"fleet refuses --bad-digest", {"fleet", "--root", "/r", "--nodes", "1", "--bad-digest"}, "does not belong to fleet", nullptr},
        {"fleet of the most visits", {"fleet", "--root", "/r", "--nodes", "5000", "--rounds", "2"}, nullptr,
         [](const options& o) { EXPECT_EQ(o.nodes * o.rounds, 10000); }},
        {"fleet of one visit too many", {"fleet", "--root", "/r", "--nodes", "2", "--rounds", "5001"},
         "at most 10000 visits", nullptr},

        // Summary values of the block: index 0 to 55, any finite number, the
        // last value given for an index.
        {"block values",
         {"upload", "--root", "/r", "--id", "A", "--vbat", "3.0", "--block-set", "51=2000001", "--block-set=41=0",
          "--block-set", "0=-23", "--block-set", "55=1e-3", "--block-set", "41=-0.5"},
         nullptr,
         [](const options& o) {
             // The parser keeps --vbat and the value for index 0 side by side, 3.0 and -23, and
             // does not merge them. Which of the two ends up in the block is settled later by
             // prepare_block.
             EXPECT_EQ(o.visit.vbat, 3.0);
             // The map is keyed by index, so the second value for 41 replaces the first: 0 is
             // given, then -0.5, and -0.5 remains. Both spellings, with a space and with an equals
             // sign, feed the same map.
             EXPECT_EQ(o.visit.block_set, (std::map<int, double>{{0, -23.0}, {41, -0.5}, {51, 2000001.0}, {55, 0.001}}));
         }},
        {"block values in a fleet", {"fleet", "--root", "/r", "--nodes", "2", "--block-set", "51=3"}, nullptr,
         [](const options& o) { EXPECT_EQ(o.visit.block_set, (std::map<int, double>{{51, 3.0}})); }},
        {"block index 56", {"upload", "--root", "/r", "--id", "A", "--block-set", "56=1"},
         "--block-set: INDEX: expected a whole number from 0 to 55, got '56'", nullptr},
        {"block index negative", {"upload", "--root", "/r", "--id", "A", "--block-set", "-1=1"}, "--block-set: INDEX",
         nullptr},
        {"block index missing", {"upload", "--root", "/r", "--id", "A", "--block-set", "=1"}, "--block-set: INDEX", nullptr},
        {"block index not a number", {"upload", "--root", "/r", "--id", "A", "--block-set", "ODR=0"}, "got 'ODR'", nullptr},
        {"block value missing", {"upload", "--root", "/r", "--id", "A", "--block-set", "41="},
         "--block-set: VALUE: expected a number, got ''", nullptr},
        {"block value not a number", {"upload", "--root", "/r", "--id", "A", "--block-set", "41=3200Hz"},
         "--block-set: VALUE", nullptr},
        {"block value infinite", {"upload", "--root", "/r", "--id", "A", "--block-set", "41=inf"}, "--block-set: VALUE",
         nullptr},
        {"block value without =", {"upload", "--root", "/r", "--id", "A", "--block-set", "41"}, "expected INDEX=VALUE",
         nullptr},

        // The port of the time requests.
        {"source port", {"upload", "--root", "/r", "--id", "A", "--src-port", "40001"}, nullptr,
         [](const options& o) { EXPECT_EQ(o.src_port, 40001); }},
        {"no source port by default", {"upload", "--root", "/r", "--id", "A"}, nullptr,
         [](const options& o) { EXPECT_FALSE(o.src_port.has_value()); }},
        {"source port zero", {"upload", "--root", "/r", "--id", "A", "--src-port", "0"}, "--src-port", nullptr},
        {"source port too big", {"upload", "--root", "/r", "--id", "A", "--src-port", "65536"}, "--src-port", nullptr},
        {"source port is the reply port", {"upload", "--root", "/r", "--id", "A", "--reply-port", "4100", "--src-port", "4100"},
         "must differ", nullptr},
        {"source port equal to the reply port without time request",
         {"upload", "--root", "/r", "--id", "A", "--no-time", "--src-port", "4000"}, nullptr,
         [](const options& o) { EXPECT_EQ(o.src_port, 4000); }},
        {"fleet refuses --src-port", {"fleet", "--root", "/r", "--nodes", "2", "--src-port", "40001"},
         "does not belong to fleet", nullptr},
    };
}

// Runs each row through parse_args and checks one of two outcomes: an error with its usage text,
// or a set of options handed to the row's own check. The name in the trace tells which row failed.
TEST(NodeSimArgs, Table) {
    for (const auto& c : args_cases()) {
        SCOPED_TRACE(c.name);
        const parse_result r = parse_args(c.args);
        // The failure contract: no options, exit code 2, the reason in error and the usage beside
        // it. Nothing may land in out, which holds the answers to help and version requests, so a
        // script reading standard output does not mistake an error for a result.
        if (c.error != nullptr) {
            EXPECT_FALSE(r.opts.has_value());
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_NE(r.error.find(c.error), std::string::npos) << "error: " << r.error;
            EXPECT_NE(r.usage.find("Usage: tsn_node_sim"), std::string::npos) << r.usage;
            EXPECT_TRUE(r.out.empty());
        } else {
            // This has to be an assertion that leaves the test, because the next line dereferences
            // the options.
            ASSERT_TRUE(r.opts.has_value()) << r.error;
            // Calling an empty std::function throws, so the guard lets a row ask for nothing more
            // than a successful parse.
            if (c.check) c.check(*r.opts);
        }
    }
}

// Help and version are answers, on standard output with exit code 0, even
// where required options are missing or exclude each other.
TEST(NodeSimArgs, HelpAndVersion) {
    // One request for help or version, with the pieces of text that the answer must contain.
    struct answer_case {
        std::vector<std::string> args;
        std::vector<const char*> shown;
    };
    // The trailing space makes each entry match a command name followed by its description in the
    // list, so that a longer word with the same beginning does not count.
    const std::vector<const char*> commands{"provision ", "upload ", "fleet ", "help "};
    const answer_case cases[] = {
        {{"--help"}, commands},
        {{"-h"}, commands},
        {{"help"}, commands},
        {{"upload", "--help"}, {"Usage: tsn_node_sim upload [OPTIONS]", "--src-port P", "Exit codes:"}},
        {{"upload", "--no-time", "--tcp-anyway", "--help"}, {"Usage: tsn_node_sim upload"}},
        {{"provision", "-h"}, {"Usage: tsn_node_sim provision [OPTIONS]", "--tag-prefix T"}},
        {{"fleet", "--help"}, {"Usage: tsn_node_sim fleet [OPTIONS]", "--concurrency C"}},
        {{"help", "fleet"}, {"Usage: tsn_node_sim fleet [OPTIONS]", "--rounds R"}},
        {{"--version"}, {"tsn_node_sim " TSN_PROJECT_VERSION "\n"}},
    };
    for (const auto& c : cases) {
        // Labels the case with its first argument and, if present, the second, for example "upload
        // --help". It relies on each case having at least one argument, since front() of an empty
        // vector is undefined.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const parse_result r = parse_args(c.args);
        // An answer has no options either, just like an error. A caller therefore tells the two
        // apart by the exit code, 0 here and 2 for errors, and not by whether options are present.
        EXPECT_FALSE(r.opts.has_value());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.error.empty()) << r.error;
        for (const char* s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << " not in:\n" << r.out;
    }
    // The table above looks for parts of the text; this compares the whole output, so that nothing
    // else is printed around the version. The version macro is a string literal joined to its
    // neighbours at compile time.
    EXPECT_EQ(parse_args(std::vector<std::string>{"--version"}).out, "tsn_node_sim " TSN_PROJECT_VERSION "\n");
    // Help on a command that does not exist is an error with exit code 2, not an answer, and the
    // message repeats the unknown word.
    const parse_result unknown = parse_args(std::vector<std::string>{"help", "launch"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.error.find("launch"), std::string::npos) << unknown.error;
}

// Every command takes exactly its options, each listed in its help.
TEST(NodeSimArgs, EachCommandTakesItsOptions) {
    // The expected option names per command, written by hand so that the parser is compared with
    // something other than itself. A name is tried by the loops below just when it stands in at
    // least one of these sets, so a new option is covered once it is entered here.
    const std::map<std::string, std::set<std::string>> taken{
        {"provision", {"root", "json", "nodes", "prefix", "tag-prefix"}},
        {"upload", {"root", "json", "id", "key-file", "random-key", "src-port", "host", "tcp-port", "udp-port",
                    "reply-port", "seed", "seq", "elapsed-us", "vbat", "block-set", "state", "clck-adj", "clck-adj0",
                    "prev-comm-fail", "programmed", "actual", "sample-time", "set", "truncate", "bad-digest",
                    "no-time", "tcp-anyway", "udp-timeout", "udp-tries", "tcp-timeout"}},
        {"fleet", {"root", "json", "nodes", "prefix", "concurrency", "rounds", "host", "tcp-port", "udp-port",
                   "reply-port", "seed", "vbat", "block-set", "state", "clck-adj", "prev-comm-fail", "programmed",
                   "actual", "udp-timeout", "udp-tries", "tcp-timeout"}},
    };
    std::set<std::string> all;
    // The union of the sets supplies the negative cases: a name taken by one command is also tried
    // with the commands that must refuse it, such as --id with provision.
    for (const auto& [cmd, names] : taken) all.insert(names.begin(), names.end());
    for (const auto& [cmd, names] : taken) {
        const std::string help = parse_args(std::vector<std::string>{cmd, "--help"}).out;
        for (const auto& name : all) {
            SCOPED_TRACE(cmd + " --" + name);
            // The two leading spaces and the space or line feed behind the name tie the match to a
            // whole option. Without the ending, --clck-adj would be found in a help text that
            // lists just --clck-adj0.
            const bool listed = help.find("  --" + name + " ") != std::string::npos ||
                                help.find("  --" + name + "\n") != std::string::npos;
            EXPECT_EQ(listed, names.contains(name)) << help;
            // Starts from a command line that has its required options, then appends the option
            // under test without a value. An option that belongs may still fail here because its
            // value is missing; that is fine, since the check below looks just for the "does not
            // belong" message.
            const std::vector<std::string> args{cmd, "--root", "/r", cmd == "upload" ? "--id" : "--nodes",
                                                cmd == "upload" ? "A" : "1", "--" + name};
            const std::string error = parse_args(args).error;
            EXPECT_EQ(error.find("does not belong") == std::string::npos, names.contains(name)) << error;
        }
    }
}

TEST(NodeSimArgs, StatesRoundTrip) {
    // Turns a state into text and back, so the two functions cannot drift apart. A state added to
    // the enum has to be added to this list to be covered.
    for (const auto s : {node_state::first, node_state::second, node_state::regular, node_state::failures,
                         node_state::continuous}) {
        EXPECT_EQ(state_from_text(state_text(s)), s);
    }
    // The names are matched with their case, so a capital letter gives no state instead of a near
    // match.
    EXPECT_FALSE(state_from_text("Regular").has_value());
}

// ---- provisioning ---------------------------------------------------------------

class NodeSimRoot : public ::testing::Test {
protected:
    // Gives each test a directory of its own, named after the test and the process ID, so tests
    // run in parallel processes do not touch each other's files. Leftovers of an earlier run under
    // the same name are removed first.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = fs::temp_directory_path() / (std::string("node_sim_test_") + info->name() + "_" + std::to_string(::getpid()));
        fs::remove_all(base_);
        // The root is just named here, not created. A test that calls provision() straight away
        // thereby also checks that it makes the directories it needs.
        root_ = base_ / "TSRN_ROOT";
    }
    // The framework calls this even when an ASSERT has ended the test body early, so failed tests
    // leave no directory behind.
    void TearDown() override { fs::remove_all(base_); }

    // Reads the whole file as raw bytes; key files contain zero bytes, and line endings must
    // arrive unchanged. A file that cannot be opened gives an empty string, so a missing file
    // shows up as a mismatch in the comparison.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Creates the parent directories and replaces the file if it exists. The stream is a temporary
    // that closes at the end of the statement, so the content is in place before the code under
    // test reads it.
    static void write(const fs::path& p, const std::string& s) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }

    // The clean-up removes base_, which contains root_, so files a test writes beside the root are
    // removed as well.
    fs::path base_, root_;
};

// The number is padded with zeros to four digits: 42 becomes 0042, and 9999 is the largest number
// that fits that width.
TEST(NodeSimProvision, Ids) {
    EXPECT_EQ(sim_id("SIM", 1), "SIM0001");
    EXPECT_EQ(sim_id("SIM", 42), "SIM0042");
    EXPECT_EQ(sim_id("X", 9999), "X9999");
}

// Fixes the layout of a key file: 16 bytes for the ID, filled up with zeros, then 64 bytes of key,
// 80 in total. With the ID AB1 the padding covers bytes 3 to 15.
TEST(NodeSimProvision, KeyFileBytes) {
    // The value 0x7f is positive whether char is signed or not, so it compares equal after the
    // conversion to a byte on any platform.
    const std::string key(64, '\x7f');
    const auto b = key_file_bytes("AB1", key);
    EXPECT_EQ(b[0], 'A');
    EXPECT_EQ(b[2], '1');
    for (std::size_t i = 3; i < 16; ++i) EXPECT_EQ(b[i], 0) << i;
    for (std::size_t i = 16; i < 80; ++i) EXPECT_EQ(b[i], 0x7f) << i;
}

// Provisions into a root that does not exist yet and then reads the result back twice: as raw
// bytes, to fix the format on disk, and through read_key_file and provisioned_ids, to show that
// the readers agree with the writer.
TEST_F(NodeSimRoot, WritesKeysTagsAndSchedule) {
    const auto r = provision(root_, 3, "SIM", "sim-");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.nodes.size(), 3U);
    EXPECT_TRUE(r.schedule_written);
    std::set<std::string> keys;
    for (int n = 1; n <= 3; ++n) {
        const std::string id = sim_id("SIM", n);
        const fs::path kp = root_ / "connection_keys" / (id + ".key");
        const std::string bytes = read(kp);
        ASSERT_EQ(bytes.size(), 80U) << id;
        EXPECT_EQ(bytes.substr(0, id.size()), id);
        // SIM0001 has 7 bytes, so 9 zero bytes must follow before the key starts at offset 16.
        EXPECT_EQ(bytes.substr(id.size(), 16 - id.size()), std::string(16 - id.size(), '\0'));
        // Collects the key parts in a set, where equal keys fall together. The count of 3 after
        // the loop therefore proves that no two nodes share a key.
        keys.insert(bytes.substr(16));
        // A key is a secret, so the file is readable and writable by its owner and closed to group
        // and others. The mask limits the comparison to the ordinary permission bits.
        EXPECT_EQ(fs::status(kp).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        std::string why;
        // The reader returns the 64 key bytes without the ID in front of them, which is why the
        // comparison starts at byte 16.
        EXPECT_EQ(read_key_file(kp, why), bytes.substr(16)) << why;
        EXPECT_TRUE(r.nodes[static_cast<std::size_t>(n - 1)].key_written);
        EXPECT_TRUE(r.nodes[static_cast<std::size_t>(n - 1)].line_written);
    }
    EXPECT_EQ(keys.size(), 3U) << "every node has a key of its own";
    // The number in a tag is not padded while the one in the ID is: node 1 is sim-1 and SIM0001.
    // Comparing the whole file also fixes the order of the lines.
    EXPECT_EQ(read(root_ / "tags.conf"), "sim-1, SIM0001\nsim-2, SIM0002\nsim-3, SIM0003\n");
    const std::string sched = read(root_ / "schedule.conf");
    // Looks for the rule line alone, which leaves the rest of the schedule file free to hold other
    // text.
    EXPECT_NE(sched.find("*, daily, 00:00, +00:30*?\n"), std::string::npos) << sched;

    std::string why;
    EXPECT_EQ(provisioned_ids(root_, 3, "SIM", why), (std::vector<std::string>{"SIM0001", "SIM0002", "SIM0003"}));
    // Asking for one node more than was provisioned still returns the three that exist, and the
    // message names the missing one. A caller has to compare the count to notice the gap.
    EXPECT_EQ(provisioned_ids(root_, 4, "SIM", why).size(), 3U);
    EXPECT_NE(why.find("SIM0004"), std::string::npos) << why;
}

// Provisioning must be repeatable on a root that is already in use: it adds what is missing and
// leaves existing lines, keys and the schedule as they are. A key that was replaced would no
// longer match a copy held elsewhere.
TEST_F(NodeSimRoot, KeepsExistingLinesKeysAndSchedule) {
    write(root_ / "tags.conf", "# my nodes\ndemo-1, DEMO01");  // no final line feed
    write(root_ / "schedule.conf", "*, daily, 00:00, +00:30*?\n");
    // A well-formed key file made by hand: 7 bytes of ID, 9 zeros and 64 key bytes give the
    // required 80. The recognisable key shows later whether the file was kept or written anew.
    const std::string old_key = std::string("SIM0002") + std::string(9, '\0') + std::string(64, 'k');
    write(root_ / "connection_keys" / "SIM0002.key", old_key);

    const auto r = provision(root_, 2, "SIM", "sim-");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_FALSE(r.schedule_written);
    EXPECT_TRUE(r.nodes[0].key_written);
    // The flags are per node: node 1 got a new key, while node 2 had a file already and keeps it.
    EXPECT_FALSE(r.nodes[1].key_written);
    EXPECT_EQ(read(root_ / "connection_keys" / "SIM0002.key"), old_key);
    // The old last line had no line feed, so one must be put in before the first new line.
    // Otherwise DEMO01 and sim-1 would run together on one line and both entries would be spoilt.
    EXPECT_EQ(read(root_ / "tags.conf"), "# my nodes\ndemo-1, DEMO01\nsim-1, SIM0001\nsim-2, SIM0002\n");
    EXPECT_EQ(read(root_ / "schedule.conf"), "*, daily, 00:00, +00:30*?\n");

    // Again, with one more node: only the new one is added.
    const auto again = provision(root_, 3, "SIM", "sim-");
    ASSERT_TRUE(again.ok()) << again.error;
    // The second run finds node 1 complete and reports nothing written for it, so the flags tell
    // what this call did and not what exists.
    EXPECT_FALSE(again.nodes[0].line_written);
    EXPECT_FALSE(again.nodes[0].key_written);
    EXPECT_TRUE(again.nodes[2].line_written);
    EXPECT_EQ(read(root_ / "tags.conf"),
              "# my nodes\ndemo-1, DEMO01\nsim-1, SIM0001\nsim-2, SIM0002\nsim-3, SIM0003\n");
}

// An existing entry is found by its ID, not by the tag that would have been generated. The result
// then reports the tag from the file, pump-7, and no second line for SIM0001 is added.
TEST_F(NodeSimRoot, NodeListedUnderAnotherTagKeepsIt) {
    write(root_ / "tags.conf", "pump-7, SIM0001\n");
    const auto r = provision(root_, 1, "SIM", "sim-");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.nodes[0].tag, "pump-7");
    EXPECT_FALSE(r.nodes[0].line_written);
    EXPECT_EQ(read(root_ / "tags.conf"), "pump-7, SIM0001\n");
}

// The clash concerns the second node alone, and the first could have been provisioned. That no key
// for SIM0001 and no schedule appear shows that the clashes are looked for before anything is
// written, so a failed call leaves no half-filled root.
TEST_F(NodeSimRoot, TagTakenByAnotherIdFailsAndWritesNothing) {
    write(root_ / "tags.conf", "sim-2, OTHER\n");
    const auto r = provision(root_, 2, "SIM", "sim-");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("sim-2"), std::string::npos) << r.error;
    EXPECT_EQ(read(root_ / "tags.conf"), "sim-2, OTHER\n");
    EXPECT_FALSE(fs::exists(root_ / "connection_keys" / "SIM0001.key"));
    EXPECT_FALSE(fs::exists(root_ / "schedule.conf"));
}

TEST_F(NodeSimRoot, KeyFileOfWrongLengthIsRefused) {
    // One byte too short, one too long and empty: the length must be exactly 80, so a longer file
    // is refused rather than cut.
    for (const std::size_t size : {79U, 81U, 0U}) {
        write(root_ / "k.key", std::string(size, 'x'));
        std::string why;
        EXPECT_FALSE(read_key_file(root_ / "k.key", why).has_value()) << size;
        EXPECT_NE(why.find("not 80"), std::string::npos) << why;
    }
    // A file that is absent gives a different message from one with the wrong length, so the user
    // can tell a wrong path from a damaged key.
    std::string why;
    EXPECT_FALSE(read_key_file(root_ / "missing.key", why).has_value());
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}

// Shows what the reader of tags.conf tolerates: a byte order mark, CRLF line ends, blanks around
// the fields, comments and extra fields. A line without a comma, such as "single", is skipped
// without an error.
TEST(NodeSimProvision, ParseTagsTable) {
    struct row {
        const char* text;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // In the row with the byte order mark the literal is split before the "a" on purpose. A hex
    // escape takes in as many hex digits as follow, so without the split the "a" would become part
    // of the last escape.
    const row rows[] = {
        {"", {}},
        {"a, A1\n", {{"a", "A1"}}},
        {"\xEF\xBB\xBF" "a,A1\r\nb , B2 # note\n", {{"a", "A1"}, {"b", "B2"}}},
        {"# only a comment\n\n   \n", {}},
        {"single\nc, C3, extra\n", {{"c", "C3"}}},
        {"a, A1\na, A2\nb, A1\n", {{"a", "A1"}}},  // first line of a tag or an ID wins
        {"x, X1", {{"x", "X1"}}},                 // no final line feed
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        const auto got = parse_tags(r.text);
        // The sizes must agree before the loop, because it indexes both lists with the same
        // counter.
        ASSERT_EQ(got.size(), r.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].tag, r.want[i].first);
            EXPECT_EQ(got[i].id, r.want[i].second);
        }
    }
}

// ---- percentiles ------------------------------------------------------------------

TEST(NodeSimStats, NearestRankTable) {
    // The expected values follow the nearest-rank rule: the rank is p percent of the count,
    // rounded up, and the result is the sample at that rank, with no interpolation. For two
    // samples, 50 percent gives rank 1, while 51 percent gives 1.02 and hence rank 2.
    struct row {
        std::vector<double> samples;
        double p;
        // Empty when there is no answer: no samples, or a percentage that is not above 0 and at
        // most 100.
        std::optional<double> want;
    };
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
    std::vector<double> ten{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    // The row for 90 percent of ten guards the rounding: 0.9 times 10 must count as 9, and a
    // product that came out slightly larger would be rounded up to rank 10. For 100 samples, 99.5
    // percent really does need rank 100.
    const row rows[] = {
        {{}, 50, std::nullopt},
        {{5}, 50, 5},
        {{5}, 99, 5},
        {{1, 2}, 50, 1},
        {{1, 2}, 51, 2},
        {{3, 1, 2}, 50, 2},
        {ten, 90, 9},  // rank exactly 9, not 10
        {ten, 91, 10},
        {ten, 10, 1},
        {ten, 100, 10},
        {hundred, 50, 50},
        {hundred, 90, 90},
        {hundred, 99, 99},
        {hundred, 99.5, 100},
        {{1, 2, 3}, 0, std::nullopt},
        {{1, 2, 3}, 100.5, std::nullopt},
        {{1, 2, 3}, -5, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "n=" << r.samples.size() << " p=" << r.p);
        EXPECT_EQ(percentile(r.samples, r.p), r.want);
    }
}

TEST(NodeSimStats, Summary) {
    // A report without samples has to give plain zeros, as there is no largest element to read.
    const auto empty = summarize({});
    EXPECT_EQ(empty.count, 0U);
    EXPECT_EQ(empty.max, 0.0);
    std::vector<double> v;
    // The samples run from 0.5 to 100.0 in steps of 0.5, so each rank is twice its value: p50 is
    // rank 100 and 50.0, p90 is rank 180 and 90.0, p99 is rank 198 and 99.0. The mean is half of
    // 100.5, which is 50.25.
    for (int i = 1; i <= 200; ++i) v.push_back(i * 0.5);
    const auto s = summarize(v);
    EXPECT_EQ(s.count, 200U);
    EXPECT_EQ(s.p50, 50.0);
    EXPECT_EQ(s.p90, 90.0);
    EXPECT_EQ(s.p99, 99.0);
    EXPECT_EQ(s.max, 100.0);
    EXPECT_DOUBLE_EQ(s.mean, 50.25);
}

// ---- measurement blocks ---------------------------------------------------------------

TEST(NodeSimBlock, VbatThenSetValuesOverTheSyntheticBlock) {
    visit_options o;
    o.seed = 5;
    o.vbat = 2.9;
    o.block_set = {{41, 0.0}, {51, 2000001.0}};
    // The expected block is put together by hand from the same seed, with the values written in
    // the order the options apply: --vbat goes to index 0, then the set values to their own
    // indexes.
    measure_block want = synthetic_block(5);
    want.summary[0] = 2.9;
    want.summary[41] = 0.0;
    want.summary[51] = 2000001.0;
    auto b = prepare_block(o);
    EXPECT_EQ(b.summary, want.summary);
    // Comparing the packed bytes as well shows that the values were put in before packing. A
    // summary changed afterwards would look right while the bytes to be sent still held the old
    // numbers.
    EXPECT_TRUE(b.bytes == pack_block(want));

    // A value set for index 0 wins over --vbat.
    o.block_set[0] = -23.0;
    // The block has to be built again, because the earlier one is a finished result that does not
    // follow changes in the options. The 2.9 from --vbat is still set here and must lose.
    b = prepare_block(o);
    EXPECT_EQ(b.summary[0], -23.0);
    want.summary[0] = -23.0;
    EXPECT_TRUE(b.bytes == pack_block(want));
}

// Blocks built in one call must equal those built singly with seed, seed + 1 and so on, whatever
// the number of threads. Otherwise the contents of a fleet run could not be repeated from its
// seed.
TEST(NodeSimBlock, BlocksBuiltTogetherAreTheBlocksOfEachSeed) {
    visit_options o;
    o.seed = 4294967290U;  // the seeds wrap around past the largest
    o.block_set = {{51, 2000001.0}};
    // One thread, several threads that share nine blocks, and 0, which must also be accepted and
    // give the same blocks.
    for (const unsigned threads : {1U, 3U, 0U}) {
        SCOPED_TRACE(threads);
        const auto blocks = prepare_blocks(o, 9, threads);
        ASSERT_EQ(blocks.size(), 9U);
        for (std::uint32_t k = 0; k < 9; ++k) {
            visit_options one = o;
            // Starting from 4294967290, k = 5 reaches the largest seed, k = 6 gives 0 and k = 8
            // gives 2. Unsigned arithmetic makes this wrap well defined.
            one.seed = o.seed + k;
            const auto want = prepare_block(one);
            EXPECT_EQ(blocks[k].summary, want.summary) << k;
            EXPECT_TRUE(blocks[k].bytes == want.bytes) << k;
        }
    }
    // No blocks wanted gives an empty list. The number of threads is left to its default here.
    EXPECT_TRUE(prepare_blocks(o, 0).empty());
}

// ---- retained memory ----------------------------------------------------------------

TEST(NodeSimRecord, IntervalEncodingTable) {
    // A length of time in seconds and the whole hours and remaining microseconds it must turn
    // into.
    struct row {
        double t;
        std::uint32_t hrs, usecs;
    };
    // For 7200.5 seconds, two hours are taken out and the remaining 0.5 seconds are 500000
    // microseconds. Exactly 3600 seconds move into the hours and leave no rest. A negative time
    // becomes zero, since the fields are unsigned.
    const row rows[] = {{0, 0, 0}, {180, 0, 180000000}, {3600, 1, 0}, {7200.5, 2, 500000}, {600, 0, 600000000},
                        {-3, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.t);
        const auto e = encode_interval(r.t);
        EXPECT_EQ(e.hrs, r.hrs);
        EXPECT_EQ(e.us_hr, US_PER_HOUR);
        EXPECT_EQ(e.usecs, r.usecs);
        // A negative time was cut to zero and cannot come back, so it is left out of the round
        // trip.
        if (r.t >= 0) {
            EXPECT_DOUBLE_EQ(interval_seconds(e), r.t);
        }
    }
}

// A node's state picks the defaults of its plan, and a value given in the options replaces them.
// The table covers the defaults; the part after the loop covers the replacements.
TEST(NodeSimRecord, StateDefaultsTable) {
    struct row {
        node_state state;
        double clck_adj0, programmed, actual, last_time;
        std::uint32_t fails;
    };
    const double t = 1'700'000'000.0;
    // Apart from the first contact, where it is 0, last_time is the present time less the actual
    // interval. The failures row has 2 failed contacts and an actual 1800 seconds, three
    // programmed intervals of 600. In the second row the node slept 181.8 seconds instead of 180,
    // one percent too long.
    const row rows[] = {
        {node_state::first, 0.0, 600, 600, 0.0, 0},
        {node_state::second, 0.0, 180, 181.8, t - 181.8, 0},
        {node_state::regular, 1.0, 600, 600, t - 600, 0},
        {node_state::failures, 1.0, 600, 1800, t - 1800, 2},
        {node_state::continuous, 1.0, 0, 5, t - 5, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(state_text(r.state));
        record_options o;
        o.state = r.state;
        const auto p = plan_record(o, t);
        EXPECT_EQ(p.clck_adj, 1.0);
        EXPECT_EQ(p.clck_adj0, r.clck_adj0);
        EXPECT_EQ(p.programmed_s, r.programmed);
        // Compared with a small tolerance, since 181.8 has no exact binary form and may have been
        // computed in another order than the literal.
        EXPECT_DOUBLE_EQ(p.actual_s, r.actual);
        EXPECT_DOUBLE_EQ(p.last_time, r.last_time);
        EXPECT_EQ(p.prev_comm_fail, r.fails);
        EXPECT_EQ(p.raw_time, t);
    }
    // No state is set here, so the default one applies. The values given also carry over to what
    // is derived from them: clck_adj0 follows clck_adj, and last_time moves back by the given 1234
    // seconds.
    record_options o;
    o.clck_adj = 0.97;
    o.prev_comm_fail = 1;
    o.actual_s = 1234.0;
    const auto p = plan_record(o, t);
    EXPECT_EQ(p.clck_adj0, 0.97) << "a regular node's last raw factor defaults to its factor";
    EXPECT_EQ(p.prev_comm_fail, 1U);
    EXPECT_EQ(p.last_time, t - 1234.0);
}

// Decodes the image anew for each field, so the tests see what a receiver would read. The image
// must be decodable, because the result is used without a test.
double field(const rtc_image& img, rtc_f f) {
    const auto r = rtc_mem_decode::decode(std::span<const std::uint8_t>(img));
    return rtc_number(r->get(f));
}

// Follows a plan into the bytes: the fields of the record, the values set by name on top of them,
// and the part that depends on the seed alone.
TEST(NodeSimRecord, ImageCarriesThePlan) {
    record_options o;
    o.state = node_state::failures;
    o.clck_adj = 1.02;
    const auto plan = plan_record(o, 1'700'000'000.25);
    // The quarter second has an exact binary form, like the 0.125 set below, so the values can be
    // compared for equality after the trip through the image.
    record_extras ex;
    ex.seed = 9;
    ex.seq = 77;
    const auto img = build_image(plan, ex, {{"run_state", 5.0}, {"time_adj", 0.125}});
    EXPECT_EQ(field(img, rtc_f::raw_time), 1'700'000'000.25);
    EXPECT_EQ(field(img, rtc_f::last_time), plan.last_time);
    EXPECT_EQ(field(img, rtc_f::clck_adj), 1.02);
    // The options gave clck_adj alone; the plan copied it to clck_adj0, as it does for a node with
    // failures.
    EXPECT_EQ(field(img, rtc_f::clck_adj0), 1.02);
    EXPECT_EQ(field(img, rtc_f::prev_comm_fail), 2.0);
    EXPECT_EQ(field(img, rtc_f::cur_hrs), 0.0);
    EXPECT_EQ(field(img, rtc_f::cur_us_hr), 3600000000.0);
    // The interval comes from the programmed 600 seconds, which is under an hour: 0 hours and
    // 600000000 microseconds. The actual 1800 seconds do not appear in it.
    EXPECT_EQ(field(img, rtc_f::cur_usecs), 600000000.0);
    EXPECT_EQ(field(img, rtc_f::ip_pack_seq), 77.0);
    EXPECT_EQ(field(img, rtc_f::run_state), 5.0);
    EXPECT_EQ(field(img, rtc_f::time_adj), 0.125);
    // The node's own bytes come from the seed: the same seed gives the same tail.
    const auto again = build_image(plan, ex, {});
    // The second image has no fields set by name, so its front part differs, and the comparison
    // starts at byte 200 to leave that part out.
    EXPECT_TRUE(std::equal(img.begin() + 200, img.end(), again.begin() + 200));
    ex.seed = 10;
    const auto other = build_image(plan, ex, {});
    EXPECT_FALSE(std::equal(img.begin() + 200, img.end(), other.begin() + 200));

    // Setting fields by name can fail in two ways, told apart by the exception type: a name that
    // does not exist, and a value that the field cannot hold. The field run_state takes whole
    // numbers from zero up, so both -1 and 1.5 are refused instead of being cut.
    EXPECT_THROW(build_image(plan, ex, {{"no_such_field", 1.0}}), std::invalid_argument);
    EXPECT_THROW(build_image(plan, ex, {{"run_state", -1.0}}), std::out_of_range);
    EXPECT_THROW(build_image(plan, ex, {{"run_state", 1.5}}), std::out_of_range);
}

// What a station does to a record, per branch, for the reply checks.
rtc_image station_reply(const rtc_image& sent, const std::function<void(rtc_mem_decode&)>& change) {
    auto rec = *rtc_mem_decode::decode(std::span<const std::uint8_t>(sent));
    // These two changes are common to the replies: the contact is marked as done, and the node's
    // own raw time comes back as last_time.
    rec.set(rtc_f::init_contct_done, 1U);
    rec.set(rtc_f::last_time, rtc_number(rec.get(rtc_f::raw_time)));
    // Runs after the common changes, so that a row can undo them. The row "last_time not written"
    // depends on this order.
    change(rec);
    return rec.reply();
}

// Writes the same interval to both triples, because the check of the reply reports a fault when
// they differ. A row that needs such a fault changes one of them afterwards.
void set_interval(rtc_mem_decode& r, double t) {
    const auto e = encode_interval(t);
    for (const rtc_triple& f : {RTC_TGT, RTC_CUR}) {
        r.set(f.hrs, e.hrs);
        r.set(f.us_hr, e.us_hr);
        r.set(f.usecs, e.usecs);
    }
}

// Sends the record of a node in a given state, forms a station's reply and examines it. The first
// four rows are proper replies, one for each branch; the others each spoil one thing and name the
// fault that must be reported.
TEST(NodeSimRecord, ReplyBranchesAndFaultsTable) {
    struct row {
        const char* name;
        node_state state;
        std::function<void(rtc_mem_decode&)> change;
        // The branch the reply must be recognised as; nullptr leaves it unchecked.
        const char* branch;
        const char* fault;  // nullptr: none
    };
    const row rows[] = {
        {"initial", node_state::first,
         [](rtc_mem_decode& r) {
             // A first contact gets a full set of clock values: a short interval of 180 seconds, a
             // factor of 1.0 and a last factor of 0. The default interval is 23 hours plus
             // 3600000000 microseconds, together 24 hours.
             set_interval(r, 180);
             r.set(rtc_f::def_hrs, 23U);
             r.set(rtc_f::def_us_hr, 3600000000U);
             r.set(rtc_f::def_usecs, 3600000000U);
             r.set(rtc_f::clck_adj, 1.0);
             r.set(rtc_f::clck_adj0, 0.0);
             r.set(rtc_f::tadj_init, 0U);
         },
         "initial", nullptr},
        {"second step", node_state::second,
         [](rtc_mem_decode& r) {
             // The factor 0.990099 is 180 divided by 181.8, the programmed and the actual interval
             // that this state plans by default. Both factor fields receive it.
             set_interval(r, 590.1);
             r.set(rtc_f::clck_adj, 0.990099);
             r.set(rtc_f::clck_adj0, 0.990099);
         },
         "second", nullptr},
        {"regular", node_state::regular,
         [](rtc_mem_decode& r) {
             set_interval(r, 599.0);
             r.set(rtc_f::clck_adj, 0.995);
             r.set(rtc_f::clck_adj0, 0.98);
         },
         "regular", nullptr},
        {"continuous", node_state::continuous,
         [](rtc_mem_decode& r) {
             // An interval of zero means no sleep between the measurements, which marks the
             // continuous branch.
             set_interval(r, 0);
             r.set(rtc_f::clck_adj, 1.0);
         },
         "continuous", nullptr},
        {"carried field changed", node_state::regular,
         [](rtc_mem_decode& r) {
             // The rest of the reply is a proper one, so the altered counter must be the cause of
             // the fault. The branch is still recognised as regular: a fault does not stop the
             // classification.
             set_interval(r, 600);
             r.set(rtc_f::wifi_ok_cnt, 999999U);
         },
         "regular", "wifi.ok_cnt changed"},
        {"last_time not written", node_state::regular,
         [](rtc_mem_decode& r) {
             set_interval(r, 600);
             r.set(rtc_f::last_time, 5.0);
         },
         "regular", "last_time"},
        {"tgt and cur differ", node_state::regular,
         [](rtc_mem_decode& r) {
             // Both triples were just set to 600 seconds. Now one holds 1 microsecond and the
             // other 600000000, and the hours still agree, so the comparison has to include the
             // microseconds.
             set_interval(r, 600);
             r.set(rtc_f::cur_usecs, 1U);
         },
         "regular", "tgt and cur"},
        {"contact flag not set", node_state::first,
         [](rtc_mem_decode& r) {
             // Takes back the flag that station_reply has set, as if the station had not confirmed
             // the first contact.
             set_interval(r, 600);
             r.set(rtc_f::init_contct_done, 0U);
         },
         nullptr, "init_contct_done"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        record_options o;
        o.state = r.state;
        // The reply is made from this same image and compared with it, so any difference comes
        // from station_reply or the row's change.
        const auto sent = build_image(plan_record(o, 1'700'000'000.0), record_extras{}, {});
        const auto s = examine_reply(sent, station_reply(sent, r.change));
        if (r.branch != nullptr) {
            EXPECT_EQ(s.branch, r.branch);
        }
        if (r.fault == nullptr) {
            EXPECT_TRUE(s.faults.empty()) << s.faults.front();
        } else {
            ASSERT_FALSE(s.faults.empty());
            // One spoilt field may lead to more than one fault, so the expected text may stand in
            // any of them.
            bool found = false;
            for (const auto& f : s.faults) found = found || f.find(r.fault) != std::string::npos;
            EXPECT_TRUE(found) << s.faults.front();
        }
    }
}

// The summary gives the interval both as stored and as seconds: 7200.5 is split into 2 hours and
// 500000 microseconds and must be joined to the same number again.
TEST(NodeSimRecord, ReplySummaryReadsTheSleepInterval) {
    record_options o;
    const auto sent = build_image(plan_record(o, 1'700'000'000.0), record_extras{}, {});
    const auto back = station_reply(sent, [](rtc_mem_decode& r) {
        set_interval(r, 7200.5);
        r.set(rtc_f::clck_adj, 1.01);
    });
    const auto s = examine_reply(sent, back);
    EXPECT_EQ(s.tgt.hrs, 2U);
    EXPECT_EQ(s.tgt.usecs, 500000U);
    EXPECT_DOUBLE_EQ(s.sleep_s, 7200.5);
    EXPECT_EQ(s.clck_adj, 1.01);
    // This is the raw time of the record that was sent, which station_reply copied into last_time.
    EXPECT_EQ(s.last_time, 1'700'000'000.0);
    EXPECT_EQ(s.init_contct_done, 1U);
}

}  // namespace
}  // namespace tsn::sim
