#include "runtime/signals.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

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

void handle_ctrl_event(station& stn, std::string_view name, int code, double exit_wait) {
    if (code < 0) {
        stn.RELOAD_PARAM = true;
        const std::string text = fill("Caught '%s' -- App. will reload parameters.", {std::string(name)});
        evt_logger(stn, text);
        prt_spooler(stn, std::string(stn.style.blfg) + text + std::string(stn.style.norm));
        return;
    }
    stn.EXIT_CODE = code;
    const std::string text =
        fill("Caught '%s' -- App. will exit with code %d", {std::string(name), static_cast<long long>(code)});
    evt_logger(stn, text);
    std::fputs(("\n" + text + "\n").c_str(), stdout);
    std::fflush(stdout);
    stn.stop_station();
    std::this_thread::sleep_for(std::chrono::duration<double>(exit_wait));
}

#ifdef _WIN32

int ctrl_brk_handler(station& stn, unsigned long event) {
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
            handle_ctrl_event(stn, e.name, e.code, 1.0);
            return 1;
        }
    }
    return 0;
}

namespace {
// The console control handler runs on a thread of the system's and can reach
// the station only through this pointer, set once before it is installed.
std::atomic<station*> CTRL_STATION{nullptr};
BOOL WINAPI console_handler(DWORD event) { return ctrl_brk_handler(*CTRL_STATION, event) ? TRUE : FALSE; }
}  // namespace

void install_request_handlers(station& stn, bool) {
    CTRL_STATION = &stn;
    SetConsoleCtrlHandler(console_handler, TRUE);
}

bool act_on_requests(station&, bool) { return false; }

#else

namespace {

extern "C" void on_signal(int sig) {
    switch (sig) {
    case SIGINT: SIG_INTERRUPT = true; break;
    case SIGTERM: SIG_TERMINATE = true; break;
    case SIGHUP: SIG_RELOAD = true; break;
    default: break;
    }
}

}  // namespace

void install_request_handlers(station&, bool) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

bool act_on_requests(station& stn, bool on_terminal) {
    if (SIG_RELOAD.exchange(false)) handle_ctrl_event(stn, "SIGHUP", on_terminal ? 96 : -1);
    if (SIG_TERMINATE.exchange(false)) handle_ctrl_event(stn, "SIGTERM", 98);
    return SIG_INTERRUPT.load();
}

#endif

}  // namespace tsn
