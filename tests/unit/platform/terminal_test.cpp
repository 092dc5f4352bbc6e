// The console floor on a pseudo-terminal and on descriptors that are not
// terminals: the terminal test, raw key mode and its undoing, and key reads
// that never wait.
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include "pty_pair.h"

namespace tsn::platform {
namespace {

using tsn::testing::pty_pair;

TEST(console, only_a_terminal_is_one) {
    const pty_pair pty;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    const int closed = ::dup(null_fd);
    ::close(closed);
    const struct {
        int fd;
        bool terminal;
    } cases[] = {{pty.terminal(), true}, {p[0], false}, {p[1], false}, {null_fd, false}, {closed, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fd);
        EXPECT_EQ(is_terminal(c.fd), c.terminal);
    }
    ::close(p[0]);
    ::close(p[1]);
    ::close(null_fd);
}

class raw_keys : public ::testing::Test {
protected:
    void TearDown() override { forget_terminal_settings(); }
    pty_pair pty_;
};

TEST_F(raw_keys, raw_mode_clears_line_editing_and_echo_only_and_is_undone) {
    const termios& original = pty_.original();
    ASSERT_TRUE(keep_terminal_settings(pty_.terminal()));
    EXPECT_TRUE(terminal_settings_kept());
    ASSERT_NE(original.c_lflag & ICANON, 0U);
    ASSERT_NE(original.c_lflag & ECHO, 0U);

    ASSERT_TRUE(set_raw_keys());
    const termios raw = pty_.current();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0U);
    EXPECT_EQ(raw.c_lflag | ICANON | ECHO, original.c_lflag | ICANON | ECHO);  // ISIG and the rest kept
    EXPECT_EQ(raw.c_iflag, original.c_iflag);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    ASSERT_TRUE(restore_terminal_settings());
    EXPECT_TRUE(pty_.unchanged());
}

// A failed attempt on another descriptor forgets the settings kept before,
// so the mode is never switched on a descriptor they do not belong to.
TEST_F(raw_keys, settings_are_kept_for_a_terminal_only) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_TRUE(keep_terminal_settings(pty_.terminal()));
    EXPECT_FALSE(keep_terminal_settings(p[0]));
    EXPECT_FALSE(terminal_settings_kept());
    EXPECT_FALSE(set_raw_keys());
    EXPECT_FALSE(restore_terminal_settings());
    EXPECT_TRUE(pty_.unchanged());

    ASSERT_TRUE(keep_terminal_settings(pty_.terminal()));
    forget_terminal_settings();
    EXPECT_FALSE(set_raw_keys());
    EXPECT_TRUE(pty_.unchanged());
    ::close(p[0]);
    ::close(p[1]);
}

// Keys from a pipe (a station run with its input redirected): a byte, then
// nothing without waiting, then end of input, which counts as readable and
// reads as no key; a descriptor that is not open neither waits nor reads.
TEST(key_input, from_a_pipe_to_its_end_and_from_a_closed_descriptor) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "\xFF", 1), 1);
    EXPECT_TRUE(key_waiting(p[0]));
    EXPECT_EQ(read_key(p[0]), 0xFF);  // bytes from 0x80 up stay positive
    EXPECT_FALSE(key_waiting(p[0]));
    ::close(p[1]);
    EXPECT_TRUE(key_waiting(p[0]));
    EXPECT_EQ(read_key(p[0]), std::nullopt);

    ::close(p[0]);
    EXPECT_TRUE(key_waiting(p[0]));
    EXPECT_EQ(read_key(p[0]), std::nullopt);
}

}  // namespace
}  // namespace tsn::platform
