#include "runtime/terminal.h"

#include <atomic>
#include <cstdlib>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <conio.h>
#include <io.h>
#else
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace tsn {

namespace {

// Read by the fatal-signal handler: both must be lock-free atomics.
std::atomic<int> TERM_FD{0};  // standard input
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> TERM_KEPT{false};  // SAVED_TERM holds the settings of TERM_FD
static_assert(std::atomic<bool>::is_always_lock_free);

#ifndef _WIN32
termios SAVED_TERM{};  // written by init_terminal before TERM_KEPT is set

// A fatal signal: give the terminal its settings back with async-signal-safe
// calls only, then let the signal end the process. SA_RESETHAND made the
// action the default one on entry; the signal raised here is blocked until
// the handler returns and then delivered with that action (a fault that
// repeats on return ends the process the same way).
void restore_on_signal(int sig) {
    if (TERM_KEPT.load(std::memory_order_relaxed)) {
        ::tcsetattr(TERM_FD.load(std::memory_order_relaxed), TCSAFLUSH, &SAVED_TERM);
    }
    ::raise(sig);
}
#endif

void restore_at_exit() { set_normal_term(); }

}  // namespace

void set_terminal_fd(int fd) noexcept {
    TERM_KEPT = false;
    TERM_FD = fd;
}

int terminal_fd() noexcept { return TERM_FD; }

bool terminal_ready() noexcept { return TERM_KEPT; }

std::optional<int> kb_sub() noexcept {
    if (!kbhit()) return std::nullopt;
    return getch();
}

std::optional<std::string> kb_sense() {
    const auto code = kb_sub();
    if (!code) return std::nullopt;
    std::string key(1, static_cast<char>(*code));
#ifdef _WIN32
    // A special key: the prefix and the key's own code make one key.
    if (*code == 0 || *code == 0xE0) key += static_cast<char>(_getch());
#endif
    return key;
}

#ifdef _WIN32

bool kbhit() noexcept { return _kbhit() != 0; }

std::optional<int> getch() noexcept { return _getch() & 0xFF; }

bool init_terminal() noexcept {
    // Escape sequences (colours, erasing the status line) on the console:
    // processed output, wrap at end of line, virtual-terminal processing.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != INVALID_HANDLE_VALUE && out != nullptr) SetConsoleMode(out, 7);
    // _getch reads the console without echo and line editing: nothing to
    // keep. Keys come from the console only when standard input is one.
    TERM_KEPT = _isatty(TERM_FD) != 0;
    return TERM_KEPT;
}

// The console needs no mode switch for _getch.
bool set_curses_term() noexcept { return TERM_KEPT; }
bool set_normal_term() noexcept { return TERM_KEPT; }

void install_terminal_restore() noexcept {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    std::atexit(&restore_at_exit);
}

#else

bool kbhit() noexcept {
    pollfd p{TERM_FD, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    // End of input and errors count as readable: the read then reports them.
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

std::optional<int> getch() noexcept {
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = ::read(TERM_FD, &c, 1);
        if (n == 1) return int{c};
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;  // end of input or an error
    }
}

bool init_terminal() noexcept {
    TERM_KEPT = false;
    const int fd = TERM_FD;
    if (::isatty(fd) == 0) return false;
    if (::tcgetattr(fd, &SAVED_TERM) != 0) return false;
    TERM_KEPT = true;
    return true;
}

bool set_curses_term() noexcept {
    if (!TERM_KEPT) return false;
    termios raw = SAVED_TERM;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return ::tcsetattr(TERM_FD, TCSAFLUSH, &raw) == 0;
}

bool set_normal_term() noexcept {
    if (!TERM_KEPT) return false;
    return ::tcsetattr(TERM_FD, TCSAFLUSH, &SAVED_TERM) == 0;
}

void install_terminal_restore() noexcept {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    std::atexit(&restore_at_exit);
    struct sigaction sa {};
    sa.sa_handler = &restore_on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = static_cast<int>(SA_RESETHAND);  // the flag is the sign bit
    for (const int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

#endif

}  // namespace tsn
