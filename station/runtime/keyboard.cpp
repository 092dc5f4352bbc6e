/*
 * Passes key reads and terminal mode switches to the platform layer, on one shared descriptor.
 * kb_sense builds on kb_sub, which asks kbhit before getch so that an idle keyboard does not
 * block. The mode switches need the settings that init_terminal keeps.
 */
#include "runtime/keyboard.h"

#include <atomic>
#include <cstdlib>

#include "platform/terminal.h"

namespace tsn {

namespace {

std::atomic<int> TERM_FD{platform::STDIN_FD};

void restore_at_exit() { set_normal_term(); }

}  // namespace

void set_terminal_fd(int fd) noexcept {
    platform::forget_terminal_settings();
    TERM_FD = fd;
}

int terminal_fd() noexcept { return TERM_FD; }

bool terminal_ready() noexcept { return platform::terminal_settings_kept(); }

bool kbhit() noexcept { return platform::key_waiting(TERM_FD); }

std::optional<int> getch() noexcept { return platform::read_key(TERM_FD); }

std::optional<int> kb_sub() noexcept {
    if (!kbhit()) return std::nullopt;
    return getch();
}

std::optional<std::string> kb_sense() {
    const auto code = kb_sub();
    if (!code) return std::nullopt;
    std::string key(1, static_cast<char>(*code));
    // A special key: the prefix and the key's own code make one key.
    if (platform::is_key_prefix(*code)) {
        // Read without kbhit, as the second code belongs to the same key: 0xE0 then 0x48 gives two
        // bytes; a failed read leaves the prefix alone.
        if (const auto second = getch()) key += static_cast<char>(*second);
    }
    return key;
}

bool init_terminal() noexcept {
    // Escape sequences (colours, erasing the status line) on a Windows console.
    platform::enable_vt_output();
    return platform::keep_terminal_settings(TERM_FD);
}

bool set_curses_term() noexcept { return platform::set_raw_keys(); }

bool set_normal_term() noexcept { return platform::restore_terminal_settings(); }

void install_terminal_restore() noexcept {
    static std::atomic<bool> installed{false};
    // Tests and sets in one step, so the exit handler is registered once.
    if (installed.exchange(true)) return;
    std::atexit(&restore_at_exit);
    platform::restore_terminal_settings_on_fatal_signals();
}

}  // namespace tsn
