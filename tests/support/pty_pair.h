// A pseudo-terminal for tests of raw key input: the test types on the
// controlling side, the code under test reads the terminal side, and the
// terminal's settings can be compared with those it started with.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tsn::testing {

class pty_pair {
public:
    pty_pair() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) fail("posix_openpt");
        const char* name = ::ptsname(master_);
        if (name == nullptr) fail("ptsname");
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
        if (slave_ < 0 || ::tcgetattr(slave_, &original_) != 0) fail("open terminal side");
    }
    ~pty_pair() { close_all(); }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    // The terminal side: what the code under test reads.
    int terminal() const { return slave_; }

    // Writes bytes as typed keys; false when they could not all be written.
    bool type(const std::string& bytes) const {
        return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Waits until the terminal side has input (the pseudo-terminal passes
    // typed bytes on in the background); false when none came within a
    // generous limit.
    bool wait_readable() const {
        pollfd p{slave_, POLLIN, 0};
        return ::poll(&p, 1, 5000) == 1;
    }

    // The terminal side's settings now, and as they were when it was opened.
    termios current() const {
        termios t{};
        if (::tcgetattr(slave_, &t) != 0) throw std::runtime_error("tcgetattr");
        return t;
    }
    const termios& original() const { return original_; }

    static bool same_settings(const termios& a, const termios& b) {
        if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag) {
            return false;
        }
        for (std::size_t i = 0; i < NCCS; ++i) {
            if (a.c_cc[i] != b.c_cc[i]) return false;
        }
        return true;
    }
    // The terminal side is as it was when it was opened.
    bool unchanged() const { return same_settings(current(), original_); }

private:
    [[noreturn]] void fail(const char* what) {
        close_all();
        throw std::runtime_error(std::string("pseudo-terminal: ") + what);
    }
    void close_all() noexcept {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        slave_ = master_ = -1;
    }

    int master_ = -1;
    int slave_ = -1;
    termios original_{};
};

}  // namespace tsn::testing
