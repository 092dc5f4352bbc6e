// The console as the station's threads see it: the choice of colour styles
// and status line, and lines written around the spooler.
//
// On a terminal the spooler keeps a status line at the bottom and erases it
// with carriage returns and blanks; when standard output is a file or a pipe
// (a station run as a service) every message is a plain line and nothing is
// erased. Colours and the bell reach a terminal only, and not when the
// environment sets NO_COLOR; a file or a pipe gets them only when
// CLICOLOR_FORCE asks for them.
//
// Threads: init_from_environment at start-up, before any thread starts.
#pragma once

#include <string_view>

#include "core/station.h"

namespace tsn::con {

// Chooses the styles and the status line from the environment and standard
// output, once at start-up: styles and the bell when standard output is a
// terminal (or CLICOLOR_FORCE is set to other than "0") and NO_COLOR is not
// set to a non-empty text; the status line only on a terminal.
void init_from_environment(station& stn) noexcept;

// One console line from a module that prints lines (the configuration
// object's warnings): queued for the spooler while it runs, printed directly
// before it starts and after it stops. Any thread.
void console_line(station& stn, std::string_view line);

// One line for the error output (the configuration object's error sink: the
// status store's banners), written directly to standard error. On a terminal
// that shows the status line the line is erased first (the next refresh
// draws it again). Any thread.
void error_line(const station& stn, std::string_view line);

// On a Windows console, switches standard output to processed output with
// line wrap and virtual-terminal sequences, so the styles show as colours.
// Nothing elsewhere.
void enable_vt_output() noexcept;

// BEL, without a line break, written directly; nothing when standard output
// is no terminal.
void beep(const station& stn);

// Text written straight to standard output and flushed, past the spooler:
// for the start-up and shutdown lines printed while no spooler runs.
void print_direct(std::string_view text);

}  // namespace tsn::con
