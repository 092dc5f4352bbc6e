// The console as the station's threads see it: the colour styles of the
// runtime's texts, and whether standard output is a terminal.
//
// On a terminal the spooler keeps a status line at the bottom and erases it
// with carriage returns and blanks; when standard output is a file or a pipe
// (a station run as a service) every message is a plain line and nothing is
// erased. Colours stay in both cases unless the environment sets NO_COLOR.
//
// Threads: set once at start-up, before any thread starts; read-only after.
#pragma once

#include <atomic>
#include <string_view>

namespace tsn::con {

// The styles: put before a coloured piece of output, which always ends with
// esc_norm. Empty when colour is off.
inline std::string_view esc_norm = "\x1b[0m";     // back to normal
inline std::string_view esc_strng = "\x1b[101;93m";  // warnings and failures
inline std::string_view esc_grbg = "\x1b[42;97m";    // progress and completion
inline std::string_view esc_blfg = "\x1b[47;94m";    // notes and hints
inline std::string_view esc_nega = "\x1b[107;30m";   // start message, up-and-running banner
inline std::string_view esc_neg2 = "\x1b[47;30m";    // status line, report titles

// Turns the six styles on or off.
void set_colour(bool on) noexcept;

// True when the spooler draws the status line: standard output is a
// terminal, and the key menu is on (start-up clears it when standard input
// is not a terminal; the line tells how to quit with a key).
inline bool STATUS_LINE = true;

// Reads the environment and standard output once: colour unless NO_COLOR is
// set to a non-empty text, status line when standard output is a terminal.
void init_from_environment() noexcept;

// True while the console spooler runs (set and cleared by the listener).
inline std::atomic<bool> SPOOLER_RUNNING{false};

// One console line from a module that prints lines (the configuration
// object's warnings): queued for the spooler while it runs, printed directly
// before it starts and after it stops. Any thread.
void console_line(std::string_view line);

// One line for the error output (the configuration object's error sink: the
// status store's banners), written directly to standard error. On a terminal
// that shows the status line the line is erased first (the next refresh
// draws it again). Any thread.
void error_line(std::string_view line);

// On a Windows console, switches standard output to processed output with
// line wrap and virtual-terminal sequences, so the styles show as colours.
// Nothing elsewhere.
void enable_vt_output() noexcept;

// BEL, without a line break, written directly.
void beep();

}  // namespace tsn::con
