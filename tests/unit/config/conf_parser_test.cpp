// The device registry: key files, tags.conf, the cross-check, offsets, the
// files a construction writes, and what a failed construction does.
#include "config/conf_parser.h"

#include <gtest/gtest.h>


#include "config/messages.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

using lines = std::vector<std::string>;

// Shared fixture for the tests that build a whole station in a folder and load it. fs_, tx_, root_
// and app_ come from station_test; a test changes files or texts first and then constructs
// key_tag_sched, because the constructor does the loading.
class registry : public station_test {
protected:
    // Walks node_order(), so a comparison checks the order of the nodes as well as their names.
    // at() throws when an ID in the order has no tag, which fails the test if the two ever
    // disagree.
    std::vector<std::pair<std::string, std::string>> registered(const key_tag_sched& k) {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& id : k.node_order()) v.emplace_back(k.tags().at(id), id);
        return v;
    }
};

TEST_F(registry, FixtureStationWritesExpectedFiles) {
    copy_fixture_station();
    captured con;
    const key_tag_sched k(fs_, tx_, root_, con.out_sink(), con.err_sink(), app_folder::create, COLOUR_STYLES);
    // Has to come before param_report(), which is the call that writes appparam.txt; the loop
    // below then compares that file with the others.
    EXPECT_FALSE(fs::exists(app_ / "appparam.txt")) << "the station writes it when it puts the load in force";
    k.param_report(k.rpt_params());

    for (const char* name : {"key_error.txt", "tags_error.txt", "key_vs_tags.txt", "sched_error.txt",
                             "schedule.txt", "appparam.txt"}) {
        EXPECT_EQ(read(app_ / name), expected(name)) << name;
    }

    using node = std::pair<std::string, std::string>;
    EXPECT_EQ(registered(k), (std::vector<node>{{"north", "A01"}, {"south", "A02"}, {"east", "A03"}, {"attic", "A12"}}));
    // The map sorts by tag, but the offsets follow node order: north is first with 0, south second
    // with +10, east third with -10 and attic fourth with +20.
    EXPECT_EQ(k.offset_from_tag(),
              (std::map<std::string, std::int64_t>{{"north", 0}, {"south", 10}, {"east", -10}, {"attic", 20}}));
    EXPECT_EQ(k.offset_from_id().at("A12"), 20);
    EXPECT_EQ(k.get_tag("A03"), "east");
    EXPECT_EQ(k.get_id("south"), "A02");
    EXPECT_EQ(k.get_tag("A05"), std::nullopt);  // dropped: no key file
    EXPECT_EQ(k.get_id("roof"), std::nullopt);
    EXPECT_EQ(k.get_key("A04"), std::nullopt);  // key without a node
    EXPECT_EQ(k.get_key("a01"), std::nullopt);  // IDs are compared exactly
    const std::string a12 = read(root_ / "connection_keys" / "A12.key");
    // A key file is 80 bytes: a 16-byte ID field and then the key. Cutting the first 16 leaves the
    // 64 bytes that the next check counts.
    EXPECT_EQ(k.get_key("A12"), a12.substr(16));
    EXPECT_EQ(k.get_key("A12")->size(), 64U);

    EXPECT_EQ(k.last_conf_load(), T0_TOKYO);
    EXPECT_EQ(k.rpt_measurements(), app_ / "status.txt");
    EXPECT_EQ(k.rpt_evtlog(), app_ / "evtlog.txt");
    EXPECT_FALSE(fs::exists(root_ / "private" / "pid")) << "the station writes the pid files, not the load";
    EXPECT_FALSE(fs::exists(app_ / "pid"));
    // The parameter file's obsolete SUMMARY_CSV line warns on the console.
    EXPECT_NE(std::find(con.out.begin(), con.out.end(), COLOUR_STYLES.paint(tone::blfg, default_texts().conf[conf_msg::m029])),
              con.out.end());
    EXPECT_TRUE(con.err.empty());
}

// One tags.conf text with what the load must make of it. expect_errors holds lines of
// tags_error.txt, the line number first; a line can be listed there and still give a node, as
// ThreeItems shows.
struct tags_case {
    const char* name;
    std::string tags_conf;
    lines expect_errors;
    std::vector<std::pair<std::string, std::string>> expect_nodes;  // (tag, ID) in node order
};

// registry is already a gtest fixture, so only WithParamInterface is added; TestWithParam would
// bring in a second Test base.
class tags_findings : public registry, public ::testing::WithParamInterface<tags_case> {};

TEST_P(tags_findings, ListsFindingsAndKeepsFirstLine) {
    const tags_case& c = GetParam();
#ifdef _WIN32
    // The string_view makes this a comparison of characters; == on two const char pointers would
    // compare addresses.
    if (std::string_view(c.name) == "UndecodableBytesBecomeEscapes") {
        GTEST_SKIP() << "the key file of ID A\\xff holds a backslash in its name, a folder separator on Windows";
    }
#endif
    // Every ID that a case expects to register needs a key file here, or the cross-check would
    // drop the node. The last name holds a real backslash followed by xff, the spelling an
    // undecodable byte gets in an ID.
    make_station(c.tags_conf, {"A01", "A02", "A03", "A\\xff"});
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
    EXPECT_EQ(findings(app_ / "tags_error.txt"), c.expect_errors);
    EXPECT_EQ(registered(k), c.expect_nodes);
}

const std::string LONG_TAIL(100000, 'x');

INSTANTIATE_TEST_SUITE_P(
    cases, tags_findings,
    ::testing::Values(
        tags_case{"ThreeItems", "t1,A01,spare\n", {"1, Too many elements"}, {{"t1", "A01"}}},
        tags_case{"OneItem", "t1\nt2,A02\n", {"1, Too few elements"}, {{"t2", "A02"}}},
        tags_case{"DuplicateTag", "t1,A01\nt1,A02\n", {"2, Duplicate Tag"}, {{"t1", "A01"}}},
        tags_case{"DuplicateId", "t1,A01\nt2,A01\n", {"2, Duplicate ID"}, {{"t1", "A01"}}},
        tags_case{"DuplicateBoth", "t1,A01\nt1,A01\n", {"2, Duplicate Tag", "2, Duplicate ID"}, {{"t1", "A01"}}},
        tags_case{"BlankAndCommentLinesCount",
                  "# nodes\n\n   \n  # more\nt1\n t2 , A02 # river\n",
                  {"5, Too few elements"},
                  {{"t2", "A02"}}},
        tags_case{"ByteOrderMarkAndCrLf", "\xEF\xBB\xBFt1,A01\r\nt2,A02\r\n", {}, {{"t1", "A01"}, {"t2", "A02"}}},
        tags_case{"CarriageReturnsOnly", "t1,A01\rt2\rt3,A03\r", {"2, Too few elements"},
                  {{"t1", "A01"}, {"t3", "A03"}}},
        tags_case{"UnicodeLineSeparator", "t1,A01\xE2\x80\xA8t2,A02", {}, {{"t1", "A01"}, {"t2", "A02"}}},
        tags_case{"ByteOrderMarkLineIsBlank", "t1,A01\n\xEF\xBB\xBF\nt1\n", {"3, Too few elements"},
                  {{"t1", "A01"}}},
        tags_case{"UndecodableBytesBecomeEscapes", "t\xFF,A01\nt2,A\xFF\n", {},
                  {{"t\\xff", "A01"}, {"t2", "A\\xff"}}},
        tags_case{"EmptyFile", "", {}, {}},
        tags_case{"VeryLongLine", "t1,A01 #" + LONG_TAIL + "\nt2" + LONG_TAIL + "\n", {"2, Too few elements"},
                  {{"t1", "A01"}}},
        tags_case{"EmptyTagOrIdNamesNothing", ",A01\nt2,\nt3, ,x\nt1,A01\n",
                  {"1, Too few elements", "2, Too few elements", "3, Too few elements"},
                  {{"t1", "A01"}}}),
    [](const auto& p) { return std::string(p.param.name); });

// The files put into the key folder and what the load must keep of them. expect_keys is compared
// after the cross-check, so it can only hold IDs that tags.conf names.
struct key_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    lines expect_errors;
    std::map<std::string, std::string> expect_keys;  // ID -> key
};

class key_findings : public registry, public ::testing::WithParamInterface<key_case> {};

TEST_P(key_findings, AcceptsOnlyValidKeyFiles) {
    const key_case& c = GetParam();
#ifdef _WIN32
    if (std::string_view(c.name) == "UndecodableFileName") {
        GTEST_SKIP() << "Windows file names are UTF-16 and hold no undecodable bytes";
    }
#endif
    // Names the IDs used by the cases, since keys() loses a key without a node. No key files are
    // made here; each case writes its own.
    make_station("t1,A12\nt2,A13\nt3,A01\n", {});
    for (const auto& [name, bytes] : c.files) write(root_ / "connection_keys" / name, bytes);
    // The name ends in .key, but no case expects a finding for it: a folder is passed over
    // silently.
    fs::create_directories(root_ / "connection_keys" / "folder.key");  // not a regular file
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
    EXPECT_EQ(findings(app_ / "key_error.txt"), c.expect_errors);
    EXPECT_EQ(k.keys(), c.expect_keys);
}

// The key part of key_bytes() depends on the seed and not on the ID, so key_of(1) equals the key
// in key_bytes("A12", 1).
std::string key_of(unsigned seed) { return key_bytes("", seed).substr(16); }

// Lengths of 79 and 81 test both sides of 80. The ID is the file name up to its first dot, and the
// last extension must be .key in any case, so A01.key.bak is ignored. The recorded ID need only
// begin with the file's ID: A134 passes for A13.key, while A13 fails for A12.key. Findings come in
// file name order, not in the order written. The literal "\xC3" "01" is split because a hex escape
// would otherwise take in the digits that follow.
INSTANTIATE_TEST_SUITE_P(
    cases, key_findings,
    ::testing::Values(
        key_case{"WrongLengths",
                 {{"A12.key", key_bytes("A12", 1).substr(0, 79)}, {"A13.key", key_bytes("A13", 2) + "x"}},
                 {"A12.key, Invalid length", "A13.key, Invalid length"},
                 {}},
        key_case{"NameUpToFirstDotAndAnyCase",
                 {{"A12.old.key", key_bytes("A12", 1)}, {"A13.KEY", key_bytes("A13", 2)}, {"A01.key.bak", key_bytes("A01", 3)}},
                 {},
                 {{"A12", key_of(1)}, {"A13", key_of(2)}}},
        key_case{"IdFieldMustBeginWithId",
                 {{"A12.key", key_bytes("A13", 1)}, {"A13.key", key_bytes("A134", 2)}, {"A01.key", key_bytes("\xC3" "01", 3)}},
                 {"A01.key, File name and recorded ID different", "A12.key, File name and recorded ID different"},
                 {{"A13", key_of(2)}}},
        // The file named exactly ID.key is the node's key, whatever else is
        // kept beside it; without one the later name wins.
        key_case{"NamedKeyFileWinsOverOthersOfItsId",
                 {{"A12.key", key_bytes("A12", 1)}, {"A12.spare.key", key_bytes("A12", 2)},
                  {"A13.a.key", key_bytes("A13", 3)}, {"A13.b.key", key_bytes("A13", 4)}},
                 {},
                 {{"A12", key_of(1)}, {"A13", key_of(4)}}},
        key_case{"EmptyFile", {{"A12.key", ""}}, {"A12.key, Invalid length"}, {}},
        key_case{"UndecodableFileName",
                 {{"A\xff.key", key_bytes("A\xff", 1)}, {"A13\xfe.key", key_bytes("A13\xfe", 2)}},
                 {"A13\\xfe.key, File name and recorded ID different",
                  "A\\xff.key, File name and recorded ID different"},
                 {}},
        key_case{"EmptyFolder", {}, {}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// One tags.conf line or key file on its own: the entry and the finding texts
// the loader writes, with the line number and file name given.
TEST(registry_lines, TagsLineGivesEntryAndFindings) {
    // ok and errors are independent: a line with too many items has both an entry and a finding,
    // and a blank or comment line has neither.
    struct line_case {
        const char* line;
        bool ok;
        const char* tag;
        const char* id;
        lines errors;
    };
    const line_case cases[] = {
        {" south , A02   # by the river", true, "south", "A02", {}},
        {"east,A03,spare", true, "east", "A03", {"7, Too many elements\n"}},
        {"t1, ,x", false, "", "", {"7, Too few elements\n"}},
        {"lonely", false, "", "", {"7, Too few elements\n"}},
        {"\xEF\xBB\xBF", false, "", "", {}},
        {"  # a note", false, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The 7 is only the line number to put in front of each finding; the parser sees a single
        // line and cannot count. Duplicates are therefore not its concern, and the texts end in a
        // newline, ready for the error list.
        const tags_line_entry e = parse_tags_line(default_texts(), c.line, 7);
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(e.tag, c.tag);
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.errors, c.errors);
    }
}

TEST(registry_lines, KeyFileGivesIdAndKeyOrFinding) {
    // The middle part of the name, .old, belongs to neither the ID nor the check of the recorded
    // ID.
    const key_file_entry good = parse_key_file(default_texts(), "A12.old.key", key_bytes("A12", 5));
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.id, "A12");
    EXPECT_EQ(good.key, key_bytes("", 5).substr(16));
    EXPECT_EQ(good.error, "");

    const key_file_entry short_file = parse_key_file(default_texts(), "A12.key", key_bytes("A12").substr(0, 79));
    EXPECT_FALSE(short_file.ok);
    EXPECT_EQ(short_file.error, "A12.key, Invalid length\n");
    // The name is given in its escaped form, while the ID field holds the raw byte 0xFF. The two
    // do not match, so a file with such a name is refused even though both came from the same ID.
    const key_file_entry other_id = parse_key_file(default_texts(), "A1\\xff.key", key_bytes("A1\xff"));
    EXPECT_FALSE(other_id.ok);
    EXPECT_EQ(other_id.error, "A1\\xff.key, File name and recorded ID different\n");
    // A refused file hands back no key, so a caller that overlooks ok does not get one from it.
    EXPECT_EQ(other_id.key, "");
}

TEST_F(registry, CrossCheckDropsKeysWithoutNodesAndNodesWithoutKeys) {
    // A02 is a node without a key and A04 a key without a node; the next line adds A05 under a
    // longer file name, to show that the finding names the file and not just the ID.
    make_station("t1,A01\nt2,A02\nt3,A03\n", {"A01", "A03", "A04"});
    write(root_ / "connection_keys" / "A05.x.key", key_bytes("A05"));
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
    // Keys without a node are listed first, then nodes without a key.
    EXPECT_EQ(findings(app_ / "key_vs_tags.txt"),
              (lines{"No ID/Tag definition,A04.key,", "No ID/Tag definition,A05.x.key,", "No keyfile,t2,A02"}));
    EXPECT_EQ(registered(k), (std::vector<std::pair<std::string, std::string>>{{"t1", "A01"}, {"t3", "A03"}}));
    // Offsets are dealt out after the cross-check. With t2 gone, t3 is second and gets +10; had t2
    // kept its place, t3 would be third with -10.
    EXPECT_EQ(k.offset_from_tag().at("t3"), 10);  // t2 took no position
    EXPECT_EQ(k.keys().size(), 2U);
}

// An empty tags.conf is no failure: the construction succeeds with no nodes, and the cross-check
// then drops all the keys.
TEST_F(registry, EmptyNodeListListsEveryKey) {
    make_station("", {"A01", "A02"});
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
    EXPECT_EQ(findings(app_ / "key_vs_tags.txt"),
              (lines{"No ID/Tag definition,A01.key,", "No ID/Tag definition,A02.key,"}));
    EXPECT_TRUE(k.tags().empty());
    EXPECT_TRUE(k.keys().empty());
}

// With a step s the nodes get 0, +s, -s, +2s, -2s in node order. For s = 7 the fourth node gets 14
// and the fifth -14. Without SCHED_OFFSET the step is 10, and a step of 0 is accepted and puts all
// nodes at the same moment.
TEST_F(registry, OffsetsAlternateAroundZero) {
    struct offset_case {
        const char* param;
        std::vector<std::int64_t> expect;
    };
    const offset_case cases[] = {
        {"", {0, 10, -10, 20, -20}},
        {"SCHED_OFFSET, 7\n", {0, 7, -7, 14, -14}},
        {"SCHED_OFFSET, 0\n", {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        make_station("n1,A01\nn2,A02\nn3,A03\nn4,A04\nn5,A05\n", {"A01", "A02", "A03", "A04", "A05"}, c.param);
        const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
        std::vector<std::int64_t> got;
        // Read through node_order(), because the position in that order is what decides the
        // offset.
        for (const auto& id : k.node_order()) got.push_back(k.offset_from_id().at(id));
        EXPECT_EQ(got, c.expect) << c.param;
    }
}

TEST_F(registry, ScheduleLookupsUseTheNodeOffset) {
    // n2 has no line of its own and follows the * line; n3 and n1 have their own, n3 with a
    // threshold and n1 without.
    make_station("n1,A01\nn2,A02\nn3,A03\n", {"A01", "A02", "A03"}, "SCHED30, disable\n",
                 "*, daily, 00:00, +01:00*?, 3.0\nn3, daily, 00:00, +00:10*?, 3.3\nn1, daily, 06:00, 18:00\n");
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
    // 10:00:05 with the hourly default: n2 (+10 s) is at 10:00:10.
    const double t = T0_TOKYO + 5;
    // The hourly slots around t are 10:00:00 and 11:00:00, and the node's +10 s is added to both.
    // The first time of the pair can therefore lie after t, here by 5 s.
    EXPECT_EQ(k.get_sched_by_id("A02", t), (sched_pair{T0_TOKYO + 10, T0_TOKYO + 3610}));
    // Ten-minute slots of n3's own line, 10:00:00 and 10:10:00, each moved by -10 s.
    EXPECT_EQ(k.get_sched_by_id("A03", t), (sched_pair{T0_TOKYO - 10, T0_TOKYO + 590}));
    // An unknown ID throws here, whereas is_cont_by_id() and clear_cont_by_id() below accept one.
    EXPECT_THROW((void)k.get_sched_by_id("A09", t), std::invalid_argument);

    EXPECT_EQ(k.is_cont_by_id("A03"), (cont_state{true, 3.3}));
    // The default line says 3.0, yet the answer is 3.6, the same as for an ID that is not
    // registered. A node with its own line but no threshold, such as A01, gets nullopt instead.
    EXPECT_EQ(k.is_cont_by_id("A02"), (cont_state{false, 3.6}));   // default's threshold is never used
    EXPECT_EQ(k.is_cont_by_id("A01"), (cont_state{false, std::nullopt}));
    EXPECT_EQ(k.is_cont_by_id("A09"), (cont_state{false, 3.6}));   // not registered: no schedule of its own
    // Callable on a const registry: it turns off the flag of one node and leaves the threshold of
    // 3.3 as it was.
    k.clear_cont_by_id("A03");
    EXPECT_EQ(k.is_cont_by_id("A03"), (cont_state{false, 3.3}));
    k.clear_cont_by_id("A09");  // unknown: nothing happens
    // A new load compiles the line again.
    const key_tag_sched again(fs_, tx_, root_, captured().out_sink());
    // The cleared flag lives in the object k alone and is not written back, so a second load of
    // the same files starts with it set.
    EXPECT_EQ(again.is_cont_by_id("A03"), (cont_state{true, 3.3}));
}

TEST_F(registry, VerboseEchoGoesToTheConsoleSink) {
    make_station("n1,A01\n", {"A01"}, "VERBOSE, yes\n");
    captured con;
    const key_tag_sched k(fs_, tx_, root_, con.out_sink(), con.err_sink(), app_folder::create, COLOUR_STYLES);
    // Each schedule line is echoed with its line number in front, and without colour, unlike the
    // parameter echo checked next.
    EXPECT_NE(std::find(con.out.begin(), con.out.end(), "  1: *, daily, 00:00, +01:00*?"), con.out.end());
    EXPECT_NE(std::find(con.out.begin(), con.out.end(), COLOUR_STYLES.paint(tone::blfg, "** Test Setting: sched_offset 10 **")),
              con.out.end());
}

TEST_F(registry, FindingsUseTheChosenLanguage) {
    make_station("t1\n", {});
    // The texts are handed to the constructor, so they must be replaced before the load. Only the
    // wording changes; the line number and the file name stay the same.
    tx_ = lang_texts("ja");
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
    EXPECT_EQ(findings(app_ / "tags_error.txt"), lines{"1, 項目不足"});
}

// The key folder is listed through the environment: a folder gone there is
// gone for the load, which names the folder it could not open; a link to a
// key file counts as the file.
TEST_F(registry, KeyFolderIsListedThroughTheEnvironment) {
    make_station("t1,A01\nt2,A02\n", {"A01"});
#ifndef _WIN32
    // The bytes are kept outside connection_keys, so the link is the only way the load can find a
    // key for A02. Without it the cross-check would drop the node and the count would be 0.
    write(root_ / "A02.bytes", key_bytes("A02", 7));
    fs::create_symlink(root_ / "A02.bytes", root_ / "connection_keys" / "A02.key");
    EXPECT_EQ(key_tag_sched(fs_, tx_, root_, captured().out_sink()).keys().count("A02"), 1U);
#endif
    // Makes the folder disappear for fs_; a loader that listed the disk directly would get past
    // this and reach ADD_FAILURE.
    fs_.vanish(root_ / "connection_keys");
    try {
        const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
        ADD_FAILURE() << "loaded without its key folder";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        // The exception must carry the folder as its path, so that a caller can name it without
        // parsing the message.
        EXPECT_EQ(e.path1(), root_ / "connection_keys");
        EXPECT_NE(std::string(e.what()).find("cannot list the key folder"), std::string::npos) << e.what();
    }
    fs_.heal();
}

// Each case breaks one thing in an otherwise good station, so the exception can only come from
// that. The expected type matters, not just that something is thrown: callers can tell a file
// error from a missing default schedule or a bad parameter.
TEST_F(registry, FailedConstructionThrows) {
    struct failure_case {
        const char* name;
        std::function<void()> spoil;
        std::function<bool(const std::exception&)> expected;
    };
    // Builds a check for a filesystem_error with the given code. The inner lambda copies the code
    // because it outlives this call, and the pointer form of dynamic_cast gives null for another
    // exception type instead of throwing.
    auto file_error = [](std::errc code) {
        return [code](const std::exception& e) {
            const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e);
            return fe != nullptr && fe->code() == code;
        };
    };
    // The spoil functions capture this and run later, in the loop, on the station freshly made
    // there. A schedule.conf whose only * line is rejected ends the same way as an empty one: no
    // default schedule.
    const failure_case cases[] = {
        {"no key folder", [this] { fs::remove_all(root_ / "connection_keys"); },
         file_error(std::errc::no_such_file_or_directory)},
        {"no tags.conf", [this] { fs::remove(root_ / "tags.conf"); },
         file_error(std::errc::no_such_file_or_directory)},
        {"no schedule.conf", [this] { fs::remove(root_ / "schedule.conf"); },
         file_error(std::errc::no_such_file_or_directory)},
        {"no app_root.conf", [this] { fs::remove(root_ / "app_root.conf"); },
         file_error(std::errc::no_such_file_or_directory)},
        {"empty schedule.conf", [this] { write(root_ / "schedule.conf", ""); },
         [](const std::exception& e) { return dynamic_cast<const no_default_schedule*>(&e) != nullptr; }},
        {"rejected default", [this] { write(root_ / "schedule.conf", "*, daily, 00:15,\n"); },
         [](const std::exception& e) { return dynamic_cast<const no_default_schedule*>(&e) != nullptr; }},
        {"bad parameter", [this] { write_params("VERBOSE, no\n"); },
         [](const std::exception& e) { return dynamic_cast<const param_error*>(&e) != nullptr; }},
        {"tags.conf is a folder",
         [this] {
             // The file has to go first, as a folder cannot be created under a name that a file
             // holds.
             fs::remove(root_ / "tags.conf");
             fs::create_directories(root_ / "tags.conf");
         },
         file_error(std::errc::is_a_directory)},
    };
    for (const auto& c : cases) {
        // Clears what the previous case spoiled, a tags.conf that is a folder for instance, before
        // the new station is written.
        fs::remove_all(root_);
        make_station("t1,A01\n", {"A01"});
        c.spoil();
        try {
            const key_tag_sched k(fs_, tx_, root_, captured().out_sink());
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.expected(e)) << c.name << ": " << e.what();
        }
    }
}

// With verbose off an error list that cannot be written ends its step before
// the step reads anything; with verbose on it fails the construction.
lines shown(const load_findings& f) {
    lines out;
    for (const config_finding& c : f.found) {
        out.push_back(c.shown() + (c.list ? " [" + c.list->filename().string() + "]" : ""));
    }
    return out;
}

// The key files a load cannot use or should not trust, beside the findings
// of key_error.txt: each names its file, never the key; the error list keeps
// its own lines only.
TEST_F(registry, KeyFileFindingsNameTheirFilesAndNeverTheKey) {
    // Only A01 gets its key from the station; the writes below give each other node one different
    // fault.
    make_station("t1,A01\nt2,A02\nt3,A03\nt4,A04\n", {"A01"});
    write(root_ / "connection_keys" / "A02.key", key_bytes("A02", 1));          // A01's key
    write(root_ / "connection_keys" / "A03.key", key_bytes("A03", 3));
    write(root_ / "connection_keys" / "A03.old.key", key_bytes("A03", 3));      // a copy
    write(root_ / "connection_keys" / "A04.key", key_bytes("A04", 4).substr(0, 70));
    fs::create_directories(app_);
    load_findings found;
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, PLAIN_STYLES, &found);
    // The order follows the load: key files one by one, then keys shared between nodes, then the
    // cross-check. A04 appears twice, first for its 70 bytes and then because node t4 is left
    // without a key. The two files of A03 hold one key too, but belong to the same node, so they
    // are not reported as shared.
    EXPECT_EQ(shown(found),
              (lines{"connection_keys/A03.old.key: a second key file for the node A03 (the same key): A03.key is in "
                     "force, this one is ignored; remove the one that is not the node's",
                     "connection_keys/A04.key: Invalid length (80 bytes expected, 70 found) [key_error.txt]",
                     "connection_keys/A02.key: holds the same key as connection_keys/A01.key: either node could pass "
                     "for the other; give each node its own key",
                     "tags.conf:4: No keyfile,t4,A04 (no valid key file connection_keys/A04.key: the node is not "
                     "registered) [key_vs_tags.txt]"}));
    // The same findings are available from the registry and through the pointer; the pointer also
    // serves when the constructor throws and there is no registry to ask.
    EXPECT_EQ(shown(k.findings()), shown(found));
    EXPECT_EQ(findings(app_ / "key_error.txt"), lines{"A04.key, Invalid length"});
    EXPECT_EQ(k.get_key("A03"), key_bytes("", 3).substr(16));
    // Seeds 1 and 3 are the keys of A01, A02 and A03, the ones the duplicate and shared key
    // findings are about.
    for (const std::string& line : shown(found)) {
        for (unsigned seed : {1U, 3U}) EXPECT_EQ(line.find(key_bytes("", seed).substr(16)), std::string::npos) << line;
    }
}

// A key file the station may not read stops nothing: the files after it
// are read, with VERBOSE too, and the file is a finding.
TEST_F(registry, UnreadableKeyFileIsAFindingAndTheNextIsRead) {
    for (const char* params : {"", "VERBOSE, yes\n"}) {
        SCOPED_TRACE(params);
        fs::remove_all(dir_);
        fs::create_directories(app_);
        make_station("t1,A01\nt2,A02\nt3,A03\n", {"A01", "A02", "A03"}, params);
        // Drops the fault of the previous pass before a new one is added, so each pass runs with
        // exactly one.
        fs_.heal();
        // Opening A02.key fails with EACCES although the file exists and is valid, so the finding
        // can only come from the failed open.
        fs_.add({test::file_op::open, "connection_keys/A02.key", EACCES});
        load_findings found;
        const key_tag_sched k(fs_, tx_, root_, [](std::string_view) {}, {}, app_folder::create, PLAIN_STYLES, &found);
        // A03 comes after the unreadable file and is still registered, which shows that the loop
        // went on.
        EXPECT_EQ(k.node_order(), (lines{"A01", "A03"}));
        ASSERT_FALSE(found.found.empty());
        EXPECT_EQ(found.found[0].file, "connection_keys/A02.key");
        EXPECT_NE(found.found[0].text.find("cannot be read ("), std::string::npos) << found.found[0].text;
        // The open error is kept in the findings only. The error lists show its effect instead:
        // node t2 has no key file.
        EXPECT_EQ(findings(app_ / "key_error.txt"), lines{});
        EXPECT_EQ(findings(app_ / "key_vs_tags.txt"), lines{"No keyfile,t2,A02"});
    }
}

// tags.conf: a duplicate names the earlier line; a tag that cannot name a
// data folder is accepted (as before) and is a finding.
TEST_F(registry, TagsFindingsNameTheEarlierLineAndUnsafeTags) {
    make_station("t1,A01\n# note\nt1,A02\n..,A03\nnorth/east,A04\n", {"A01", "A02", "A03", "A04"});
    fs::create_directories(app_);
    load_findings found;
    const key_tag_sched k(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, PLAIN_STYLES, &found);
    const lines s = shown(found);
    ASSERT_GE(s.size(), 3U);
    EXPECT_EQ(s[0], "tags.conf:3: Duplicate Tag (the tag t1 is on line 1 already) [tags_error.txt]");
    // Only the start of the text is compared, which leaves the rest of the explanation free to
    // change.
    EXPECT_EQ(s[1].substr(0, 60), "tags.conf:4: the tag \"..\" cannot name a data folder: every u");
    EXPECT_EQ(s[2].substr(0, 40), "tags.conf:5: the tag \"north/east\" cannot");
    EXPECT_EQ(k.get_tag("A03"), "..");
    EXPECT_EQ(findings(app_ / "tags_error.txt"), lines{"3, Duplicate Tag"});
}

// A failed load still tells what it found, up to where it failed: the
// schedule findings of a load without a default schedule, all parameter
// findings of one that fails on its parameters.
TEST_F(registry, FailedLoadKeepsItsFindings) {
    // The misspelt type makes the only schedule line invalid, so the default is missing and the
    // load fails after it has recorded why.
    make_station("t1,A01\n", {"A01"}, "", "*, dayly, 00:00\n");
    fs::create_directories(app_);
    load_findings found;
    EXPECT_THROW(key_tag_sched(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, PLAIN_STYLES, &found),
                 no_default_schedule);
    EXPECT_EQ(shown(found), lines{"schedule.conf:1: You can't use schedule type \"dayly\" (the types are daily, "
                                  "weekly and monthly) [sched_error.txt]"});
    EXPECT_EQ(findings(app_ / "sched_error.txt"), lines{"1, You can't use schedule type \"dayly\""});

    make_station("t1,A01\n", {"A01"}, "FILE_TYPE, cvs\nLOWBATT, x\n");
    EXPECT_THROW(key_tag_sched(fs_, tx_, root_, captured().out_sink(), {}, app_folder::create, PLAIN_STYLES, &found),
                 param_error);
    // Two and not three: found still held the schedule finding of the first load, so a load
    // replaces the earlier contents. Both bad parameters are there, so the check does not stop at
    // the first.
    ASSERT_EQ(found.found.size(), 2U);
    EXPECT_EQ(found.found[1].shown(), "app_root.conf:4: Not a real number for the parameter LOWBATT, x (allowed: a "
                                      "number such as 2.55)");
}

// The console summary: one line naming each file with findings and how
// many, then the findings themselves, at most ten.
TEST(findings_summary_test, names_every_file_and_shows_the_first_findings) {
    EXPECT_EQ(findings_summary(load_findings{}), lines{});
    load_findings f;
    // A line number of 0 means the finding concerns the whole file, and no number is printed after
    // the name.
    f.add("connection_keys/A.key", 0, "Invalid length (80 bytes expected, 70 found)", fs::path("app") / "key_error.txt");
    f.add("schedule.conf", 2, "You can't use schedule type \"dayly\"", fs::path("app") / "sched_error.txt");
    // Without an error list the heading names the configuration file itself, as there is no other
    // place to look.
    f.add("app_root.conf", 3, "LOWBATT, 2,4: more than two items");
    // The heading prints paths joined with the platform's separator, a backslash on Windows, so
    // the expected text must use it too.
    const std::string sep(1, fs::path::preferred_separator);
    EXPECT_EQ(findings_summary(f),
              (lines{"!! 3 configuration finding(s): see app" + sep + "key_error.txt (1), app" + sep +
                         "sched_error.txt (1), app_root.conf (1); tsn_base --check-config lists each with its file "
                         "and line",
                     "!!   connection_keys/A.key: Invalid length (80 bytes expected, 70 found)",
                     "!!   schedule.conf:2: You can't use schedule type \"dayly\"",
                     "!!   app_root.conf:3: LOWBATT, 2,4: more than two items"}));
    for (int i = 0; i < 10; ++i) f.add("tags.conf", i + 1, "x");
    const lines many = findings_summary(f);
    // With 10 more there are 13 findings: one heading, the first ten findings and one line for the
    // remaining 3 make 12 lines. The heading still counts all 13.
    ASSERT_EQ(many.size(), 12U);
    EXPECT_EQ(many[0].substr(0, 37), "!! 13 configuration finding(s): see a");
    EXPECT_NE(many[0].find("tags.conf (10)"), std::string::npos) << many[0];
    EXPECT_EQ(many[11], "!!   ... and 3 more");
}

// An error list that exists but cannot be written. Without VERBOSE the load goes on as if that
// step had found nothing to read; with it the construction fails.
TEST_F(registry, DeniedErrorListEndsItsStep) {
    struct denied_case {
        const char* list;
        const char* params;
        int expect;  // 0: built as described, 1: failed with access denied
    };
    const denied_case cases[] = {
        {"key_error.txt", "", 0},
        {"tags_error.txt", "", 0},
        {"key_error.txt", "VERBOSE, yes\n", 1},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        make_station("t1,A01\nt2,A02\n", {"A01", "A02"}, c.params);
        fs::create_directories(app_);
        // The text is a marker: finding it unchanged after the load shows that nothing was written
        // to the list.
        write(app_ / c.list, "held by another program\n");
        open_tree(dir_);
        // Set after open_tree(), which works on the whole tree: the load must be able to write
        // everything there except this one list.
        fs::permissions(app_ / c.list, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

        const std::string list = c.list;
        // Runs without root rights, because root may write a file whatever its permission bits
        // say. Results come back as a number: 0 is a pass, 10 to 15 name the check that failed and
        // 20 stands for an exception that was not expected.
        const int rc = run_unprivileged([&]() -> int {
            try {
                const key_tag_sched k(fs_, tx_, root_, [](std::string_view) {});
                if (c.expect != 0) return 10;
                if (read(app_ / list) != "held by another program\n") return 11;
                // The key step ended before reading a key, so both nodes count as having none and
                // are dropped, though their key files are valid.
                if (list == "key_error.txt") {
                    // No keys: the cross-check drops every node.
                    if (!k.keys().empty() || !k.tags().empty()) return 12;
                    if (findings(app_ / "key_vs_tags.txt") != lines{"No keyfile,t1,A01", "No keyfile,t2,A02"}) return 13;
                } else {
                    // No nodes: every key is without a node.
                    if (!k.tags().empty()) return 14;
                    // The reverse case: no line of tags.conf was read, so both valid keys are
                    // reported as having no node.
                    if (findings(app_ / "key_vs_tags.txt") !=
                        lines{"No ID/Tag definition,A01.key,", "No ID/Tag definition,A02.key,"}) {
                        return 15;
                    }
                }
                return 0;
            } catch (const std::exception& e) {
                // An exception passes only in the VERBOSE case, and only if it is an access
                // denial; any other failure must not be mistaken for the expected one.
                return c.expect == 1 && is_access_denied(e) ? 0 : 20;
            }
        });
        if (rc == -1) GTEST_SKIP() << "cannot drop root privileges to test access denial";
        EXPECT_EQ(rc, 0) << c.list << " " << c.params;
    }
}

}  // namespace
}  // namespace tsn::testing
