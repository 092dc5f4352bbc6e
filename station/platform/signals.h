// Requests that reach the process from outside: POSIX signals and the
// console control events of Windows. The handlers only set the flags the
// caller names; the caller polls them and acts in its own thread.
//
//   request     POSIX     Windows console
//   interrupt   SIGINT    Ctrl+Break
//   terminate   SIGTERM   system shutdown
//   hang_up     SIGHUP    console closed
//   reload      -         Ctrl+C
//   logoff      -         user logoff
//
// On POSIX SIGPIPE is ignored as well: a peer that closes early makes a
// send fail instead of ending the process. On Windows a handler for an
// event after which the system ends the process (console closed, logoff,
// shutdown) waits after setting its flag, so that the process gets time to
// finish in order.
#pragma once

#include <atomic>

namespace tsn::platform {

enum class request { interrupt, terminate, hang_up, reload, logoff };

// The flag set for each request. A null pointer leaves that request to the
// system's default action. The flags must live as long as the process.
struct request_flags {
    std::atomic<bool>* interrupt = nullptr;
    std::atomic<bool>* terminate = nullptr;
    std::atomic<bool>* hang_up = nullptr;
    std::atomic<bool>* reload = nullptr;
    std::atomic<bool>* logoff = nullptr;
};

// Installs the handlers (start-up, before other threads). Installing again
// replaces the flags.

void install_request_handlers(const request_flags& flags) noexcept;

// True where the interrupt is a console control event that the station
// announces before it ends (Ctrl+Break on Windows); false where it is the
// terminal's interrupt, which ends the listener loop without a word.
bool interrupt_is_announced() noexcept;

// True where a hang-up always means the console is gone (a closed console
// window on Windows); false where it is a terminal that hung up, or a
// reload request to a station that runs without one (SIGHUP).
bool hang_up_always_ends() noexcept;

// The system's name of the event behind a request, as the event log shows
// it ("SIGHUP"; "Close Console" on Windows); empty for a request this
// system never makes.
const char* request_event_name(request r) noexcept;

}  // namespace tsn::platform
