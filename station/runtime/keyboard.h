// The keyboard and the terminal mode, as the key menu and start-up see them.
//
// Keys are read one at a time without waiting: on Windows from the console
// (_kbhit/_getch), elsewhere from standard input, which start-up puts in raw
// mode (no line editing, no echo) so that a key arrives without Enter.
//
// The station also runs without a terminal (as a service, input from a file
// or a pipe): the settings of standard input are therefore read at start-up
// by init_terminal(), never when the program loads, and when standard input
// is not a terminal nothing is changed and there is no key menu.
//
// Whatever ends the process, the terminal gets its settings back: at exit
// (atexit) and on a fatal signal (install_terminal_restore).
//
// Threads: init_terminal, set_terminal_fd and install_terminal_restore run
// at start-up before other threads; afterwards only the listener reads keys
// and switches the mode.
#pragma once

#include <optional>
#include <string>

namespace tsn {

// The file descriptor read for keys and switched to raw mode: standard input
// unless a test points the layer at another one. Pointing it elsewhere
// forgets the settings read from the previous one (init_terminal reads the
// new one's).
void set_terminal_fd(int fd) noexcept;
int terminal_fd() noexcept;

// True when a key can be read without waiting (also at end of input, where
// the read then yields none).
bool kbhit() noexcept;
// Reads one byte, 0..255; none at end of input or on an error. Waits when
// nothing is there: call it after kbhit().
std::optional<int> getch() noexcept;

// One key code 0..255 if one is waiting, else none; never waits.
std::optional<int> kb_sub() noexcept;
// One key as text, or none. On Windows a special key (arrows, function keys)
// comes as a prefix code 0 or 0xE0 and a second code; both make one key.
std::optional<std::string> kb_sense();

// Start-up: reads and keeps the settings of the terminal so that they can be
// restored (on Windows: switches the console output to escape-sequence
// processing). False when the input is not a terminal: then nothing is kept,
// the raw mode is never set and the key menu is not offered.
bool init_terminal() noexcept;
// True after a successful init_terminal() for the current descriptor.
bool terminal_ready() noexcept;

// Raw mode: the kept settings without line editing (ICANON) and echo (ECHO),
// one byte per read. Pending input is dropped. False when there are no kept
// settings or the terminal refuses.
bool set_curses_term() noexcept;
// Back to the kept settings; pending input is dropped. False when there are
// no kept settings or the terminal refuses.
bool set_normal_term() noexcept;

// Restores the kept settings at exit (atexit) and on SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE and SIGILL, after which the signal takes its default action
// (the process ends as it would have). Interrupt, terminate and hang-up are
// left to their own handlers. Installs once; later calls do nothing.
void install_terminal_restore() noexcept;

}  // namespace tsn
