/*
 * Brings outside events to handle_ctrl_event, which either sets the reload flag or records an exit
 * code and stops the station. On Windows the console handler looks the event up in a table and
 * acts at once, so act_on_requests has nothing to do there. On POSIX the handler only sets flags,
 * and act_on_requests carries them out when it is called.
 */
#include "runtime/signals.h"

#include <cstdio>
#include <string>

#include "common/clock.h"
#include "config/messages.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/spooler.h"
#include "core/state.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace tsn {

void handle_ctrl_event(std::string_view name, int code, double exit_wait) {
    if (code < 0) {
        RELOAD_PARAM = true;
        const std::string text = fill("Caught '%s' -- App. will reload parameters.", {std::string(name)});
        evt_logger(text);
        prt_spooler(std::string(con::esc_blfg) + text + std::string(con::esc_norm));
        return;
    }
    EXIT_CODE = code;
    const std::string text =
        fill("Caught '%s' -- App. will exit with code %d", {std::string(name), static_cast<long long>(code)});
    evt_logger(text);
    std::fputs(("\n" + text + "\n").c_str(), stdout);
    std::fflush(stdout);
    stop_station();
    sleep_s(exit_wait);
}

#ifdef _WIN32

int ctrl_brk_handler(unsigned long event) {
    struct entry {
        unsigned long event;
        const char* name;
        int code;
    };
    static const entry table[] = {
        {CTRL_C_EVENT, "Ctrl+C", -1},           {CTRL_BREAK_EVENT, "Ctrl+Break", 99},
        {CTRL_CLOSE_EVENT, "Close Console", 96}, {CTRL_LOGOFF_EVENT, "User Logoff", 97},
        {CTRL_SHUTDOWN_EVENT, "System Shutdown", 98},
    };
    for (const auto& e : table) {
        if (e.event == event) {
            // Windows ends the process once the handler returns from a close, logoff or shutdown
            // event, so the one-second wait gives the stop time to proceed.
            handle_ctrl_event(e.name, e.code, 1.0);
            return 1;
        }
    }
    // Zero becomes FALSE in console_handler, which passes the event on to the next handler.
    return 0;
}

namespace {
BOOL WINAPI console_handler(DWORD event) { return ctrl_brk_handler(event) ? TRUE : FALSE; }
}  // namespace

void install_request_handlers(bool) { SetConsoleCtrlHandler(console_handler, TRUE); }

bool act_on_requests() { return false; }

#else

namespace {

bool HANGUP_STOPS = false;  // set before the handlers are installed; read by the listener only

extern "C" void on_signal(int sig) {
    switch (sig) {
    case SIGINT: SIG_INTERRUPT = true; break;
    case SIGTERM: SIG_TERMINATE = true; break;
    case SIGHUP: SIG_RELOAD = true; break;
    default: break;
    }
}

}  // namespace

void install_request_handlers(bool on_terminal) {
    HANGUP_STOPS = on_terminal;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restartable system calls interrupted by a signal resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // With SIGPIPE ignored, a write to a closed connection fails with EPIPE.
    sigaction(SIGPIPE, &ign, nullptr);
}

bool act_on_requests() {
    // Installed with on_terminal true, a SIGHUP gives 96 and stops; with false it gives -1 and
    // reloads.
    if (SIG_RELOAD.exchange(false)) handle_ctrl_event("SIGHUP", HANGUP_STOPS ? 96 : -1);
    if (SIG_TERMINATE.exchange(false)) handle_ctrl_event("SIGTERM", 98);
    return SIG_INTERRUPT.load();
}

#endif

}  // namespace tsn
