// The console control handler: it runs in a thread of its own that the
// system starts for each event. Ctrl+C and Ctrl+Break are requests the
// station acts on and lives through. After a closed console, a logoff or a
// shutdown the system ends the process as soon as the handler returns (and
// after a limit of its own, some seconds, in any case): the handler sets
// its flag and then holds on, so that the main thread can stop the station
// in order and end the process with the station's exit code first.
#include "platform/signals.h"

#include "platform/win32_headers.h"

namespace tsn::platform {

namespace {

std::atomic<std::atomic<bool>*> INTERRUPT_FLAG{nullptr};
std::atomic<std::atomic<bool>*> TERMINATE_FLAG{nullptr};
std::atomic<std::atomic<bool>*> HANG_UP_FLAG{nullptr};
std::atomic<std::atomic<bool>*> RELOAD_FLAG{nullptr};
std::atomic<std::atomic<bool>*> LOGOFF_FLAG{nullptr};

// How long the handler of an ending event holds on at most: longer than the
// system's own limit, so that the process ends by the main thread's exit or
// by that limit, never early by the handler's return.
constexpr DWORD ENDING_WAIT_MS = 30000;

BOOL WINAPI on_console_event(DWORD event) {
    const std::atomic<std::atomic<bool>*>* slot = nullptr;
    bool ending = false;
    switch (event) {
    case CTRL_C_EVENT: slot = &RELOAD_FLAG; break;
    case CTRL_BREAK_EVENT: slot = &INTERRUPT_FLAG; break;
    case CTRL_CLOSE_EVENT: slot = &HANG_UP_FLAG; ending = true; break;
    case CTRL_LOGOFF_EVENT: slot = &LOGOFF_FLAG; ending = true; break;
    case CTRL_SHUTDOWN_EVENT: slot = &TERMINATE_FLAG; ending = true; break;
    default: return FALSE;
    }
    std::atomic<bool>* flag = slot->load();
    if (flag == nullptr) return FALSE;  // the next handler, or the default action
    *flag = true;
    if (ending) Sleep(ENDING_WAIT_MS);
    return TRUE;
}

}  // namespace

void install_request_handlers(const request_flags& flags) noexcept {
    INTERRUPT_FLAG = flags.interrupt;
    TERMINATE_FLAG = flags.terminate;
    HANG_UP_FLAG = flags.hang_up;
    RELOAD_FLAG = flags.reload;
    LOGOFF_FLAG = flags.logoff;
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    // A process started in a new process group has Ctrl+C switched off;
    // here it is a request of its own (reload), so it is switched on.
    if (flags.reload != nullptr) SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool interrupt_is_announced() noexcept { return true; }

bool hang_up_always_ends() noexcept { return true; }

const char* request_event_name(request r) noexcept {
    switch (r) {
    case request::interrupt: return "Ctrl+Break";
    case request::terminate: return "System Shutdown";
    case request::hang_up: return "Close Console";
    case request::reload: return "Ctrl+C";
    case request::logoff: return "User Logoff";
    }
    return "";
}

}  // namespace tsn::platform
