// The two ways into the station's output: prt_spooler queues a text for the
// console (PRT_Q, shown by the spooler thread, core/spooler.h) and put_log
// one for the event log (LOG_Q, written by the event-log thread,
// core/evt_log.h). Both only put the text in its queue, so every module of
// core/ and above can report without calling back into the threads that
// write; beyond a queue's limit the text is counted as dropped instead.
//
// Threads: any thread, at any time; the queues guard themselves.
#pragma once

#include <string>
#include <vector>

#include "core/station.h"

namespace tsn {

// Queues one text, or a sequence of texts that no other producer interleaves
// (kept or counted as dropped whole, beyond PRT_Q_MAX queued texts).
void prt_spooler(station& stn, std::string msg);
void prt_spooler(station& stn, std::vector<std::string> msgs);

// Queues one text for the event log, stamped with the time now. Beyond
// LOG_Q_MAX queued entries it is counted instead.
void put_log(station& stn, std::string msg);

// The local time of now as "%Y-%m-%d %H:%M:%S".
std::string now_text(const station& stn);

}  // namespace tsn
