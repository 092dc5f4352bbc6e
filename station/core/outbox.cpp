/*
 * Moves each text into its queue; an event-log entry takes the clock's time here, so a late write
 * still shows when it was queued.
 */
#include "core/outbox.h"

#include <utility>

#include "common/time_text.h"

namespace tsn {

void prt_spooler(station& stn, std::string msg) { stn.PRT_Q.put(std::move(msg)); }

void prt_spooler(station& stn, std::vector<std::string> msgs) { stn.PRT_Q.put(std::move(msgs)); }

void put_log(station& stn, std::string msg) { stn.LOG_Q.put(std::move(msg), stn.now()); }

std::string now_text(const station& stn) { return date_time_text(stn.now()); }

}  // namespace tsn
