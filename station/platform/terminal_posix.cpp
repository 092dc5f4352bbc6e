#include "platform/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace tsn::platform {

namespace {

// The descriptor whose settings SAVED_TERM holds, -1 when none are kept.
// Read by the fatal-signal handler: a lock-free atomic.
std::atomic<int> KEPT_FD{-1};
static_assert(std::atomic<int>::is_always_lock_free);
termios SAVED_TERM{};  // written by keep_terminal_settings before KEPT_FD is set

// A fatal signal: give the terminal its settings back with async-signal-safe
// calls only, then let the signal end the process. SA_RESETHAND made the
// action the default one on entry; the signal raised here is blocked until
// the handler returns and then delivered with that action (a fault that
// repeats on return ends the process the same way).
void restore_on_signal(int sig) {
    const int fd = KEPT_FD.load(std::memory_order_relaxed);
    if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &SAVED_TERM);
    ::raise(sig);
}

}  // namespace

bool is_terminal(int fd) noexcept { return ::isatty(fd) != 0; }

void enable_vt_output() noexcept {}

const char* pause_command() noexcept { return ""; }

std::span<const char* const> console_request_keys() noexcept { return {}; }

bool keep_terminal_settings(int fd) noexcept {
    KEPT_FD = -1;
    if (::isatty(fd) == 0) return false;
    if (::tcgetattr(fd, &SAVED_TERM) != 0) return false;
    KEPT_FD = fd;
    return true;
}

void forget_terminal_settings() noexcept { KEPT_FD = -1; }

bool terminal_settings_kept() noexcept { return KEPT_FD >= 0; }

bool set_raw_keys() noexcept {
    const int fd = KEPT_FD;
    if (fd < 0) return false;
    termios raw = SAVED_TERM;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSAFLUSH, &raw) == 0;
}

bool restore_terminal_settings() noexcept {
    const int fd = KEPT_FD;
    if (fd < 0) return false;
    return ::tcsetattr(fd, TCSAFLUSH, &SAVED_TERM) == 0;
}

void restore_terminal_settings_on_fatal_signals() noexcept {
    struct sigaction sa {};
    sa.sa_handler = &restore_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = static_cast<int>(SA_RESETHAND);  // the flag is the sign bit
    for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

bool key_waiting(int fd) noexcept {
    pollfd p{fd, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // End of input and errors count as readable: the read then reports them.
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<int> read_key(int fd) noexcept {
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return int{c};
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;  // end of input or an error
    }
}

bool is_key_prefix(int) noexcept { return false; }

}  // namespace tsn::platform
