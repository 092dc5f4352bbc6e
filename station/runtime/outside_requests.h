// Requests from outside the station: POSIX signals and, on Windows, the
// console control events (platform/signals.h installs the handlers). Handlers
// only set flags; the listener acts on them in its next pass
// (act_on_requests), so no handler touches a queue, a file or a lock.
//
//   SIGINT   terminal interrupt: the station stops with exit code 99;
//            Ctrl+Break on the Windows console stops it with 99 too, after
//            the handler's exit text
//   SIGTERM  orderly shutdown with exit code 98, like a system shutdown
//   SIGHUP   run as a service (standard input not a terminal): configuration
//            reload, like Ctrl+C on the Windows console; with standard input
//            a terminal: the terminal went away, an orderly stop with exit
//            code 96. A closed console window on Windows always stops the
//            station with 96.
//   SIGPIPE  ignored: a node that closes early makes a send fail, not the process
//   (Windows) a user logoff stops in order with exit code 97
#pragma once

#include <string_view>

#include "core/station.h"

namespace tsn {

// Installs the handlers (POSIX signals; on Windows the console control
// handler). They only set the process-wide request flags of core/state.h.
void install_request_handlers();

// Acts on the requests that arrived since the last call (listener thread).
// Returns true when the terminal interrupt arrived: the listener then leaves
// its loop with exit code 99. on_terminal: standard input is a terminal, so a
// hang-up means the terminal is gone and stops the station instead of
// reloading.
bool act_on_requests(station& stn, bool on_terminal);

// The effect of a console control event or its signal counterpart: a
// negative code requests a reload, any other code ends the station with it.
// Logs the event and shows it. After an exit request it waits exit_wait
// seconds, so that the console control handler returns only once the main
// thread is on its way out.
void handle_ctrl_event(station& stn, std::string_view name, int code, double exit_wait = 0.0);

}  // namespace tsn
