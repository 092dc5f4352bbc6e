// The console control handler: it runs in a thread of its own that the
// system starts for each event.
#include "platform/signals.h"

#include "platform/win32_headers.h"

namespace tsn::platform {

namespace {

std::atomic<std::atomic<bool>*> INTERRUPT_FLAG{nullptr};
std::atomic<std::atomic<bool>*> TERMINATE_FLAG{nullptr};
std::atomic<std::atomic<bool>*> HANG_UP_FLAG{nullptr};
std::atomic<std::atomic<bool>*> RELOAD_FLAG{nullptr};
std::atomic<std::atomic<bool>*> LOGOFF_FLAG{nullptr};

// How long the handler of an ending event holds the process: the system
// ends it when the handler returns, and after its own limit (about 5 s for
// a closed console) in any case.
constexpr DWORD ENDING_WAIT_MS = 10000;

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
    if (ending) Sleep(ENDING_WAIT_MS);  // the main thread ends the process first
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
    if (!installed.exchange(true)) SetConsoleCtrlHandler(on_console_event, TRUE);
}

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
