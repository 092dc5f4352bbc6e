// The station status: the status file and its digest, alignment with the node
// list, recording uploads, overdue announcements, and saving.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "common/digest.h"
#include "config/conf_parser.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

// Each test starts from a station of three nodes in its own folder tree, with the clock held in
// FIXED_NOW. A test plays a running station by calling build(), and a restart by calling
// save_stat() and then build() again, since the status file is what carries over from one object
// to the next.
class status_store : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        // A09 belongs to no node at first. The restart test gives it to n1 later, as the new ID of
        // a tag that stays.
        make_station("n1,A01\nn2,A02\nn3,A03\n", {"A01", "A02", "A03", "A09"});
    }

    // Makes a scheduler from whatever is in the station folder at the time of the call, so files
    // and FIXED_NOW must be set before it. Pass con to look at the messages; without it they go to
    // a local object and are not examined.
    std::unique_ptr<key_tag_sched> build(captured* con = nullptr) {
        captured scratch;
        captured& c = con != nullptr ? *con : scratch;
        return std::make_unique<key_tag_sched>(fs_, tx_, root_, c.out_sink(), c.err_sink(), app_folder::create,
                                               COLOUR_STYLES);
    }

    fs::path stat_file() const { return root_ / "private" / "stat_history"; }

    // A status file whose digest matches the given payload.
    void write_signed(std::string_view payload) { write(stat_file(), md5_bytes(payload) + std::string(payload)); }
};

// A missing status file is the ordinary first start, not an error: the record is created with the
// current time, gets one blank entry for each listed tag, and nothing reaches the error sink.
TEST_F(status_store, NoStatusFileGivesAFreshRecord) {
    captured con;
    const auto k = build(&con);
    const stat_record rec = k->stat_snapshot();
    EXPECT_EQ(rec.init_ts_num, T0_TOKYO);
    EXPECT_EQ(rec.init_ts_str, "2024-03-14 10:00:00");
    EXPECT_EQ(rec.last_ts_str, "None");
    EXPECT_EQ(rec.last_ts_num, 0);
    ASSERT_EQ(rec.data.size(), 3U);
    // A default node with just its ID filled in is what a tag looks like before its first upload.
    // Comparing the whole node also catches a field that starts with a stray value.
    stat_node fresh;
    fresh.id = "A02";
    EXPECT_EQ(rec.data.at("n2"), fresh);
    EXPECT_TRUE(con.err.empty());
}

TEST_F(status_store, RecordsAnUploadWithItsTimes) {
    const auto k = build();
    // The clock stands 600 s after the start and the next wake-up is at 2100 s, so the overdue
    // value below is 600 - 2100 = -1500: negative means still ahead.
    FIXED_NOW = T0_TOKYO + 600;
    // The arguments after the tag are the battery voltage, the time of the upload, the wake-up it
    // was scheduled for and the next wake-up.
    k->update_stat_by_tag("n2", 3.21, T0_TOKYO + 305.6, T0_TOKYO + 300, T0_TOKYO + 2100);
    const stat_record rec = k->stat_snapshot();
    const stat_node& n = rec.data.at("n2");
    EXPECT_EQ(n.last_ts_str, "2024-03-14 10:05:05");  // fraction cut, not rounded
    // The number keeps its fraction while the text drops it: 305.6 s is stored as it is but reads
    // 10:05:05.
    EXPECT_EQ(n.last_ts_num, T0_TOKYO + 305.6);
    EXPECT_EQ(n.last_schd_str, "2024-03-14 10:05:00");
    EXPECT_EQ(n.last_vbat, 3.21);
    EXPECT_EQ(n.next_schd_str, "2024-03-14 10:35:00");
    EXPECT_EQ(n.next_schd_num, T0_TOKYO + 2100);
    EXPECT_EQ(rec.last_ts_str, "2024-03-14 10:05:05");
    // The pair holds the actual upload time first and the scheduled time second.
    EXPECT_EQ(k->get_lasttt_by_tag("n2"), (last_times{T0_TOKYO + 305.6, T0_TOKYO + 300}));
    // Queries are lenient: a tag without an upload and a tag that is not listed give the same
    // answers, zeros here and no value for the overdue time below. Recording an upload for an
    // unlisted tag throws instead.
    EXPECT_EQ(k->get_lasttt_by_tag("n1"), (last_times{0, 0}));
    EXPECT_EQ(k->get_lasttt_by_tag("nowhere"), (last_times{0, 0}));
    EXPECT_EQ(k->get_overdue_by_tag("n2"), -1500);
    EXPECT_EQ(k->get_overdue_by_tag("n1"), std::nullopt);
    EXPECT_EQ(k->get_overdue_by_tag("nowhere"), std::nullopt);
    try {
        k->update_stat_by_tag("nowhere", 3.0, T0_TOKYO, T0_TOKYO, T0_TOKYO + 60);
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No stat record for tag nowhere");
    }
}

// Each text must be formed with the offset in force at that very moment. One offset for the whole
// record would put one of the times an hour out.
TEST_F(status_store, TimesFollowTheLocalClockAcrossADaylightSavingChange) {
    if (!set_tz("Europe/Berlin")) GTEST_SKIP() << "this system cannot set a time zone with daylight-saving rules";
    const auto k = build();
    const double before = 1711846799;  // 2024-03-31 01:59:59 CET; one second later it is 03:00:00 CEST
    // The three times are 1 s and 3600 s apart as numbers. As text the first step goes from
    // 01:59:59 to 03:00:00, because the hour between is skipped, and the second from 03:00:00 to
    // 04:00:00.
    k->update_stat_by_tag("n1", 3.0, before, before + 1, before + 1 + 3600);
    const stat_node n = k->stat_snapshot().data.at("n1");
    EXPECT_EQ(n.last_ts_str, "2024-03-31 01:59:59");
    EXPECT_EQ(n.last_schd_str, "2024-03-31 03:00:00");
    EXPECT_EQ(n.next_schd_str, "2024-03-31 04:00:00");
}

// A node is announced once it is more than 180 s late, and again when more than 3600 s have passed
// since its last announcement. Both limits are exclusive, so the steps test the limit itself and
// the second after it.
TEST_F(status_store, OverdueAnnouncementsFollowLateness) {
    const auto k = build();
    const double wake = T0_TOKYO;  // next wake-up 10:00:00
    k->update_stat_by_tag("n1", 3.0, wake - 3600, wake - 3600, wake);
    // Its wake-up lies 100000 s ahead, far beyond the last step, so n2 must not turn up in any
    // result although it has a recorded upload.
    k->update_stat_by_tag("n2", 3.0, wake - 3600, wake - 3600, wake + 100000);  // still ahead all along

    struct step {
        double at;  // seconds after the wake-up
        bool announced;
    };
    // The order matters, as each announcement moves the base of the next one: 181 + 3600 = 3781 is
    // still silent and 3782 speaks, then 3782 + 3600 = 7382 is silent and 7383 speaks.
    const step steps[] = {
        {180, false},   // 10:03:00: not yet
        {181, true},    // 10:03:01
        {240, false},   // already announced
        {3781, false},  // 3600 after 181: not more than that
        {3782, true},   // 11:03:02
        {7382, false},
        {7383, true},   // more than an hour after 3782
    };
    for (const auto& s : steps) {
        FIXED_NOW = wake + s.at;
        const std::vector<overdue_node> got = k->get_overdue();
        if (s.announced) {
            // The third field is the lateness since the wake-up, not the time since the previous
            // announcement.
            EXPECT_EQ(got, (std::vector<overdue_node>{{"n1", "A01", s.at}})) << s.at;
        } else {
            EXPECT_TRUE(got.empty()) << s.at;
        }
    }
    // An upload ends the announcements; the next lateness of more than 180 s
    // is announced again however often it was before.
    FIXED_NOW = wake + 8000;
    // The new wake-up is at 9000, so 9180 is exactly 180 s late and 9181 is 181 s late. The last
    // announcement was at 7383, just 1798 s before 9181, so the hourly limit would keep the node
    // silent if the upload did not clear it.
    k->update_stat_by_tag("n1", 3.0, FIXED_NOW, FIXED_NOW, wake + 9000);
    FIXED_NOW = wake + 9180;
    EXPECT_TRUE(k->get_overdue().empty());
    FIXED_NOW = wake + 9181;
    EXPECT_EQ(k->get_overdue(), (std::vector<overdue_node>{{"n1", "A01", 181}}));
}

// The current time is rounded to the nearest second before the subtraction: 0.4 becomes 0 and
// gives 0 - 300 = -300, while 0.6 becomes 1 and gives 1 - 300 = -299. The texts of upload times
// are cut instead.
TEST_F(status_store, OverdueIsCountedFromTheCurrentSecond) {
    const auto k = build();
    k->update_stat_by_tag("n1", 3.0, T0_TOKYO, T0_TOKYO, T0_TOKYO + 300);
    FIXED_NOW = T0_TOKYO + 0.4;
    EXPECT_EQ(k->get_overdue_by_tag("n1"), -300);
    FIXED_NOW = T0_TOKYO + 0.6;
    EXPECT_EQ(k->get_overdue_by_tag("n1"), -299);
}

// The uploads come in as n3, then n1, yet the result is sorted by tag. n2 has no upload and so no
// wake-up to be late for; it must be left out rather than appear with a huge lateness.
TEST_F(status_store, AnnouncesInTagOrderAndNeverANodeWithoutWakeUp) {
    const auto k = build();
    k->update_stat_by_tag("n3", 3.0, T0_TOKYO, T0_TOKYO, T0_TOKYO - 500);
    k->update_stat_by_tag("n1", 3.0, T0_TOKYO, T0_TOKYO, T0_TOKYO - 7200);
    EXPECT_EQ(k->get_overdue(), (std::vector<overdue_node>{{"n1", "A01", 7200}, {"n3", "A03", 500}}));
    // A new object starts its announcements afresh.
    k->save_stat();
    // The wake-up times come back from the saved file, but the memory of what was announced does
    // not. The clock has not moved, so the old object would stay silent here.
    EXPECT_EQ(build()->get_overdue().size(), 2U);
}

TEST_F(status_store, StatusSurvivesARestartAndFollowsTheNodeList) {
    {
        // The inner scope ends the first object before the second one reads the file, as in a real
        // restart.
        const auto k = build();
        k->update_stat_by_tag("n1", 3.1, T0_TOKYO - 60, T0_TOKYO - 60, T0_TOKYO + 1740);
        // This upload is the later of the two, so it sets the record-wide last time to 30 s before
        // the start.
        k->update_stat_by_tag("n2", 2.9, T0_TOKYO - 30, T0_TOKYO - 60, T0_TOKYO + 1740);
        k->save_stat();
    }
    // n1 keeps its tag with a new ID, n2 goes, n4 comes.
    write(root_ / "tags.conf", "n1,A09\nn3,A03\nn4,A02\n");
    // The clock moves on by an hour so that a creation time wrongly renewed at this start would
    // differ from the stored one.
    FIXED_NOW = T0_TOKYO + 3600;
    captured con;
    const auto k = build(&con);
    const stat_record rec = k->stat_snapshot();
    EXPECT_EQ(rec.init_ts_num, T0_TOKYO);  // the record's creation, not this start
    // The record-wide last time stays although n2, the node that set it, has left the list.
    EXPECT_EQ(rec.last_ts_num, T0_TOKYO - 30);
    ASSERT_EQ(rec.data.size(), 3U);
    EXPECT_EQ(rec.data.at("n1").id, "A09");
    // Status belongs to the tag, not to the ID: n1 keeps its battery value and times under the new
    // ID.
    EXPECT_EQ(rec.data.at("n1").last_vbat, 3.1);
    EXPECT_EQ(rec.data.at("n1").last_ts_str, "2024-03-14 09:59:00");
    EXPECT_EQ(rec.data.count("n2"), 0U);
    stat_node fresh;
    fresh.id = "A02";
    // n4 now carries A02, the former ID of n2, but inherits nothing from n2, since the tag is new.
    EXPECT_EQ(rec.data.at("n4"), fresh);
    EXPECT_TRUE(con.err.empty());

    k->save_stat();
    // The saved file holds the record after its alignment with the new node list, not a copy of
    // the older file.
    EXPECT_EQ(decode_stat_file(read(stat_file())), rec);
    // The save replaced the file whole and left nothing beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "private")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"stat_history"}));
}

// A save cut short by a crash leaves only its temporary file; the station
// then starts with the last complete status.
TEST_F(status_store, InterruptedSaveKeepsTheLastCompleteStatus) {
    {
        const auto k = build();
        k->update_stat_by_tag("n1", 3.1, T0_TOKYO, T0_TOKYO, T0_TOKYO + 1800);
        k->save_stat();
    }
    const std::string good = read(stat_file());
    // The first 30 bytes are the 16 of the digest and 14 of the payload, as a broken write might
    // leave them. The name differs from stat_history, so the start must neither read this file nor
    // complain about it.
    write(root_ / "private" / ".stat_history.tmp-99999-0", good.substr(0, 30));
    captured con;
    const auto k = build(&con);
    EXPECT_EQ(k->stat_snapshot().data.at("n1").last_vbat, 3.1);
    EXPECT_TRUE(con.err.empty());
}

// Encoding and decoding must give back an equal record, so the values are picked to be awkward: a
// fraction, a number with no exact binary form, a very large real, and tags and an ID that need
// care as JSON text.
TEST_F(status_store, EveryFieldKeepsItsKind) {
    stat_record rec;
    rec.init_ts_str = "2024-03-14 10:00:00";
    rec.init_ts_num = 1710378000.25;
    rec.last_ts_num = 0.1;
    stat_node n;
    // The C++ literal stands for a real backslash followed by xff1, so the encoder has to escape
    // the backslash or the ID would change on the way back.
    n.id = "A\\xff1";
    n.last_vbat = 3.0;
    n.next_schd_num = 1e16;
    rec.data.emplace("北", n);
    rec.data.emplace("t\"2", stat_node{});
    EXPECT_EQ(decode_stat_file(encode_stat_file(rec)), rec);

    const std::string bytes = encode_stat_file(rec);
    // The file is 16 raw digest bytes followed by the JSON payload, and the digest covers the
    // payload alone.
    const std::string payload = bytes.substr(16);
    EXPECT_NE(payload.find("\"vbat\":3.0"), std::string::npos) << payload;  // a real stays a real
    EXPECT_EQ(bytes.substr(0, 16), md5_bytes(payload));

    // JSON has no NaN: a battery value that is not a number comes back as one.
    rec.data.at("北").last_vbat = std::nan("");
    // NaN is not equal to itself, so whole records cannot be compared here; the field is tested on
    // its own.
    const auto back = decode_stat_file(encode_stat_file(rec));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::isnan(back->data.at("北").last_vbat));
}

// A status file that is damaged or foreign never stops the station: it is
// ignored, silently when its digest does not match or a part is missing,
// with the reading banner when it cannot be read or decoded.
TEST_F(status_store, DamagedOrForeignStatusFileIsIgnored) {
    {
        const auto k = build();
        k->update_stat_by_tag("n1", 3.1, T0_TOKYO, T0_TOKYO, T0_TOKYO + 1800);
        k->save_stat();
    }
    const std::string good = read(stat_file());
    // The undamaged file must decode, or the cases below would prove nothing about their damage.
    ASSERT_TRUE(decode_stat_file(good));

    // One kind of damage: damage puts the bad file in place, and banner tells whether the start is
    // expected to report it.
    struct damage_case {
        const char* name;
        std::function<void()> damage;
        bool banner;
    };
    // Plain writes leave a digest that does not fit, so they stop at the digest check and stay
    // silent. write_signed gives a fitting digest, which lets the payload reach the decoder. That
    // is why an empty file is silent, having no digest at all, while a signed empty payload is
    // reported.
    const damage_case cases[] = {
        {"one payload byte changed",
         [&] {
             std::string b = good;
             // Byte 40 lies beyond the 16 digest bytes, so it belongs to the payload, and flipping
             // its lowest bit is sure to change it.
             b[40] = static_cast<char>(b[40] ^ 1);
             write(stat_file(), b);
         },
         false},
        {"cut short", [&] { write(stat_file(), good.substr(0, good.size() / 2)); }, false},
        {"fewer than 16 bytes", [&] { write(stat_file(), "0123456789"); }, false},
        {"empty", [&] { write(stat_file(), ""); }, false},
        {"a part missing", [&] { write_signed(R"({"data": {}, "init": {"ts_str": "x", "ts_num": 1.0}})"); }, false},
        {"not a record", [&] { write_signed("[1, 2, 3]"); }, false},
        {"not JSON", [&] { write_signed("\x80\x04\x95pickled"); }, true},
        {"empty payload", [&] { write_signed(""); }, true},
        {"a text where a number belongs",
         [&] {
             // The digest fits and the parts are there, but the text "1" is not converted to a
             // number; the whole file is refused.
             write_signed(R"({"data": {}, "init": {"ts_str": "x", "ts_num": "1"}, "last": {"ts_str": "None", "ts_num": 0.0}})");
         },
         true},
        {"node record incomplete",
         [&] {
             // One incomplete node spoils the whole file, even though the init and last parts are
             // well formed.
             write_signed(R"({"data": {"n1": {"id": "A01"}}, "init": {"ts_str": "x", "ts_num": 1.0},)"
                          R"( "last": {"ts_str": "None", "ts_num": 0.0}})");
         },
         true},
        {"a folder in its place",
         [&] {
             // The file has to go first, because a folder cannot be created where a regular file
             // stands.
             fs::remove(stat_file());
             fs::create_directories(stat_file());
         },
         true},
    };
    for (const auto& c : cases) {
        // The case before may have left a file or a folder, and remove_all deals with either.
        fs::remove_all(stat_file());
        c.damage();
        // The good file was created at T0_TOKYO. Starting 60 s later makes a fresh record tell
        // itself apart from a stored one by its creation time.
        FIXED_NOW = T0_TOKYO + 60;
        captured con;
        const auto k = build(&con);
        const stat_record rec = k->stat_snapshot();
        EXPECT_EQ(rec.init_ts_num, T0_TOKYO + 60) << c.name;
        EXPECT_EQ(rec.data.at("n1").last_ts_num, 0) << c.name;
        EXPECT_EQ(rec.data.size(), 3U) << c.name;
        for (const auto& line : con.out) {
            EXPECT_EQ(line.find("stored status"), std::string::npos) << c.name << ": banners go to the error sink";
        }
        if (c.banner) {
            // The banner is three lines. This check has to stop the test on failure, because the
            // lines below index into the list.
            ASSERT_EQ(con.err.size(), 3U) << c.name;
            EXPECT_NE(con.err[0].find("===="), std::string::npos);
            EXPECT_NE(con.err[0].find("read"), std::string::npos);
            EXPECT_NE(con.err[2].find("ignored"), std::string::npos);
        } else {
            EXPECT_TRUE(con.err.empty()) << c.name;
        }
    }
}

TEST_F(status_store, FailedSaveIsShownUnlessVerbose) {
    captured con;
    const auto k = build(&con);
    // The folder is put there after build(), since a start that found it would add a reading
    // banner of its own to con.err.
    fs::create_directories(stat_file() / "blocker");  // a non-empty folder cannot be replaced
    const std::size_t out_before = con.out.size();
    k->save_stat();
    ASSERT_EQ(con.err.size(), 3U);
    EXPECT_NE(con.err[0].find("write"), std::string::npos);
    // The same line above and below; the banner's style opens on the first
    // and closes on the last.
    EXPECT_TRUE(con.err[0].starts_with(COLOUR_STYLES.strng)) << con.err[0];
    // The first line is the opening style plus a text, the last is the same text plus the closing
    // style. Adding the missing half to each side makes both strings equal only if the texts
    // match.
    EXPECT_EQ(con.err[0] + std::string(COLOUR_STYLES.norm), std::string(COLOUR_STYLES.strng) + con.err[2]);
    EXPECT_EQ(con.out.size(), out_before) << "nothing on the console sink";

    // The parameter file is read when the object is built, so a second object is needed to see the
    // verbose setting.
    write_params("VERBOSE, yes\n");
    fs::remove_all(stat_file());
    const auto verbose = build();
    fs::create_directories(stat_file() / "blocker");
    // With verbose on, the failure to replace the folder reaches the caller as an exception
    // instead of a banner.
    EXPECT_THROW(verbose->save_stat(), fs::filesystem_error);
}

// Uploads, reports and the overdue check run on different threads at once.
TEST_F(status_store, ConcurrentUseKeepsTheRecordWhole) {
    const auto k = build();
    std::vector<std::thread> threads;
    // Each writer has a tag of its own, so the final value of each node is certain however the
    // threads interleave: the upload of the last round, i = 200.
    for (int w = 0; w < 3; ++w) {
        threads.emplace_back([&k, w] {
            const std::string tag = "n" + std::to_string(w + 1);
            for (int i = 1; i <= 200; ++i) {
                // The wake-ups lie 999 s down to 800 s before the fixed clock, which is past the
                // 180 s limit, so the overdue check has announcements to make and to remember
                // while the uploads go on.
                k->update_stat_by_tag(tag, 3.0, T0_TOKYO + i, T0_TOKYO + i, T0_TOKYO - 1000 + i);
            }
        });
    }
    threads.emplace_back([&k] {
        for (int i = 0; i < 50; ++i) {
            (void)k->get_overdue();
            (void)k->stat_report(true);
        }
    });
    for (auto& t : threads) t.join();
    const stat_record rec = k->stat_snapshot();
    for (const char* tag : {"n1", "n2", "n3"}) EXPECT_EQ(rec.data.at(tag).last_ts_num, T0_TOKYO + 200);
    // The test does not call save_stat() itself; the file was written by the calls made in the
    // threads, and it must still decode with three nodes.
    EXPECT_EQ(decode_stat_file(read(stat_file()))->data.size(), 3U);
}

}  // namespace
}  // namespace tsn::testing
