// Node management from the command line: add, list, retire and export-key on
// a fixture station root, the refusals with their reasons, the key file's
// mode, the rest of tags.conf kept byte for byte, the reload request, and
// the command line that leads there.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_env.h"
#include "config/status_store.h"
#include "runtime/command_line.h"
#include "runtime/node_admin.h"
#include "runtime/single_station.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

// 64 key bytes as hex: 00 01 02 ... 3f.
std::string counting_hex() {
    // Appending char by char matters because the first byte is 0; built from a C string, the key
    // would end there. The 64 bytes give 128 hex digits, two for each: byte 10 becomes 0a and byte
    // 63 becomes 3f.
    std::string key;
    for (int i = 0; i < 64; ++i) key += static_cast<char>(i);
    return hex_of_key(key);
}

// What a command said and returned.
struct said {
    // Differs from the 0 and 1 the tests expect, so a result that was never filled in matches
    // neither.
    int code = -1;
    std::string out;
    std::string err;
    // The key stream is kept apart from out and err, so a test can prove that key material reached
    // it and nothing else, or did not appear at all.
    std::string key_out;
};

// Each helper fills in a node_command and hands it to run(), which aims it at root_ and collects
// what it wrote. The tests then judge the files in two ways: load() reads them as a station would,
// and tree() takes a snapshot to compare before and after.
class node_admin : public station_test {
protected:
    // Two registered nodes, a tags.conf with a byte-order mark, a comment,
    // a blank line, CR LF line ends and no line end after its last line,
    // and an own schedule for t1.
    static constexpr const char* TAGS = "\xEF\xBB\xBF# tag, node ID\r\nt1, A1\r\n\r\nt2, A2  # second press";
    // The * line is the default for tags without a line of their own, here t2. The text ends with
    // a line feed, so an added line can follow it directly, unlike in TAGS.
    static constexpr const char* SCHED = "*, daily, 00:00, +01:00*?\nt1, daily, 06:00, 18:00,\n";

    // Later expectations rest on the key files laid down here: A1's equals key_bytes("A1", 1) and
    // A2's key_bytes("A2", 2).
    void SetUp() override {
        station_test::SetUp();
        make_station(TAGS, {"A1", "A2"}, "", SCHED);
    }

    // Takes the command by value because it sets the root itself. A root chosen by the caller
    // would be overwritten, so the test of a missing root calls run_node_command directly.
    said run(node_command cmd) {
        cmd.root = root_;
        std::ostringstream out, err, key_out;
        said s;
        s.code = run_node_command(fs_, cmd, out, err, key_out);
        s.out = out.str();
        s.err = err.str();
        s.key_out = key_out.str();
        return s;
    }

    // What arg holds depends on src: the hex digits for hex, a path for file, and nothing for
    // generate. Without a schedule the node falls under the default line.
    said add(const std::string& id, const std::string& tag, node_key_source src, const std::string& arg = "",
             std::optional<std::string> schedule = std::nullopt) {
        node_command c;
        c.what = node_command::action::add;
        // Filled by position, so the order must stay that of the request's fields: id, tag,
        // source, key_arg, schedule.
        c.add = {id, tag, src, arg, std::move(schedule)};
        return run(c);
    }

    said retire(const std::string& tag) {
        node_command c;
        c.what = node_command::action::retire;
        c.retire_tag = tag;
        return run(c);
    }

    said export_key(node_export_request rq) {
        node_command c;
        c.what = node_command::action::export_key;
        c.export_key = std::move(rq);
        return run(c);
    }

    said list() {
        node_command c;
        c.what = node_command::action::list;
        return run(c);
    }

    // The configuration a station would load now.
    std::unique_ptr<key_tag_sched> load() {
        // Messages of the load are dropped; the tests look at findings() and the registered nodes
        // instead.
        const auto quiet = [](std::string_view) {};
        // Built anew on each call, so it sees the files as the last command left them.
        return std::make_unique<key_tag_sched>(fs_, tx_, root_, quiet, quiet);
    }

    // Every file of the station root but what a load writes, with its content.
    std::vector<std::string> tree() const {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(root_)) {
            // Skips only direct children of private; the folder itself and anything deeper in it
            // are still listed.
            if (e.path().parent_path() == root_ / "private") continue;
            // A folder is listed by its path alone, so even an empty folder left behind makes two
            // snapshots differ.
            files.push_back(e.path().string() + (e.is_regular_file() ? "=" + read(e.path()) : ""));
        }
        // Directory iteration has no fixed order; without the sort, equal trees could compare
        // unequal.
        std::sort(files.begin(), files.end());
        return files;
    }

    static bool owner_only(const fs::path& p) {
#ifdef _WIN32
        (void)p;
        return true;  // Windows has no such mode bits
#else
        // Any group or other bit fails the check, while the owner's bits are not looked at: mode
        // 0600 masked with 077 gives 0 and passes, 0640 gives 040 and fails.
        return (fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
#endif
    }
};

TEST_F(node_admin, add_writes_key_schedule_and_line_and_keeps_the_rest_of_the_files) {
    // The schedule is given without its tag; the command puts "press-3, " in front when it writes
    // the line.
    const said s = add("B7", "press-3", node_key_source::hex, counting_hex(), "daily, 07:00, 19:00,");
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(s.err, "");

    // The rest of tags.conf byte for byte; the new line with the file's line end.
    EXPECT_EQ(read(root_ / "tags.conf"), std::string(TAGS) + "\r\npress-3, B7\r\n");
    // The added line ends as schedule.conf's own lines do, with a bare line feed, although
    // tags.conf got CR LF in the same command.
    EXPECT_EQ(read(root_ / "schedule.conf"), std::string(SCHED) + "press-3, daily, 07:00, 19:00,\n");
    const fs::path key = root_ / "connection_keys" / "B7.key";
    // A key file is 80 bytes: 16 that carry the node ID, then the 64 key bytes. The expected
    // header comes from key_bytes and the key from the hex argument.
    EXPECT_EQ(read(key), key_bytes("B7").substr(0, 16) + *key_of_hex(counting_hex()));
    EXPECT_TRUE(owner_only(key));

    // The station's own load registers it with that key and schedule, and
    // no finding.
    const auto c = load();
    EXPECT_EQ(c->get_tag("B7"), "press-3");
    EXPECT_EQ(c->get_key("B7"), key_of_hex(counting_hex()));
    // The order is that of the lines in tags.conf, so the new node comes last.
    EXPECT_EQ(c->node_order(), (std::vector<std::string>{"A1", "A2", "B7"}));
    for (const auto& f : c->findings().found) {
        if (f.list) ADD_FAILURE() << f.shown();  // the fixture has no application folder: that one is expected
    }
    EXPECT_NE(s.out.find("schedule: press-3, daily, 07:00, 19:00,"), std::string::npos) << s.out;
    // No station runs: no control file, and the operator is told.
    EXPECT_FALSE(fs::exists(root_ / "reload"));
    // No one holds the station lock in this test, which is how the command knows that there is
    // nobody to ask for a reload.
    EXPECT_NE(s.out.find("counts from its next start"), std::string::npos) << s.out;
}

TEST_F(node_admin, add_without_a_schedule_says_the_default_applies_and_takes_a_key_file) {
    // The header inside the file must name C9 as well; a file made for another ID is refused, as
    // the refusal cases show.
    write(dir_ / "given.key", key_bytes("C9", 5));
    const said s = add("C9", "fan", node_key_source::file, (dir_ / "given.key").string());
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(read(root_ / "schedule.conf"), SCHED);
    EXPECT_NE(s.out.find("schedule: (default) *, daily, 00:00, +01:00*?"), std::string::npos) << s.out;
    // The given file is taken over byte for byte, header included.
    EXPECT_EQ(read(root_ / "connection_keys" / "C9.key"), key_bytes("C9", 5));
    // A bare 64-byte key file is taken too.
    write(dir_ / "bare.bin", key_bytes("", 6).substr(16));
    // Dropping the first 16 bytes leaves the key without an ID, so the node it belongs to comes
    // from the id argument alone.
    ASSERT_EQ(add("C10", "fan-2", node_key_source::file, (dir_ / "bare.bin").string()).code, 0);
    EXPECT_EQ(load()->get_key("C10"), key_bytes("", 6).substr(16));
}

TEST_F(node_admin, a_line_written_by_hand_without_its_key_file_gets_the_key_and_stays) {
    const std::string tags = std::string(TAGS) + "\r\nt3, C3 # key to come\r\n";
    write(root_ / "tags.conf", tags);
    // Accepted because both tag and ID agree with the waiting line. If only one of them agreed,
    // the add would be refused, as the t3 and C3 cases below show.
    const said s = add("C3", "t3", node_key_source::generate);
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_NE(s.out.find("tags.conf line 5: t3, C3 (there already)"), std::string::npos) << s.out;
    // The line is neither repeated nor rewritten, so its trailing comment survives.
    EXPECT_EQ(read(root_ / "tags.conf"), tags);
    EXPECT_EQ(load()->get_tag("C3"), "t3");
}

TEST_F(node_admin, generated_keys_are_random_and_never_shown) {
    const said a = add("G1", "g-1", node_key_source::generate);
    const said b = add("G2", "g-2", node_key_source::generate);
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(b.code, 0) << b.err;
    // Skips the 16-byte header, which differs between the two nodes anyway and would make the
    // comparison of the keys pass for the wrong reason.
    const std::string ka = read(root_ / "connection_keys" / "G1.key").substr(16);
    const std::string kb = read(root_ / "connection_keys" / "G2.key").substr(16);
    ASSERT_EQ(ka.size(), 64U);
    EXPECT_NE(ka, kb);
    EXPECT_NE(ka, std::string(64, '\0'));
    // Each command's output is searched for both keys, in all three streams.
    for (const said& s : {a, b}) {
        for (const std::string& k : {ka, kb}) {
            const std::string all = s.out + s.err + s.key_out;
            EXPECT_EQ(all.find(hex_of_key(k)), std::string::npos);
            // Looks for raw bytes too. Eight are enough to catch a partly printed key, and random
            // ones are most unlikely to turn up in the text by chance.
            EXPECT_EQ(all.find(k.substr(0, 8)), std::string::npos);
        }
        // As the key is not shown, the output has to name the command that hands it out.
        EXPECT_NE(s.out.find("export-key"), std::string::npos) << s.out;
    }
}

TEST_F(node_admin, refusals_say_why_and_change_nothing) {
    // C3 is not registered without a key file, yet its line already claims both the tag and the
    // ID.
    write(root_ / "tags.conf", std::string(TAGS) + "\r\nt3, C3\r\n");    // C3 has no key file
    write(root_ / "connection_keys" / "D4.key", key_bytes("D4", 9));     // D4 has no tag
    // One byte short of the 80 of a full key file, and not the 64 of a bare key either.
    write(dir_ / "short.key", key_bytes("E5").substr(0, 79));
    write(dir_ / "other.key", key_bytes("XX"));
    // Taken after the extra files are in place, so that they do not count as changes.
    const auto before = tree();
    struct refusal_case {
        const char* id;
        const char* tag;
        node_key_source src;
        std::string arg;
        std::optional<std::string> schedule;
        const char* reason;
    };
    const std::string hex = counting_hex();
    // E5 and t9 are free, so a case that uses them fails for its own reason only. The dot in A1.x
    // matters because a key file's name is read up to its first dot: A1.x.key would count for A1.
    // The "zz" key keeps its 128 characters, so it gets past the length check and fails on the
    // digits.
    const refusal_case cases[] = {
        {"", "t9", node_key_source::hex, hex, {}, "a node ID cannot be empty"},
        {"ABCDEFGHIJKLMNOPQ", "t9", node_key_source::hex, hex, {}, "has 17 bytes: the ID field of the node's packets holds 16"},
        {"A1.x", "t9", node_key_source::hex, hex, {}, "holds a '.'"},
        {"E5", "", node_key_source::hex, hex, {}, "a tag cannot be empty"},
        {"E5", "a,b", node_key_source::hex, hex, {}, "tag a,b holds a ','"},
        {"E5", "a#b", node_key_source::hex, hex, {}, "holds a ',' or '#'"},
        {"E5", "..", node_key_source::hex, hex, {}, "cannot name the node's data folder"},
        {"E5", "a/b", node_key_source::hex, hex, {}, "cannot name the node's data folder"},
        {"E5", " t9", node_key_source::hex, hex, {}, "begins or ends with blanks"},
        {"E5", "t1", node_key_source::hex, hex, {}, "tag t1 is already registered (node ID A1)"},
        {"A2", "t9", node_key_source::hex, hex, {}, "node ID A2 is already registered, under tag t2"},
        {"E5", "t3", node_key_source::hex, hex, {}, "tags.conf line 5 already names tag t3 (for node ID C3)"},
        {"C3", "t9", node_key_source::hex, hex, {}, "tags.conf line 5 already names node ID C3"},
        {"D4", "t9", node_key_source::hex, hex, {}, "already holds another key for node ID D4"},
        {"E5", "t9", node_key_source::hex, hex.substr(2), {}, "128 hex digits (0-9, a-f), got 126 character(s)"},
        {"E5", "t9", node_key_source::hex, "zz" + hex.substr(2), {}, "that are not all hex digits"},
        {"E5", "t9", node_key_source::file, (dir_ / "short.key").string(), {}, "holds 79 bytes"},
        {"E5", "t9", node_key_source::file, (dir_ / "other.key").string(), {}, "the key file of another node"},
        {"E5", "t9", node_key_source::file, (dir_ / "none.key").string(), {}, "the key file cannot be read"},
        {"E5", "t9", node_key_source::hex, hex, "hourly, 06:00,", "the schedule is rejected: You can't use schedule type \"hourly\""},
        {"E5", "t9", node_key_source::hex, hex, "daily, 06:15,", "the schedule is rejected"},
        {"E5", "t9", node_key_source::hex, hex, "daily, 06:00, # x", "is not one schedule line"},
    };
    for (const refusal_case& c : cases) {
        // All cases run on the same tree, so anything a refused add left behind would also reach
        // the cases after it.
        const said s = add(c.id, c.tag, c.src, c.arg, c.schedule);
        EXPECT_EQ(s.code, 1) << c.reason;
        EXPECT_NE(s.err.find("tsn_base node add: refused: "), std::string::npos) << s.err;
        EXPECT_NE(s.err.find(c.reason), std::string::npos) << c.reason << "\n" << s.err;
        EXPECT_EQ(s.out, "") << c.reason;
    }
    // One comparison after the loop covers every case.
    EXPECT_EQ(tree(), before);
}

TEST_F(node_admin, the_dry_load_refuses_what_only_the_whole_configuration_shows) {
    // A schedule line left for a tag nobody has yet is only "not exists"
    // now; once the tag is registered the line is compiled and rejected.
    write(root_ / "schedule.conf", std::string(SCHED) + "t9, daily, 25:00,\n");
    // The t9 line is already part of this snapshot; the add must leave it in place as well.
    const auto before = tree();
    const said s = add("E5", "t9", node_key_source::generate);
    EXPECT_EQ(s.code, 1);
    EXPECT_NE(s.err.find("refused: the change would give the configuration new findings:\n  schedule.conf:3: 25:00: Invalid time"),
              std::string::npos)
        << s.err;
    EXPECT_EQ(tree(), before);
}

TEST_F(node_admin, a_configuration_that_does_not_load_is_refused_first) {
    // Replaces the whole file, so the * line is gone and the load itself fails, before the new
    // node is even considered.
    write(root_ / "schedule.conf", "t1, daily, 06:00,\n");  // no default schedule
    const said s = add("E5", "t9", node_key_source::generate);
    EXPECT_EQ(s.code, 1);
    EXPECT_NE(s.err.find("the configuration does not load now (No default schedule)"), std::string::npos) << s.err;
    // The refusal must come before the first write; a key file left here would be in the way of a
    // later add.
    EXPECT_FALSE(fs::exists(root_ / "connection_keys" / "E5.key"));
}

TEST_F(node_admin, a_running_station_is_asked_to_reload) {
    // The test takes the lock that a running station holds, which is what makes the command see
    // one.
    const int lock = lock_station_root(real_files(), root_);
    ASSERT_GE(lock, 0);
    const said s = add("E5", "t9", node_key_source::generate);
    // Released before the result is asserted, because a failing ASSERT leaves the test at once and
    // would keep the lock held.
    real_files().close(lock, station_lock_path(root_));
    ASSERT_EQ(s.code, 0) << s.err;
    // The request is the mere presence of this file in the station root.
    EXPECT_TRUE(fs::exists(root_ / "reload"));
    EXPECT_NE(s.out.find("asked it to reload"), std::string::npos) << s.out;
}

TEST_F(node_admin, retire_unregisters_moves_the_key_and_keeps_the_data) {
    // Data uploaded before the retirement, to be found unchanged afterwards.
    write(root_ / "data" / "t1" / "upload.csv", "data");
    const said s = retire("t1");
    ASSERT_EQ(s.code, 0) << s.err;
    // Only t1's lines go; the byte-order mark, comment, blank line, line
    // ends and the last line without its line end stay.
    EXPECT_EQ(read(root_ / "tags.conf"), "\xEF\xBB\xBF# tag, node ID\r\n\r\nt2, A2  # second press");
    EXPECT_EQ(read(root_ / "schedule.conf"), "*, daily, 00:00, +01:00*?\n");
    EXPECT_FALSE(fs::exists(root_ / "connection_keys" / "A1.key"));
    const fs::path kept = root_ / "retired_keys" / "A1.key";
    // The key file is moved as it was, header and key, so the retired key can still be looked up.
    EXPECT_EQ(read(kept), key_bytes("A1", 1));
    EXPECT_TRUE(owner_only(kept));
    EXPECT_EQ(read(root_ / "data" / "t1" / "upload.csv"), "data");
    const auto c = load();
    // An unregistered ID gives an empty result, not an empty tag.
    EXPECT_FALSE(c->get_tag("A1"));
    EXPECT_EQ(c->node_order(), std::vector<std::string>{"A2"});
    for (const auto& f : c->findings().found) {
        if (f.list) ADD_FAILURE() << f.shown();  // the fixture has no application folder: that one is expected
    }

    // Added and retired again: the second retired key gets a name of its own.
    ASSERT_EQ(add("A1", "t1", node_key_source::generate).code, 0);
    ASSERT_EQ(retire("t1").code, 0);
    // The first retired key must not be overwritten by the second, which goes to A1.key.2.
    EXPECT_EQ(read(kept), key_bytes("A1", 1));
    EXPECT_TRUE(fs::exists(root_ / "retired_keys" / "A1.key.2"));

    // Retiring goes by the lines of tags.conf, and the last one for t1 is gone by now.
    const said none = retire("t1");
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("refused: no line of tags.conf names tag t1"), std::string::npos) << none.err;
}

TEST_F(node_admin, retire_takes_every_line_and_key_file_that_would_register_the_node_again) {
    // A second line for the tag and an old key file of the ID (A1.old.key
    // would still register A1).
    write(root_ / "tags.conf", "t1, A1\nt1, Z9\nt2, A2\n");
    write(root_ / "connection_keys" / "A1.old.key", key_bytes("A1", 1));
    ASSERT_EQ(retire("t1").code, 0);
    // The line with Z9 goes too, although that ID has no key file: the tag decides, not whether
    // the node was registered.
    EXPECT_EQ(read(root_ / "tags.conf"), "t2, A2\n");
    for (const auto& e : fs::directory_iterator(root_ / "connection_keys")) {
        // The three characters "A1." match A1.key and A1.old.key alike, whatever stands between
        // the ID and the ending.
        EXPECT_NE(e.path().filename().string().substr(0, 3), "A1.") << e.path();
    }
    EXPECT_TRUE(fs::exists(root_ / "retired_keys" / "A1.old.key"));
}

TEST_F(node_admin, export_key_writes_only_where_asked) {
    const fs::path out = dir_ / "for-the-node.key";
    // With both flags off, the file is written in the station's own format, 80 bytes with the
    // header.
    const said s = export_key({"A1", out, false, false});
    ASSERT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(read(out), key_bytes("A1", 1));
    EXPECT_TRUE(owner_only(out));
    EXPECT_EQ(s.key_out, "");
    const std::string hex = hex_of_key(key_bytes("A1", 1).substr(16));
    // The console must not repeat a key that went to a file.
    EXPECT_EQ((s.out + s.err).find(hex), std::string::npos);

    // Not replaced unless asked.
    const said again = export_key({"A2", out, false, false});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("is there already; give --force to replace it"), std::string::npos) << again.err;
    EXPECT_EQ(read(out), key_bytes("A1", 1));
    // With both flags on, the existing file is replaced and holds text instead of the binary
    // format: 128 hex digits and a line feed, without the header.
    ASSERT_EQ(export_key({"A2", out, true, true}).code, 0);
    EXPECT_EQ(read(out), hex_of_key(key_bytes("A2", 2).substr(16)) + "\n");

    // To standard output: the hex key alone there, nothing on the console.
    const said std_out = export_key({"A1", std::nullopt, false, false});
    ASSERT_EQ(std_out.code, 0);
    EXPECT_EQ(std_out.key_out, hex + "\n");
    // Even a notice would be unwelcome here, since the output may be piped straight into a file or
    // another program.
    EXPECT_EQ(std_out.out + std_out.err, "");

    const said unknown = export_key({"Q1", std::nullopt, false, false});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("no valid key file for node ID Q1"), std::string::npos) << unknown.err;
    // A failed export leaves the key stream empty, so a reader cannot take an error text for a
    // key.
    EXPECT_EQ(unknown.key_out, "");
}

TEST_F(node_admin, list_shows_key_schedule_last_upload_and_battery) {
    write(root_ / "tags.conf", std::string(TAGS) + "\r\nt3, C3\r\n");  // C3 has no key file
    stat_record rec;
    // Records are kept by tag and carry the ID as well. t2 and t3 get none, which is why they show
    // "never" and "-".
    rec.data["t1"].id = "A1";
    rec.data["t1"].last_ts_num = T0_TOKYO;
    rec.data["t1"].last_ts_str = "2024-03-14 10:00:00";
    // Shown with two decimals: 3.714 becomes 3.71 V.
    rec.data["t1"].last_vbat = 3.714;
    write(root_ / "private" / "stat_history", encode_stat_file(rec));
    const auto before = tree();
    const said s = list();
    EXPECT_EQ(tree(), before) << "a list writes nothing";
    ASSERT_EQ(s.code, 0) << s.err;
    std::vector<std::string> lines;
    std::istringstream in(s.out);
    for (std::string l; std::getline(in, l);) {
        // Columns apart by runs of blanks: one blank each, for comparing.
        std::string packed;
        for (const char ch : l) {
            // A blank is dropped when the last character kept is a blank too, so "t1   A1" becomes
            // "t1 A1" and the expected lines do not depend on the column widths.
            if (!(ch == ' ' && !packed.empty() && packed.back() == ' ')) packed += ch;
        }
        lines.push_back(packed);
    }
    // Rows follow tags.conf. C3 is listed though it is not registered, hence 3 nodes in the file
    // but 2 registered.
    const std::vector<std::string> expected = {
        "TAG ID KEY SCHEDULE LAST UPLOAD BATTERY",
        "t1 A1 yes t1, daily, 06:00, 18:00, 2024-03-14 10:00:00 3.71 V",
        "t2 A2 yes (default) *, daily, 00:00, +01:00*? never -",
        "t3 C3 no (default) *, daily, 00:00, +01:00*? never -",
        // C3's missing key file, and the fixture's application folder that a start would create.
        "3 node(s) in tags.conf, 2 registered; 2 finding(s): tsn_base --check-config shows them.",
    };
    EXPECT_EQ(lines, expected) << s.out;
}

TEST_F(node_admin, no_station_root_is_said_plainly) {
    node_command c;
    c.what = node_command::action::list;
    c.root = dir_ / "nowhere";
    std::ostringstream out, err, key_out;
    EXPECT_EQ(run_node_command(fs_, c, out, err, key_out), 1);
    EXPECT_NE(err.str().find("No station root: "), std::string::npos) << err.str();
    // A mistyped root must not be created by a command that only looks.
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST(node_checks, ids_tags_and_hex_keys) {
    EXPECT_EQ(id_refusal("TS000417"), std::nullopt);
    EXPECT_EQ(id_refusal("ABCDEFGHIJKLMNOP"), std::nullopt);  // 16 bytes fill the field
    // The length is given because a plain C string would end at the zero byte, and the check would
    // then see only "A".
    EXPECT_NE(id_refusal(std::string("A\0B", 3)), std::nullopt);
    EXPECT_NE(id_refusal("A/B"), std::nullopt);
    EXPECT_NE(id_refusal("A\\B"), std::nullopt);
    EXPECT_NE(id_refusal("A1 "), std::nullopt);
    EXPECT_EQ(tag_refusal("press-1-motor"), std::nullopt);
    // In schedule.conf * marks the default line, so a node of that name could not have a line of
    // its own.
    EXPECT_NE(tag_refusal("*"), std::nullopt);
    EXPECT_NE(tag_refusal("."), std::nullopt);
    const std::string hex = counting_hex();
    EXPECT_EQ(hex_of_key(*key_of_hex(hex)), hex);
    EXPECT_EQ(key_of_hex("00" + hex.substr(2)), key_of_hex("00" + hex.substr(2)));
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
    // Upper-case digits give the same key as lower-case ones.
    EXPECT_EQ(key_of_hex(upper), key_of_hex(hex));
    // 129 digits: one too many, and half a byte left over.
    EXPECT_EQ(key_of_hex(hex + "0"), std::nullopt);
}

// ---- The command line -------------------------------------------------------------

struct node_argv_case {
    // Without the program name, which the loop puts in front.
    std::vector<const char*> args;
    int exit_code;  // 0: a node command
    const char* shown;  // with 2: a text of the error output
};

TEST(node_command_line, sub_commands_and_refusals) {
    // Exit code 2 stands for a command line that cannot be understood, unlike the 1 of a command
    // that was understood and refused. The key "00" is refused for standing beside --generate-key,
    // not for its length.
    const node_argv_case cases[] = {
        {{"node", "list"}, 0, ""},
        {{"node", "add", "--id", "A1", "--tag", "t1", "--generate-key"}, 0, ""},
        {{"node", "add", "--id", "A1", "--tag", "t1"}, 2, "key"},
        {{"node", "add", "--id", "A1", "--tag", "t1", "--generate-key", "--key-hex", "00"}, 2, "key"},
        {{"node", "add", "--tag", "t1", "--generate-key"}, 2, "--id"},
        {{"node", "retire"}, 2, "TAG"},
        {{"node", "export-key", "A1"}, 2, "--out FILE or --stdout"},
        {{"node", "export-key", "A1", "--stdout", "--out", "f"}, 2, "excludes"},
        {{"node", "export-key", "A1", "--stdout", "--force"}, 2, "--force"},
        {{"node"}, 2, "subcommand"},
        {{"node", "remove", "t1"}, 2, "A subcommand is required"},
        {{"ja", "node", "list"}, 2, "takes no language"},
    };
    for (const node_argv_case& c : cases) {
        std::vector<const char*> argv{"tsn_base"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::ostringstream out, err;
        const command_line cl = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
        // The label for failures is the word after "node". With {"node"} alone there is no third
        // argument to read, hence the size check.
        const std::string said = argv.size() > 2 ? argv[2] : "(node)";
        EXPECT_EQ(cl.node.has_value(), c.exit_code == 0) << said << err.str();
        // A node command must not also start the station, and neither must a refused line.
        EXPECT_FALSE(cl.run) << said;
        if (c.exit_code == 0) continue;
        EXPECT_EQ(cl.exit_code, 2) << said;
        EXPECT_NE(err.str().find(c.shown), std::string::npos) << said << ":\n" << err.str();
    }

    const char* full[] = {"tsn_base", "node", "add", "--id", "B7", "--tag", "press-3", "--key-hex", "ab",
                          "--schedule", "daily, 06:00,", "--root", "/srv/site/TSRN_ROOT"};
    std::ostringstream out, err;
    const command_line cl = parse_command_line(13, full, out, err);
    ASSERT_TRUE(cl.node) << err.str();
    EXPECT_EQ(cl.node->what, node_command::action::add);
    EXPECT_EQ(cl.node->add.id, "B7");
    EXPECT_EQ(cl.node->add.tag, "press-3");
    EXPECT_EQ(cl.node->add.source, node_key_source::hex);
    // One byte is far too short for a key, but the parser only passes the text on; the length is
    // checked when the command runs.
    EXPECT_EQ(cl.node->add.key_arg, "ab");
    EXPECT_EQ(cl.node->add.schedule, "daily, 06:00,");
    EXPECT_EQ(cl.node->root, fs::path("/srv/site/TSRN_ROOT"));

    const char* plain[] = {"tsn_base", "node", "export-key", "A1", "--out", "k.key"};
    const command_line ex = parse_command_line(6, plain, out, err);
    ASSERT_TRUE(ex.node) << err.str();
    // Without --root the folder TSRN_ROOT, relative to the working directory, is used.
    EXPECT_EQ(ex.node->root, fs::path("TSRN_ROOT"));
    EXPECT_EQ(ex.node->export_key.out, fs::path("k.key"));
}

TEST(node_command_line, an_unknown_language_is_warned_about_and_english_used) {
    // Case does not matter for a known code, and an empty code is warned about like an unknown
    // one.
    const struct {
        const char* code;
        bool warned;
    } cases[] = {{"ja", false}, {"JA", false}, {"default", false}, {"de", true}, {"", true}};
    for (const auto& c : cases) {
        const char* argv[] = {"tsn_base", c.code};
        std::ostringstream out, err;
        const command_line cl = parse_command_line(2, argv, out, err);
        // The warning does not stop the start.
        ASSERT_TRUE(cl.run) << c.code;
        // The code is passed on as typed: "JA" stays "JA" and "de" stays "de", so falling back to
        // English is not done by changing it here.
        EXPECT_EQ(cl.run->lang, c.code);
        if (c.warned) {
            EXPECT_EQ(err.str(), "tsn_base: unknown language code \"" + std::string(c.code) +
                                     "\" (known: default, ja); the messages are in English\n");
        } else {
            EXPECT_EQ(err.str(), "") << c.code;
        }
    }
    const char* help[] = {"tsn_base", "--help"};
    std::ostringstream out, err;
    (void)parse_command_line(2, help, out, err);
    EXPECT_NE(out.str().find("default, ja"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Manage the registered nodes"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tsn::testing
