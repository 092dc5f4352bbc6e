// The console as the system offers it: whether a standard stream is a
// terminal, the switch that makes a Windows console show escape sequences
// as colours, the pause that holds a console window open at exit, and raw
// key input (one key at a time, without Enter and without echo).
//
// Raw key input keeps the settings of one terminal, read once, so that they
// can be put back: when asked, and on a fatal signal (the process then ends
// as it would have). On POSIX the settings are the terminal's termios; a
// Windows console needs no mode switch for its key reads, so there is
// nothing to keep beyond "this is a console".
//
// Threads: keep_terminal_settings, forget_terminal_settings and
// restore_terminal_settings_on_fatal_signals run at start-up before other
// threads; afterwards one thread reads keys and switches the mode. The fatal
// signal handler reads the kept settings and nothing else.
#pragma once

#include <optional>
#include <span>

namespace tsn::platform {

// The standard streams as descriptors (the same numbers in the C runtime of
// Windows).
inline constexpr int STDIN_FD = 0;
inline constexpr int STDOUT_FD = 1;
inline constexpr int STDERR_FD = 2;

// True when fd is a terminal (a console on Windows).
bool is_terminal(int fd) noexcept;

// On a Windows console: processed output, wrap at end of line and
// virtual-terminal sequences on standard output. Nothing elsewhere.
void enable_vt_output() noexcept;

// The command run at exit to hold the console window open until a key is
// pressed ("pause" on Windows); empty where a terminal stays open anyway.
const char* pause_command() noexcept;

// The keys with which the console itself sends the station requests, for
// the key menu's hint (Windows: Ctrl+C and Ctrl+Break); none elsewhere.
std::span<const char* const> console_request_keys() noexcept;

// ---- Raw key input -----------------------------------------------------------

// Reads the settings of terminal fd and keeps them for fd; forgets earlier
// ones. False when fd is not a terminal or its settings cannot be read:
// then nothing is kept.
bool keep_terminal_settings(int fd) noexcept;
// Forgets the kept settings; the terminal stays as it is.
void forget_terminal_settings() noexcept;
// True while settings are kept.
bool terminal_settings_kept() noexcept;

// The kept settings without line editing and echo, one byte per read;
// pending input is dropped. False when none are kept or the terminal
// refuses.
bool set_raw_keys() noexcept;
// Back to the kept settings; pending input is dropped. False when none are
// kept or the terminal refuses.
bool restore_terminal_settings() noexcept;

// Puts the kept settings back on SIGSEGV, SIGABRT, SIGBUS, SIGFPE and
// SIGILL, after which the signal takes its default action. Nothing on
// Windows. Installing twice does no harm.
void restore_terminal_settings_on_fatal_signals() noexcept;

// True when a key can be read from fd without waiting; also at end of input
// and on an error, where the read then yields none. (Windows: the console's
// keys, whatever fd is.)
bool key_waiting(int fd) noexcept;
// One byte 0..255 from fd; none at end of input or on an error. Waits when
// nothing is there.
std::optional<int> read_key(int fd) noexcept;
// True when code is the first of the two codes of a special key (arrows,
// function keys: 0 or 0xE0 on a Windows console); never elsewhere.
bool is_key_prefix(int code) noexcept;

}  // namespace tsn::platform
