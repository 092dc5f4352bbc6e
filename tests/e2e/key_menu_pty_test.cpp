// The station program on a pseudo-terminal (which shows each line feed as
// CR LF): the status line, the reports
// behind the keys, the quit question with its countdowns, invalid keys, the
// terminal given back as it was, and a hang-up of the terminal. With only its
// output on a terminal the station shows no status line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <csignal>
#include <thread>

#include "station_process.h"
#include "station_tree.h"

namespace tsn::testing {
namespace {

class station_pty : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        make_station("t1,A01\n", {"A01"});
        p_ = std::make_unique<station_process>(dir_, station_process::mode::pty);
        ASSERT_TRUE(p_->started());
        ASSERT_TRUE(p_->wait_for("LOG_Q Consumer starting")) << p_->output();
        ASSERT_TRUE(p_->wait_for("[Press Q key to quit]")) << p_->output();
    }
    void TearDown() override {
        p_.reset();
        station_test::TearDown();
    }

    // Sends a key and waits for what it should bring; the position after it.
    std::size_t key_then(std::string_view key, std::string_view expect, std::size_t from, double timeout = 15.0) {
        p_->send_keys(key);
        const auto at = p_->wait_for(expect, timeout, from);
        EXPECT_TRUE(at) << "after key " << key << " expected " << expect << "\n" << p_->output();
        return at.value_or(from);
    }

    std::unique_ptr<station_process> p_;
};

TEST_F(station_pty, q_y_n_quits_with_code_zero_and_gives_the_terminal_back) {
    // The terminal side, held open so its settings can be read after the station ends.
    const int tty = ::open(::ptsname(p_->fd()), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(tty, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0U) << "raw keys while running";
    auto at = key_then("q", "Q key pressed.  Quitting (Y/N)?  will wait 10 sec", 0);
    at = key_then("Y", "Y pressed.  Cancel to quit (Y/N)?  will wait 10 sec", at);
    key_then("n", " N (Quit)\r\n", at);
    EXPECT_EQ(p_->wait_exit(), 0);
    EXPECT_NE(p_->output().find("App. exit with code: 0"), std::string::npos);
    EXPECT_EQ(p_->output().find("The code -1 is replaced"), std::string::npos);
    termios after{};
    ASSERT_EQ(::tcgetattr(tty, &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "line mode again";
    ::close(tty);
    EXPECT_FALSE(fs::exists(root_ / "private" / "pid")) << "pid files removed at the exit";
    EXPECT_FALSE(fs::exists(app_ / "pid"));
}

// A hang-up on a terminal means the terminal went away: an orderly stop.
TEST_F(station_pty, sighup_stops_with_code_96) {
    p_->signal(SIGHUP);
    EXPECT_EQ(p_->wait_exit(), 96);
    const std::string& out = p_->output();
    EXPECT_NE(out.find("Caught 'SIGHUP' -- App. will exit with code 96"), std::string::npos) << out;
    EXPECT_NE(out.find("App. exit with code: 96"), std::string::npos) << out;
    EXPECT_EQ(out.find("reload parameters"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(root_ / "private" / "pid"));
}

TEST_F(station_pty, answers_that_keep_the_station_running) {
    auto at = key_then("q", "Quitting (Y/N)?", 0);
    at = key_then("n", " N (Cancel and continue processing)\r\n", at);
    at = key_then("Q", "Quitting (Y/N)?", at);
    at = key_then("y", "Cancel to quit (Y/N)?", at);
    at = key_then("y", " Y (Cancel and continue processing)\r\n", at);
    // Still running: a report key works.
    key_then("p", "(Showing Report: suppress keyin and other messages for 10 sec)", at);
    p_->signal(SIGTERM);
    EXPECT_EQ(p_->wait_exit(), 98);
}

TEST_F(station_pty, quit_question_counts_down_then_times_out) {
    auto at = key_then("q", "Quitting (Y/N)?  will wait 10 sec", 0);
    for (int n = 9; n >= 1; --n) {
        const auto next = p_->wait_for(std::to_string(n) + " ", 3.0, at);
        ASSERT_TRUE(next) << n << "\n" << p_->output();
        at = *next;
    }
    ASSERT_TRUE(p_->wait_for("Timed-out (continue processing)\r\n", 5.0, at)) << p_->output();
    // Ctrl+C on the terminal is the interrupt that stops the station with 99.
    p_->send_keys("\x03");
    EXPECT_EQ(p_->wait_exit(), 99);
}

TEST_F(station_pty, reports_and_invalid_keys) {
    struct key_case {
        const char* key;
        const char* expect;
    };
    const key_case cases[] = {
        {" ", " Invalid key: ' ' -- Accept=[B|C|P|Q|S]"},
        {"\x1b", " Invalid key: '\\x1b' -- Accept=[B|C|P|Q|S]"},
        {"x", " Invalid key: x -- Accept=[B|C|P|Q|S]"},
    };
    std::size_t at = 0;
    for (const auto& c : cases) at = key_then(c.key, c.expect, at);
    for (const char* key : {"s", "C"}) {
        at = key_then(key, "(Showing Report: suppress keyin and other messages for 10 sec)", at);
        // Keys while the report is on screen are dropped and show nothing.
        p_->send_keys("z");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(p_->output().find("Invalid key: z", at), std::string::npos);
        // After its 10 s the status line comes back.
        const auto back = p_->wait_for("[Press Q key to quit]", 15.0, at);
        ASSERT_TRUE(back) << p_->output();
        at = *back;
    }
    p_->signal(SIGTERM);
    EXPECT_EQ(p_->wait_exit(), 98);
}

// Standard output a terminal, standard input not (a service started from a
// terminal): no key menu, so no status line telling to press Q, and a
// hang-up reloads.
class station_output_pty : public station_test {};

TEST_F(station_output_pty, no_key_input_means_no_status_line_and_sighup_reloads) {
    make_station("t1,A01\n", {"A01"});
    station_process p(dir_, station_process::mode::pty_output);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for("LOG_Q Consumer starting")) << p.output();
    ASSERT_TRUE(p.wait_for("# Standard input is not a terminal: the key menu is off.")) << p.output();
    p.signal(SIGHUP);
    ASSERT_TRUE(p.wait_for("Reload config complete")) << p.output();
    // Longer than the 5 s between two refreshes of the status line.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 98);
    const std::string& out = p.output();
    EXPECT_EQ(out.find("[Press Q key to quit]"), std::string::npos) << out;
    EXPECT_EQ(out.find("\r" + std::string(79, ' ')), std::string::npos) << "no status line erased";
    EXPECT_NE(out.find("\x1b[107;30mStarting tessarin"), std::string::npos) << "colours on a terminal";
}

}  // namespace
}  // namespace tsn::testing
