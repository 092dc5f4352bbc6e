// The station's main loop. It runs on the main thread from start-up to
// shutdown: starts the console spooler, the event-log thread and the UDP
// service, accepts node connections on TCP port 14665 and hands each to an
// upload worker thread of its own ("TCP-%06d"), reaps finished workers,
// drives the key menu and the 5-second status-line refresh, watches the
// reboot control file and, whenever no upload has been alive for 15 s, runs
// the idle jobs: data management, the status report, a configuration reload
// when one is due, and overdue announcements. At the end it stops and joins
// the service threads in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsn {

// Runs the loop until RUN_TCP is cleared or a terminal interrupt arrives,
// then the shutdown order. A failure inside the loop is logged and, after the
// shutdown order, passed on.
void listener();

// Whether the listener reads keys (standard input is a terminal).
inline bool KEY_INPUT = true;

// The body of the UDP time service, when this build has one.
using service_body = void (*)();
inline service_body UDP_SERVICE = nullptr;

// Waits for a data management run that is still in progress (process exit).
void join_data_management();

// Worker names: "TCP-%06d" of the counter, and of the worker launched
// min(4, processors) launches earlier (its predecessor).
std::string worker_name(std::uint16_t counter);
std::string predecessor_name(std::uint16_t counter, unsigned processors);

// "(" + each interval as "%.3f", separated by ", " + ")".
std::string interval_list_text(const std::vector<double>& intervals);

}  // namespace tsn
