// The Windows console test: a descriptor is a console only when the console
// answers a mode query on it. The NUL device is a character device, which
// _isatty takes for a terminal; no key ever comes from it. Runs under wine
// in the x64 Windows build, whose standard streams there are no console.
#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace tsn::platform {
namespace {

TEST(console_win32, nul_a_file_a_pipe_and_a_closed_descriptor_are_no_console) {
    const int nul = _open("NUL", _O_RDONLY);
    ASSERT_GE(nul, 0);
    EXPECT_NE(_isatty(nul), 0);  // what the C runtime's own test says
    EXPECT_FALSE(is_terminal(nul));
    EXPECT_FALSE(keep_terminal_settings(nul));
    EXPECT_FALSE(terminal_settings_kept());

    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    int pipe_fds[2];
    ASSERT_EQ(_pipe(pipe_fds, 64, _O_BINARY), 0);
    const int closed = _dup(nul);
    _close(closed);
    for (const int fd : {_fileno(file), pipe_fds[0], pipe_fds[1], closed}) EXPECT_FALSE(is_terminal(fd)) << fd;

    _close(pipe_fds[0]);
    _close(pipe_fds[1]);
    std::fclose(file);
    _close(nul);
}

}  // namespace
}  // namespace tsn::platform
