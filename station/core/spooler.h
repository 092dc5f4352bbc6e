// The console spooler: all ordinary console output passes through PRT_Q and
// is written by one thread, which keeps the status line at the bottom of the
// console, repeats the up-and-running banner, and copies every shown message
// into the console log (TSRN_ROOT/private/console.log) when conlog is on.
//
// Marker characters at the end of a queued text: NUL shows it without the
// status line and then holds all output (DEQ_PAUSE) until the key menu lets
// go; ETX shows it without the status line. An empty text redraws the status
// line only. Lines that found PRT_Q full are shown as their count, where
// they were dropped ("!! <time> N console lines were dropped").
//
// Threads: any thread may call prt_spooler (core/outbox.h, included here for
// the modules that show console lines); only the spooler thread (de_q) takes
// texts. btm_clear/btm_line write directly and are used by the key menu.
#pragma once

#include <string>
#include <string_view>

#include "core/outbox.h"
#include "core/station.h"

namespace tsn {

inline constexpr char MARK_HOLD = '\0';  // show without status line, then hold the console
inline constexpr char MARK_NOLINE = '\x03';  // show without status line

// Body of the spooler thread; runs while RUN_DEQ is set, then shows what is
// still queued and ends. Faults of the console log are survived; anything
// else (a programming error) is thrown to the thread's owner, whose catch
// at the top of the thread hands it to the fatal-error routine.
void de_q(station& stn);
// One pass of the spooler loop: deq_sub, then the up-and-running banner once
// more than 30 lines were counted (lines, reset then) or an hour has passed
// since the last banner.
void de_q_step(station& stn, int& lines);
// One step; the number of console lines written for an ordinary text.
int deq_sub(station& stn);
// Shows one item taken from PRT_Q (a step's work): a text, or the count of
// texts that found the queue full; its console lines.
int show_taken(station& stn, queued_text taken);

// Sends console output to w (see console_writer); empty restores standard
// output. Calls are serialised with the output.
void set_console_writer(station& stn, console_writer w);

// "%dd %dh %dm %ds" of the time since BTS_START_TT.
std::string str_uptime(const station& stn);
// Erases the status line (empty when there is none).
std::string str_btm_clear(const station& stn);
// Erases the status line, writes msg (when not empty) with a line break and
// draws the status line again.
std::string str_btm_line(const station& stn, std::string_view msg = {});
// The status line itself.
std::string str_status_line(const station& stn);
void btm_clear(station& stn);
void btm_line(station& stn, std::string_view msg = {});

// Appends one shown message to the console log (rotating it at 5120 kB).
void con_log_wrt(station& stn, std::string_view text);

}  // namespace tsn
