// The terminal layer on a pseudo-terminal: reading keys without waiting,
// raw mode and its restoration (also at exit and on a fatal signal), and a
// station whose input is not a terminal.
#include "runtime/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace tsn {
namespace {

// Waits until fd has input (the pseudo-terminal passes written bytes on in
// the background); false when none came within a generous limit.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

bool same_settings(const termios& a, const termios& b) {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag) {
        return false;
    }
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i]) return false;
    }
    return true;
}

// A pseudo-terminal whose terminal side the layer reads.
class pty_test : public ::testing::Test {
protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        const char* name = ::ptsname(master_);
        ASSERT_NE(name, nullptr);
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        ASSERT_EQ(::tcgetattr(slave_, &original_), 0);
        set_terminal_fd(slave_);
    }
    void TearDown() override {
        set_terminal_fd(STDIN_FILENO);
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }

    void type(const std::string& bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    termios current() const {
        termios t{};
        EXPECT_EQ(::tcgetattr(slave_, &t), 0);
        return t;
    }

    int master_ = -1;
    int slave_ = -1;
    termios original_{};
};

TEST_F(pty_test, KeysAreReadWithoutWaiting) {
    ASSERT_TRUE(init_terminal());
    ASSERT_TRUE(set_curses_term());
    EXPECT_FALSE(kbhit());
    EXPECT_EQ(kb_sub(), std::nullopt);
    EXPECT_EQ(kb_sense(), std::nullopt);

    // Without Enter, one byte at a time; bytes from 0x80 up stay positive.
    type("k\xE0z");
    ASSERT_TRUE(wait_readable(slave_));
    EXPECT_EQ(kb_sub(), int{'k'});
    ASSERT_TRUE(wait_readable(slave_));
    EXPECT_EQ(kb_sub(), 0xE0);
    // A prefix byte is a key of its own here.
    ASSERT_TRUE(wait_readable(slave_));
    EXPECT_EQ(kb_sense(), std::string("z"));
    EXPECT_EQ(kb_sub(), std::nullopt);
    EXPECT_TRUE(set_normal_term());
}

TEST_F(pty_test, RawModeClearsLineEditingAndEchoOnlyAndIsUndone) {
    ASSERT_TRUE(init_terminal());
    EXPECT_TRUE(terminal_ready());
    ASSERT_NE(original_.c_lflag & ICANON, 0U);
    ASSERT_NE(original_.c_lflag & ECHO, 0U);

    ASSERT_TRUE(set_curses_term());
    const termios raw = current();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0U);
    EXPECT_EQ(raw.c_lflag | ICANON | ECHO, original_.c_lflag | ICANON | ECHO);  // ISIG and the rest kept
    EXPECT_EQ(raw.c_iflag, original_.c_iflag);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    ASSERT_TRUE(set_normal_term());
    EXPECT_TRUE(same_settings(current(), original_));
}

TEST_F(pty_test, SettingsBelongToTheDescriptorTheyWereReadFrom) {
    ASSERT_TRUE(init_terminal());
    set_terminal_fd(slave_);  // pointing the layer anywhere forgets them
    EXPECT_FALSE(terminal_ready());
    EXPECT_FALSE(set_curses_term());
    EXPECT_FALSE(set_normal_term());
    EXPECT_TRUE(same_settings(current(), original_));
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
            if (::tcgetattr(slave_, &t) != 0 || (t.c_lflag & ICANON) != 0) ::_exit(13);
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
        EXPECT_TRUE(same_settings(current(), original_));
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

    // Keys still read from a pipe: a byte, then nothing, then end of input.
    set_terminal_fd(p[0]);
    ASSERT_EQ(::write(p[1], "\xFF", 1), 1);
    EXPECT_EQ(kb_sub(), 0xFF);
    EXPECT_EQ(kb_sub(), std::nullopt);
    ::close(p[1]);
    EXPECT_TRUE(kbhit());
    EXPECT_EQ(kb_sub(), std::nullopt);
    EXPECT_EQ(kb_sense(), std::nullopt);

    // A descriptor that is not open: no key, no wait.
    ::close(p[0]);
    set_terminal_fd(p[0]);
    EXPECT_EQ(kb_sub(), std::nullopt);

    set_terminal_fd(STDIN_FILENO);
    ::close(null_fd);
}

}  // namespace
}  // namespace tsn
