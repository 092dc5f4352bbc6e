// The station's main loop. It runs on the main thread from start-up to
// shutdown: starts the console spooler, the event-log thread and the UDP
// service, accepts node connections on TCP port 14665 and hands each, at its
// first byte, to an upload worker ("TCP-%06d") on a pool thread kept ready
// (worker_pool.h), reaps finished workers,
// drives the key menu and the 5-second status-line refresh, watches the
// reboot control file and, whenever no upload has been alive for 15 s, runs
// the idle jobs: data management, the status report, a configuration reload
// when one is due, and overdue announcements. At the end it stops and joins
// the service threads in a fixed order. A failure that leaves a service
// thread goes to the fatal-error routine (core/fatal.h) from the top of that
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/station.h"
#include "runtime/idle_jobs.h"
#include "runtime/key_menu.h"

namespace tsn {

// What the caller gives the listener.
struct listener_config {
    std::filesystem::path root = tsrn_root_path();  // the station root (TSRN_ROOT): control files, reloads
    int tcp_port = LISTEN_PORT;  // the nodes' TCP port; 0: one the system chooses (tests)
    // Told the TCP port once it is bound (for callers that bind port 0).
    std::function<void(int port)> on_bound;
    // Keys are read (standard input is a terminal): the key menu runs, and a
    // hang-up means the terminal went away.
    bool key_input = true;
    key_source keys;  // where the key menu reads its keys; empty: the terminal
    // The body of the UDP time service's thread; empty: no UDP service.
    std::function<void(station&)> udp_service;
    // Start the web service as HTTP_LISTEN says (web/http_service.h); off
    // for tests that run a listener of their own.
    bool http_service = false;
    dm_body dm;  // the body of a data management run; empty: data_manage
};

// Runs the loop of stn until RUN_TCP is cleared or a terminal interrupt
// arrives, then the shutdown order; returns once a data management run still
// going has ended. A failure inside the loop is logged and, after the
// shutdown order, passed on.
void listener(station& stn, const listener_config& cfg);

// Worker names: "TCP-%06d" of the counter, and of the worker launched
// min(4, processors) launches earlier (its predecessor).
std::string worker_name(std::uint16_t counter);
std::string predecessor_name(std::uint16_t counter, unsigned processors);

// "(" + each interval as "%.3f", separated by ", " + ")".
std::string interval_list_text(const std::vector<double>& intervals);

}  // namespace tsn
