// The console spooler: what each kind of queued text puts on the console, the
// status line, line counting and the banner, the console log and its
// rotation, headless output, and what ends the spooler thread.
#include "core/spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text_file.h"
#include "config/conf_parser.h"
#include "core/fatal.h"
#include "core/file_faults.h"
#include "core/state.h"
#include "fault_env.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

// Goes to the start of the line, overwrites 79 columns with blanks and returns, so the next text
// starts at the left edge where the status line was.
const std::string CLEAR = "\r" + std::string(79, ' ') + "\r";
// The status line without colours at 0 s of uptime.
const std::string STATUS = " Run 0d 0h 0m 0s [Press Q key to quit] ";

// Replaces the console by a list of pieces, one for each write. The lock is needed because some
// tests run de_q on its own thread, which then writes to the list while the test thread may read
// it.
class spooler : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        // Start time and clock are equal, so the uptime is zero and the status line matches STATUS
        // until a test moves one of them.
        stn.BTS_START_TT = FIXED_NOW;
        stn.MY_RAISE_WAIT = 0;
        stn.style = PLAIN_STYLES;
        stn.STATUS_LINE = true;
        // Counts the last banner as shown just now, which keeps the hourly banner out of tests
        // that do not move the clock.
        stn.spool.last_banner_tt = FIXED_NOW;
        set_console_writer(stn, [this](std::string_view s) {
            const std::lock_guard<std::mutex> hold(shown_lock_);
            shown_.emplace_back(s);
        });
    }

    // A configuration in force, with the console log on or off.
    void use_station(bool conlog) {
        // Until this is called the station has no configuration, and then nothing is written to a
        // console log.
        make_station("n1,A01\n", {"A01"}, conlog ? "CONLOG, yes\n" : "");
        stn.set_cnf(std::make_shared<key_tag_sched>(stn.fs, stn.tx, root_, con_.out_sink(), con_.err_sink()));
    }
    fs::path conlog() const { return root_ / "private" / "console.log"; }
    // The marker keeps a log that was not created apart from one that is empty.
    std::string conlog_text() const { return fs::exists(conlog()) ? read(conlog()) : std::string("<none>"); }

    // Queues one text and runs one pass of the spooler. The result is the number of lines counted
    // for the banner, which is 0 for empty, held and prompt texts.
    int step(std::string text) {
        stn.PRT_Q.put(std::move(text));
        return deq_sub(stn);
    }
    // Hands over the pieces and empties the list, so each comparison sees just what was written
    // since the call before.
    std::vector<std::string> shown() {
        const std::lock_guard<std::mutex> hold(shown_lock_);
        return std::exchange(shown_, {});
    }

    station stn{fs_};
    captured con_;
    std::mutex shown_lock_;
    std::vector<std::string> shown_;  // pieces written to the console
};

using pieces = std::vector<std::string>;

// ---- Texts on the console ------------------------------------------------------

TEST_F(spooler, UptimeIsRoundedToTheSecondAndSplit) {
    struct tcase {
        double up;
        const char* text;
    };
    // Rounding comes before the split into days, hours, minutes and seconds: 59.5 becomes 60 and
    // reads 1m 0s, and 86399.6 becomes 86400 and reads 1d. Rounding the seconds last would give
    // 60s.
    const tcase cases[] = {
        {0, "0d 0h 0m 0s"},        {59.4, "0d 0h 0m 59s"},     {59.5, "0d 0h 1m 0s"},
        {90061.4, "1d 1h 1m 1s"}, {86399.6, "1d 0h 0m 0s"},   {3 * 86400 + 23 * 3600 + 59 * 60 + 59, "3d 23h 59m 59s"},
        {400 * 86400.0, "400d 0h 0m 0s"}, {-5, "0d 0h 0m 0s"},  // clock stepped back: no uptime
    };
    for (const auto& c : cases) {
        stn.BTS_START_TT = FIXED_NOW - c.up;
        EXPECT_EQ(str_uptime(stn), c.text) << c.up;
    }
}

TEST_F(spooler, StatusLineAndErasingOnATerminal) {
    stn.style = COLOUR_STYLES;
    // 3661 s is one hour, one minute and one second.
    stn.BTS_START_TT = FIXED_NOW - 3661;
    const std::string status = "\x1b[47;30m Run 0d 1h 1m 1s [Press Q key to quit] \x1b[0m";
    EXPECT_EQ(str_status_line(stn), status);
    EXPECT_EQ(str_btm_clear(stn), CLEAR);
    EXPECT_EQ(str_btm_line(stn, "msg"), CLEAR + "msg\n" + status);
    // Without a text there is no line break either, so redrawing the status line does not scroll
    // the console.
    EXPECT_EQ(str_btm_line(stn), CLEAR + status);

    btm_clear(stn);
    btm_line(stn, "direct");
    // Each call reaches the writer as one piece, so the erasing, the text and the new status line
    // are not split over several writes.
    EXPECT_EQ(shown(), (pieces{CLEAR, CLEAR + "direct\n" + status}));
}

TEST_F(spooler, OrdinaryTextIsShownAboveTheStatusLineAndCounted) {
    struct tcase {
        const char* text;
        int lines;
    };
    // LF, CR and the pair CR LF each count as one line end, and the count is one more than the
    // line ends. "a\n" therefore counts 2, because the spooler adds its own line break after the
    // text.
    const tcase cases[] = {
        {"one", 1},       {"a\nb\nc", 3},  {"a\r\nb", 2},  // CR LF ends one line
        {"a\rb", 2},      {"a\n", 2},      {"a\r\n\r\nb", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step(c.text), c.lines) << c.text;
        // Counting does not alter the text: the CR and LF characters arrive on the console as they
        // were queued.
        EXPECT_EQ(shown(), (pieces{CLEAR + c.text + "\n" + STATUS})) << c.text;
    }
}

TEST_F(spooler, EmptyTextOnlyRedrawsTheStatusLine) {
    use_station(true);
    // The console log is on here, so the missing log file shows that an empty text is not logged,
    // not even as a blank line.
    EXPECT_EQ(step(""), 0);
    EXPECT_EQ(shown(), (pieces{CLEAR + STATUS}));
    EXPECT_EQ(conlog_text(), "<none>");
}

TEST_F(spooler, HoldMarkShowsWithoutStatusLineAndPausesUntilReleased) {
    use_station(true);
    // A zero character at the end is the hold mark. It is appended separately, as it would end a
    // plain C string.
    EXPECT_EQ(step(std::string("report\n", 7) + '\0'), 0);
    // The line break belongs to the report itself; the spooler adds neither a break nor a status
    // line to a held text.
    EXPECT_EQ(shown(), (pieces{CLEAR + "report\n"}));
    EXPECT_TRUE(stn.DEQ_PAUSE);

    // Held: texts wait in the queue.
    EXPECT_EQ(step("later"), 0);
    // While paused, a pass returns 0 and leaves the queue untouched, so the text is delayed and
    // not lost.
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(stn.PRT_Q.size(), 1U);

    // Released: a fresh status line first, then the waiting text.
    stn.DEQ_PAUSE = false;
    EXPECT_EQ(deq_sub(stn), 1);
    EXPECT_EQ(shown(), (pieces{CLEAR + STATUS, CLEAR + "later\n" + STATUS}));
    EXPECT_EQ(conlog_text(), "later\n");  // the held report is not logged
}

TEST_F(spooler, NoLineMarkStaysOnThePromptLineUntilTheNextText) {
    use_station(true);
    // The character 3 at the end marks a prompt. It is taken off before the text is shown, and the
    // line is left open so that the answer appears right after it.
    EXPECT_EQ(step("Continue? [y/n] \x03"), 0);
    EXPECT_FALSE(stn.DEQ_PAUSE);
    EXPECT_EQ(step("answered"), 1);
    // The next text erases the prompt like a status line and brings the status line back. No
    // release is needed, as a prompt does not pause the queue.
    EXPECT_EQ(shown(), (pieces{CLEAR + "Continue? [y/n] ", CLEAR + "answered\n" + STATUS}));
    EXPECT_EQ(conlog_text(), "answered\n");
}

TEST_F(spooler, ByteOrderMarksAreRemovedFromShownAndLoggedText) {
    use_station(true);
    // The three bytes EF BB BF are the UTF-8 byte order mark, placed here at the start, in the
    // middle and at the end. Each one has to go, and the text around it stays.
    EXPECT_EQ(step("\xEF\xBB\xBFhead\xEF\xBB\xBF mid\xEF\xBB\xBF"), 1);
    // A mark before the hold marker does not hide it.
    EXPECT_EQ(step(std::string("held") + '\0' + "\xEF\xBB\xBF"), 0);
    EXPECT_EQ(shown(), (pieces{CLEAR + "head mid\n" + STATUS, CLEAR + "held"}));
    EXPECT_TRUE(stn.DEQ_PAUSE);
    EXPECT_EQ(conlog_text(), "head mid\n");
}

TEST_F(spooler, HeadlessOutputIsPlainLines) {
    // Without a status line there is nothing to erase or redraw, so the control characters
    // disappear from the output as well.
    stn.STATUS_LINE = false;
    EXPECT_EQ(str_btm_clear(stn), "");
    EXPECT_EQ(str_btm_line(stn, "msg"), "msg\n");
    EXPECT_EQ(str_btm_line(stn), "");

    EXPECT_EQ(step("a\nb"), 2);
    EXPECT_EQ(step(""), 0);
    EXPECT_EQ(step("prompt \x03"), 0);
    EXPECT_EQ(step(std::string("report") + '\0'), 0);
    // The hold mark pauses the queue in headless mode too, so the next text would wait without
    // this release.
    stn.DEQ_PAUSE = false;
    EXPECT_EQ(step("after"), 1);
    // Five texts give four pieces: the empty one has no status line to redraw and writes nothing,
    // and the release adds no piece either.
    EXPECT_EQ(shown(), (pieces{"a\nb\n", "prompt ", "report", "after\n"}));
}

// ---- Banner --------------------------------------------------------------------------

TEST_F(spooler, BannerFollowsMoreThanThirtyLines) {
    stn.BTS_START_TT = FIXED_NOW - 3661;
    for (int i = 1; i <= 31; ++i) stn.PRT_Q.put("line " + std::to_string(i));
    int lines = 0;
    // The caller owns the running count, and each step adds the lines it has shown. Thirty is
    // still within the limit.
    for (int i = 1; i <= 30; ++i) de_q_step(stn, lines);
    EXPECT_EQ(lines, 30);
    EXPECT_EQ(stn.PRT_Q.size(), 1U);  // no banner yet

    // The 31st line exceeds the limit: the step puts the banner into the queue instead of writing
    // it at once, and sets the count back to 0.
    de_q_step(stn, lines);
    EXPECT_EQ(lines, 0);
    ASSERT_EQ(stn.PRT_Q.size(), 1U);
    EXPECT_EQ(*stn.PRT_Q.take(),
              "*** 2024-03-14 10:00:00 tessarin Base Station App. 3.0.4 [(C) tessarin project] "
              "is up and running for 0d 1h 1m 1s\n");
}

TEST_F(spooler, BannerFollowsAMultiLineTextPastThirtyLines) {
    std::string text = "0";
    // The text has 31 lines, numbered 0 to 30, so one step alone takes the count past 30.
    for (int i = 1; i <= 30; ++i) text += "\n" + std::to_string(i);
    stn.PRT_Q.put(text);
    int lines = 0;
    de_q_step(stn, lines);
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(stn.PRT_Q.size(), 1U);
}

TEST_F(spooler, BannerComesBackAfterAnHourWithoutOutput) {
    stn.style = COLOUR_STYLES;
    int lines = 0;
    // SetUp has set the last banner to the start time, so exactly 3600 s have passed, and the
    // limit is exclusive. The queue is empty, so only time can bring the banner.
    FIXED_NOW += 3600;
    de_q_step(stn, lines);
    EXPECT_TRUE(stn.PRT_Q.empty());  // not more than an hour yet

    FIXED_NOW += 1;
    de_q_step(stn, lines);
    ASSERT_EQ(stn.PRT_Q.size(), 1U);
    // Taking the banner out leaves the queue empty, so the last check would notice a second one.
    const std::string banner = *stn.PRT_Q.take();
    EXPECT_EQ(banner.substr(0, 10), "\x1b[107;30m*");
    // The colour is switched off before the line break, so it does not run on into the next line.
    EXPECT_EQ(banner.substr(banner.size() - 5), "\x1b[0m\n");

    FIXED_NOW += 3600;  // measured from that banner
    de_q_step(stn, lines);
    EXPECT_TRUE(stn.PRT_Q.empty());
}

// ---- Console log -----------------------------------------------------------------------

TEST_F(spooler, ShownTextsGoToTheConsoleLogOnlyWhenItIsOn) {
    // Two reasons for having no log: first no configuration at all, then a configuration in which
    // the console log is off.
    for (const bool station : {false, true}) {
        if (station) use_station(false);
        EXPECT_EQ(step("not logged"), 1);
        EXPECT_FALSE(fs::exists(conlog())) << "station " << station;
    }
    stn.set_cnf(nullptr);
    use_station(true);
    step("one");
    step("two\nlines");
    EXPECT_EQ(conlog_text(), "one\ntwo\nlines\n");
}

TEST_F(spooler, ConsoleLogRotatesAtItsLimitAndNoticeFollows) {
    stn.style = COLOUR_STYLES;
    use_station(true);
    // One byte below the limit of 5120 * 1024 bytes.
    write(conlog(), std::string(5120 * 1024 - 1, 'x'));
    // The size is checked before the line is written. The 16 bytes of this line, its break
    // included, take the file from one byte below the limit to 15 above it without a rotation.
    step("below the limit");
    EXPECT_TRUE(stn.PRT_Q.empty());
    EXPECT_FALSE(fs::exists(root_ / "private" / "console_1.log"));

    // Now the limit is reached, so the old file is moved first and this line becomes the first of
    // the new log.
    step("trigger");
    const std::string notice = "$$ 2024-03-14 10:00:00 Log console.log rotated, now 1 additional generation(s)";
    EXPECT_EQ(fs::file_size(root_ / "private" / "console_1.log"), 5120U * 1024U + 15U);
    EXPECT_EQ(conlog_text(), "trigger\n");
    // The notice goes to the event log and to the console queue, both times with the same words.
    EXPECT_EQ(stn.LOG_Q.take(), notice);
    ASSERT_EQ(stn.PRT_Q.size(), 1U);

    shown();
    // The notice passes through the queue like other texts, so it is written to the new console
    // log after the line that set off the rotation.
    deq_sub(stn);
    const std::string green = "\x1b[42;97m" + notice + "\x1b[0m";
    EXPECT_EQ(shown().at(0).substr(CLEAR.size(), green.size()), green);
    // The console shows the notice in colour; the log file keeps it plain.
    EXPECT_EQ(conlog_text(), "trigger\n" + notice + "\n");
}

TEST_F(spooler, DeniedConsoleLogDropsTheLineSilentlyUnlessVerbose) {
    use_station(true);
    write(conlog(), "kept\n");
    for (const bool verbose : {false, true}) {
        stn.VERBOSE = verbose;
        stn.faults.failing.clear();  // each case starts with no fault known
        test::fault_env& env = fs_;
        // Makes opening the log fail with a permission error while the scope below is active.
        env.add({test::file_op::open, "console.log", EACCES});
        {
            const test::fault_env_scope in_force(env);
            EXPECT_NO_THROW(con_log_wrt(stn, "dropped\n"));
        }
        // With verbose the operator is told once; the station goes on either way.
        EXPECT_EQ(file_failing(stn, CONSOLE_LOG_FILE), verbose);
    }
    // Neither round changed the file: the denied lines are dropped, not kept for later.
    EXPECT_EQ(conlog_text(), "kept\n");
}

TEST_F(spooler, ConsoleLogFaultIsShownOnceAndTheLogResumes) {
    use_station(true);
    write(conlog(), "before\n");
    test::fault_env& env = fs_;
    // Opening still works, but writing fails as on a full disk.
    env.add({test::file_op::write, "console.log", ENOSPC});
    {
        const test::fault_env_scope in_force(env);
        con_log_wrt(stn, "lost 1\n");
        con_log_wrt(stn, "lost 2\n");
        env.heal();
        // The first write that succeeds ends the fault. It adds its own line and does not bring
        // back the two that were lost.
        con_log_wrt(stn, "after\n");
    }
    EXPECT_EQ(conlog_text(), "before\nafter\n");
    std::vector<std::string> shown_lines;
    while (auto t = stn.PRT_Q.take()) shown_lines.push_back(*t);
    // One line for the start of the fault and one for its end; the second lost line adds no
    // report.
    ASSERT_EQ(shown_lines.size(), 2U);
    EXPECT_NE(shown_lines[0].find("!! 2024-03-14 10:00:00 Console log: "), std::string::npos)
        << shown_lines[0];
    EXPECT_NE(shown_lines[1].find("## 2024-03-14 10:00:00 Console log: works again"), std::string::npos)
        << shown_lines[1];
    // The event log hears of both.
    EXPECT_EQ(stn.LOG_Q.size(), 2U);
}

// ---- The spooler thread ---------------------------------------------------------------

// A flood of console lines: the queue keeps PRT_Q_MAX of them, and the
// console and its log show the count of the others once, where they were dropped.
TEST_F(spooler, LinesBeyondTheQueueBoundAreShownAsTheirCount) {
    use_station(true);
    // Fills the queue exactly to its bound, so each line after this is refused.
    for (std::size_t i = 0; i < PRT_Q_MAX; ++i) prt_spooler(stn, "line " + std::to_string(i));
    for (int i = 0; i < 77; ++i) prt_spooler(stn, "refused");
    // Lines given as a list count one by one: 77 + 2 = 79 dropped.
    prt_spooler(stn, std::vector<std::string>{"refused", "refused"});
    // Leaves just the last accepted line in the queue, to see what follows directly after it.
    for (std::size_t i = 0; i + 1 < PRT_Q_MAX; ++i) stn.PRT_Q.take();
    const std::string last = "line " + std::to_string(PRT_Q_MAX - 1);
    const std::string notice = "!! 2024-03-14 10:00:00 79 console lines were dropped";
    EXPECT_EQ(deq_sub(stn), 1);
    // The count takes a pass of its own once the accepted lines are through. It is shown and
    // logged like an ordinary line, and the queue works normally again afterwards.
    EXPECT_EQ(deq_sub(stn), 1);
    EXPECT_EQ(step("after"), 1) << "room again";
    EXPECT_EQ(shown(), (pieces{CLEAR + last + "\n" + STATUS, CLEAR + notice + "\n" + STATUS, CLEAR + "after\n" + STATUS}));
    EXPECT_TRUE(stn.PRT_Q.empty());
    EXPECT_EQ(conlog_text(), last + "\n" + notice + "\nafter\n");
}

TEST_F(spooler, ThreadQueuesItsStartMessage) {
    // Stop the thread once it has shown its start message.
    set_console_writer(stn, [this](std::string_view s) {
        {
            const std::lock_guard<std::mutex> hold(shown_lock_);
            shown_.emplace_back(s);
        }
        // The flag is cleared from within the spooler thread, as soon as the message is on the
        // console. Without it de_q would go on and the join below would not return.
        if (s.find("Consumer starting") != std::string_view::npos) stn.RUN_DEQ = false;
    });
    std::thread t([this] { de_q(stn); });
    t.join();
    // The start message goes through the queue, so it is drawn with the erasing and the status
    // line like other texts.
    EXPECT_EQ(shown(), (pieces{CLEAR + "2024-03-14 10:00:00 PRT_Q Consumer starting\n" + STATUS}));
}

TEST_F(spooler, ThreadSurvivesAConsoleLogThatCannotBeWritten) {
    use_station(true);
    // The failure comes from the real file system here, not from fault_env.
    fs::create_directories(conlog());  // a folder where the log should be
    stn.PRT_Q.put("cannot be logged");
    std::thread t([this] { de_q(stn); });
    while (!file_failing(stn, CONSOLE_LOG_FILE)) std::this_thread::yield();
    while (!stn.PRT_Q.empty()) std::this_thread::yield();  // the fault line is shown too
    // The thread may stop only after both waits: the first ensures the fault was noticed, the
    // second that its report has left the queue.
    stn.RUN_DEQ = false;
    t.join();
    // The fatal-error routine would have changed both flags, so these values show that the fault
    // did not take the station down.
    EXPECT_TRUE(stn.RUN_TCP);
    EXPECT_FALSE(stn.STOP_DATA_MAN);
    // Read after the join, so the last piece the thread wrote is included.
    const auto all = shown();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const std::string& s) {
        return s.find("Console log: ") != std::string::npos;
    }));
}

}  // namespace
}  // namespace tsn::testing
