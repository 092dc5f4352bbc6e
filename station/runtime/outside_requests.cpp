/*
 * Turns process-wide request flags into a reload or a stop of one station.
 * install_request_handlers gives the platform layer the addresses of the flags; act_on_requests
 * later takes them one by one and passes an event name and a code to handle_ctrl_event. A negative
 * code marks the station for a reload; any other code is stored as the exit code and stops it.
 */
#include "runtime/outside_requests.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/clock.h"
#include "config/messages.h"
#include "core/evt_log.h"
#include "core/spooler.h"
#include "core/state.h"
#include "platform/signals.h"

namespace tsn {

namespace {

std::string_view event_name(platform::request r) { return platform::request_event_name(r); }

}  // namespace

void handle_ctrl_event(station& stn, std::string_view name, int code, double exit_wait) {
    if (code < 0) {
        stn.RELOAD_PARAM = true;
        const std::string text = fill("Caught '%s' -- App. will reload parameters.", {std::string(name)});
        evt_logger(stn, text);
        prt_spooler(stn, stn.style.paint(tone::blfg, text));
        return;
    }
    // Set before stop_station, so whatever reacts to the stop already finds the code.
    stn.EXIT_CODE = code;
    const std::string text =
        fill("Caught '%s' -- App. will exit with code %d", {std::string(name), static_cast<long long>(code)});
    evt_logger(stn, text);
    std::fputs(("\n" + text + "\n").c_str(), stdout);
    std::fflush(stdout);
    stn.stop_station();
    std::this_thread::sleep_for(std::chrono::duration<double>(exit_wait));
}

void install_request_handlers() {
    platform::request_flags flags;
    flags.interrupt = &SIG_INTERRUPT;
    flags.terminate = &SIG_TERMINATE;
    flags.hang_up = &SIG_RELOAD;
    flags.reload = &CONSOLE_RELOAD;
    flags.logoff = &USER_LOGOFF;
    platform::install_request_handlers(flags);
}

bool act_on_requests(station& stn, bool on_terminal) {
    using platform::request;
    const bool hang_up_ends = on_terminal || platform::hang_up_always_ends();
    // exchange reads and clears in one step, so a request that arrives later stays for the next
    // pass.
    if (SIG_RELOAD.exchange(false)) handle_ctrl_event(stn, event_name(request::hang_up), hang_up_ends ? 96 : -1);
    if (CONSOLE_RELOAD.exchange(false)) handle_ctrl_event(stn, event_name(request::reload), -1);
    if (SIG_TERMINATE.exchange(false)) handle_ctrl_event(stn, event_name(request::terminate), 98);
    // With both flags set both calls run, and 97 replaces the 98 assigned just before.
    if (USER_LOGOFF.exchange(false)) handle_ctrl_event(stn, event_name(request::logoff), 97);
    // Ctrl+Break on Windows is announced like the other console events; the
    // terminal's interrupt elsewhere ends the loop silently (code 99 too).
    if (platform::interrupt_is_announced() && SIG_INTERRUPT.exchange(false)) {
        handle_ctrl_event(stn, event_name(request::interrupt), EXIT_RESTART);
    }
    return SIG_INTERRUPT.load();
}

}  // namespace tsn
