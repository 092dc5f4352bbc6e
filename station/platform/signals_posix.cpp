/*
 * Turns SIGINT, SIGTERM and SIGHUP into flags that the caller polls. Installing stores the
 * caller's pointers in atomic slots; the handler picks the slot for its signal and sets the flag
 * behind it. The slots are filled before sigaction runs, so a signal arriving at once already
 * finds its flag.
 */
#include "platform/signals.h"

#include <csignal>

namespace tsn::platform {

namespace {

// Where the handler reports each signal; read in the handler, so lock-free.
std::atomic<std::atomic<bool>*> INTERRUPT_FLAG{nullptr};
std::atomic<std::atomic<bool>*> TERMINATE_FLAG{nullptr};
std::atomic<std::atomic<bool>*> HANG_UP_FLAG{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void raise_flag(const std::atomic<std::atomic<bool>*>& slot) noexcept {
    if (std::atomic<bool>* flag = slot.load()) *flag = true;
}

extern "C" void on_signal(int sig) {
    switch (sig) {
    case SIGINT: raise_flag(INTERRUPT_FLAG); break;
    case SIGTERM: raise_flag(TERMINATE_FLAG); break;
    case SIGHUP: raise_flag(HANG_UP_FLAG); break;
    default: break;
    }
}

}  // namespace

void install_request_handlers(const request_flags& flags) noexcept {
    INTERRUPT_FLAG = flags.interrupt;
    TERMINATE_FLAG = flags.terminate;
    HANG_UP_FLAG = flags.hang_up;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restartable calls such as a blocking read resume after the handler instead of failing with
    // EINTR; poll still returns early.
    sa.sa_flags = SA_RESTART;
    if (flags.interrupt != nullptr) sigaction(SIGINT, &sa, nullptr);
    if (flags.terminate != nullptr) sigaction(SIGTERM, &sa, nullptr);
    if (flags.hang_up != nullptr) sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // Unlike a handler, an ignored signal stays ignored across exec, so programs started from this
    // process inherit it.
    sigaction(SIGPIPE, &ign, nullptr);
}

bool interrupt_is_announced() noexcept { return false; }

bool hang_up_always_ends() noexcept { return false; }

const char* request_event_name(request r) noexcept {
    switch (r) {
    case request::interrupt: return "SIGINT";
    case request::terminate: return "SIGTERM";
    case request::hang_up: return "SIGHUP";
    // No signal is mapped to these two, so they leave the switch for the empty name.
    case request::reload:
    case request::logoff: break;
    }
    return "";
}

}  // namespace tsn::platform
