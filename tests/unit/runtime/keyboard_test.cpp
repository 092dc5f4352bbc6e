// The terminal layer on a pseudo-terminal: reading keys without waiting,
// settings that belong to the descriptor they were read from, their
// restoration at exit and on a fatal signal, and a station whose input is
// not a terminal. The raw mode itself is tested with the console floor
// (tests/unit/platform/console_test.cpp).
#include "runtime/keyboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "pty_pair.h"

namespace tsn {
namespace {

// A pseudo-terminal whose terminal side the layer reads.
class pty_test : public ::testing::Test {
protected:
    void SetUp() override { set_terminal_fd(pty_.terminal()); }
    void TearDown() override { set_terminal_fd(STDIN_FILENO); }

    testing::pty_pair pty_;
};

TEST_F(pty_test, KeysAreReadWithoutWaiting) {
    ASSERT_TRUE(init_terminal());
    ASSERT_TRUE(set_curses_term());
    EXPECT_FALSE(kbhit());
    EXPECT_EQ(kb_sub(), std::nullopt);
    EXPECT_EQ(kb_sense(), std::nullopt);

    // Without Enter, one byte at a time; bytes from 0x80 up stay positive.
    ASSERT_TRUE(pty_.type("k\xE0z"));
    ASSERT_TRUE(pty_.wait_readable());
    EXPECT_EQ(kb_sub(), int{'k'});
    ASSERT_TRUE(pty_.wait_readable());
    EXPECT_EQ(kb_sub(), 0xE0);
    // A prefix byte is a key of its own here.
    ASSERT_TRUE(pty_.wait_readable());
    EXPECT_EQ(kb_sense(), std::string("z"));
    EXPECT_EQ(kb_sub(), std::nullopt);
    EXPECT_TRUE(set_normal_term());
    EXPECT_TRUE(pty_.unchanged());
}

TEST_F(pty_test, SettingsBelongToTheDescriptorTheyWereReadFrom) {
    ASSERT_TRUE(init_terminal());
    EXPECT_TRUE(terminal_ready());
    set_terminal_fd(pty_.terminal());  // pointing the layer anywhere forgets them
    EXPECT_FALSE(terminal_ready());
    EXPECT_FALSE(set_curses_term());
    EXPECT_FALSE(set_normal_term());
    EXPECT_TRUE(pty_.unchanged());
}

// The settings come back whatever ends the process; the handlers leave the
// interrupt alone and the signal still ends the process.
TEST_F(pty_test, RestoredAtExitAndOnFatalSignals) {
    const int ends[] = {0, SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
    for (const int sig : ends) {
        SCOPED_TRACE(sig);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct sigaction before {};
            struct sigaction after {};
            ::sigaction(SIGINT, nullptr, &before);
            if (!init_terminal()) ::_exit(10);
            install_terminal_restore();
            ::sigaction(SIGINT, nullptr, &after);
            if (after.sa_handler != before.sa_handler) ::_exit(11);
            if (!set_curses_term()) ::_exit(12);
            termios t{};
            if (::tcgetattr(pty_.terminal(), &t) != 0 || (t.c_lflag & ICANON) != 0) ::_exit(13);
            if (sig == 0) std::exit(0);
            ::raise(sig);
            ::_exit(14);  // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (sig == 0) {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_TRUE(pty_.unchanged());
    }
}

TEST(terminal_layer, InputThatIsNotATerminal) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    for (const int fd : {p[0], null_fd}) {
        SCOPED_TRACE(fd);
        set_terminal_fd(fd);
        EXPECT_FALSE(init_terminal());
        EXPECT_FALSE(terminal_ready());
        EXPECT_FALSE(set_curses_term());
        EXPECT_FALSE(set_normal_term());
    }

    // Keys still read from a pipe (byte by byte: see the console floor's
    // tests); at its end no key comes and nothing waits.
    set_terminal_fd(p[0]);
    ASSERT_EQ(::write(p[1], "\xFF", 1), 1);
    EXPECT_EQ(kb_sense(), std::string("\xFF"));
    ::close(p[1]);
    EXPECT_TRUE(kbhit());
    EXPECT_EQ(kb_sub(), std::nullopt);
    EXPECT_EQ(kb_sense(), std::nullopt);

    set_terminal_fd(STDIN_FILENO);
    ::close(p[0]);
    ::close(null_fd);
}

}  // namespace
}  // namespace tsn
