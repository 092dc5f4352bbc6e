#include "runtime/listener.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/num_format.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/spooler.h"
#include "core/state.h"
#include "device/read_socket.h"
#include "platform/sockets.h"
#include "runtime/descriptors.h"
#include "runtime/idle_jobs.h"
#include "runtime/key_menu.h"
#include "runtime/outside_requests.h"
#include "runtime/worker_pool.h"
#include "web/http_service.h"

namespace tsn {

namespace {

// Connections accepted in one pass at most; the rest wait for the next pass.
constexpr int ACCEPT_PER_PASS = 256;

// How long a stop lets the workers store the uploads whose blocks arrived
// (converting one takes about 15 ms, four at a time): a service manager
// expects a prompt stop, and what is not stored by then is kept whole.
constexpr std::chrono::milliseconds STOP_BUDGET{2000};

// While an upload runs, the end of the last upload is put this far ahead (ten
// minutes, beyond the longest session the configuration allows), so the idle
// jobs stay off until the worker sets the real end as it finishes.
constexpr double UPLOAD_END_AHEAD_S = 600.0;

// A failure that the station survives (an accept or a worker start refused
// for want of descriptors, memory or threads) is reported at most this often,
// so a fleet waking into such a shortage does not flood the console and the
// event log with one line per node.
constexpr double SHORTAGE_REPORT_S = 60.0;

// The status line is drawn again in slots of this length since the start, so
// its uptime stays current while nothing else is shown.
constexpr double STATUS_REFRESH_S = 5.0;

// After a failure of the loop, the station goes on this long before the
// shutdown order: the uploads in progress finish and the event-log thread
// writes the failure while every service still runs.
constexpr double FAILURE_PAUSE_S = 5.0;

[[noreturn]] void throw_socket_error(const std::string& what) {
    throw std::system_error(platform::last_socket_error().code, what);
}

// The listening socket: non-blocking, bound to every local address on port,
// with the longest queue of unaccepted connections the system grants (a
// whole fleet of nodes wakes at the same slot; a short queue would drop
// their connection attempts and make them retry seconds later).
platform::unique_socket open_listening_socket(int port) {
    platform::unique_socket s(platform::open_socket(platform::socket_kind::stream));
    if (!s) throw_socket_error("socket");
    if (!platform::set_non_blocking(s.get(), true)) throw_socket_error("non-blocking");
    if (!platform::set_reuse_address(s.get())) throw_socket_error("setsockopt");
    if (!platform::bind_socket(s.get(), {platform::IPV4_ANY, static_cast<std::uint16_t>(port)})) {
        throw_socket_error("bind to TCP port " + std::to_string(port));
    }
    if (!platform::listen_on(s.get(), platform::largest_backlog())) throw_socket_error("listen");
    return s;
}

int bound_port(platform::socket_handle s) {
    const auto local = platform::local_endpoint(s);
    if (!local) throw_socket_error("getsockname");
    return local->port;
}

// Pool threads kept ready at most, however many nodes are registered: the
// unit's task limit (4096) leaves room for the bursts beyond them.
constexpr std::size_t POOL_READY_MAX = 2048;
// Pool threads kept ready at least, so that a small site's nodes never wait
// for a thread start either.
constexpr std::size_t POOL_READY_MIN = 16;
// A pool thread idle this long beyond the number kept ready is ended.
constexpr std::chrono::minutes POOL_IDLE_END{10};

// An upload worker: the job of one accepted connection on a pool thread.
struct worker {
    std::string name;
    std::shared_future<void> ended;

    bool done() const { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

// An accepted connection that has not sent anything yet: its node and when
// it was accepted.
struct pending_conn {
    platform::socket_handle fd;
    peer_address peer;
    double accepted_at;
};

// What the loop keeps between passes.
struct loop_state {
    loop_state(station& s, const listener_config& c, double t)
        : stn(s), cfg(c), menu(s, c.keys), idle(s, c.root, t, c.dm) {}

    station& stn;
    const listener_config& cfg;
    key_menu menu;
    idle_jobs idle;
    std::vector<worker> workers;
    std::vector<double> intervals;  // seconds between launches since the last idle pass
    std::optional<double> prev_launch;
    bool burst = false;
    std::uint16_t counter = 0;
    // Accepted connections that have not sent anything yet, in the order
    // they were accepted: the order in which they are polled, and so in
    // which the ready ones get their workers (and their names).
    std::vector<pending_conn> pending;
    double accept_fail_shown = 0;  // when a failed accept was last reported
    double worker_fail_shown = 0;  // when a worker that could not start was last reported
    spare_descriptor spare;        // given back for the report when accept runs out of descriptors
    long long refresh_slot = 0;
    unsigned processors = 1;
    worker_pool pool{"TCP-idle"};

    std::thread prt_thread, log_thread, udp_thread;
    std::unique_ptr<web::http_service> http;  // the web service, while it runs
};

// A service thread named name that runs body. The services survive the
// faults of their files and sockets; what still leaves body (a programming
// error) goes to the fatal-error routine, as raised in where, which stops
// the station; the thread then ends.
template <class F>
std::thread service_thread(station& stn, const char* name, const char* where, F body) {
    return std::thread([&stn, name, where, body] {
        set_this_thread_name(name);
        try {
            body();
        } catch (...) {
            my_raise(stn, std::current_exception(), where);
        }
    });
}

// Takes the pending connection on fd out of the table; its node.
peer_address take_pending(loop_state& ls, platform::socket_handle fd) {
    const auto it = std::find_if(ls.pending.begin(), ls.pending.end(),
                                 [fd](const pending_conn& p) { return p.fd == fd; });
    const peer_address peer = it->peer;
    ls.pending.erase(it);
    return peer;
}

void launch_worker(loop_state& ls, platform::socket_handle fd) {
    station& stn = ls.stn;
    const peer_address peer = take_pending(ls, fd);
    const std::string name = worker_name(ls.counter);
    const std::string pred = predecessor_name(ls.counter, ls.processors);
    ls.counter = static_cast<std::uint16_t>(ls.counter + 1);
    if (stn.VERBOSE) {
        prt_spooler(stn, fill("#$ Launch TCP thread %s which will wait for completion of %s to start data parsing.",
                         {name, pred}));
    }
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended_f = ended->get_future().share();
    // The node's first byte is here: its whole upload has session_max seconds from now.
    const auto deadline = session_clock::now() + std::chrono::seconds(stn.cnf()->aprt().get_session_max());
    stn.LIVE_WORKERS.add(name, deadline);
    stn.WORKER_SOCKETS.add(fd);
    try {
        ls.pool.run([&stn, fd, peer, name, pred, ended, deadline] {
            set_this_thread_name(name);
            // read_socket hands its own failures to the fatal-error routine.
            read_socket(stn, fd, peer, pred, deadline);
            stn.LIVE_WORKERS.remove(name);
            ended->set_value();
        });
    } catch (const std::system_error& e) {
        // No thread could be had (a thread or memory limit of the system):
        // the node's connection is closed and it tries again at its next
        // wake; the station goes on. Reported at most once a minute.
        stn.LIVE_WORKERS.remove(name);
        stn.WORKER_SOCKETS.remove(fd);
        platform::close_socket(fd);
        const double t = stn.now();
        if (t - ls.worker_fail_shown > SHORTAGE_REPORT_S) {
            ls.worker_fail_shown = t;
            const std::string text = "TCP: cannot start a worker for " + address_text(peer) + " now (" + e.what() +
                                     "); connection closed";
            put_log(stn, text);
            prt_spooler(stn, stn.style.paint(tone::strng, "!! " + now_text(stn) + " " + text));
        }
        return;
    } catch (...) {
        stn.LIVE_WORKERS.remove(name);
        stn.WORKER_SOCKETS.remove(fd);
        platform::close_socket(fd);
        throw;
    }
    const double t = stn.now();
    if (ls.prev_launch) ls.intervals.push_back(t - *ls.prev_launch);
    ls.prev_launch = t;
    ls.workers.push_back(worker{name, std::move(ended_f)});
    stn.LAST_TCP_END = t + UPLOAD_END_AHEAD_S;
    ls.burst = true;
}

// Out of descriptors or memory: the connection stays queued and is accepted
// in a later pass, once workers have ended or silent connections were
// closed. Reported at most once a minute; the short pause keeps the loop
// from spinning on the ready socket. Out of descriptors, the report could
// not even open the event log: the spare descriptor is given back while the
// entry is written here and now (not queued for the event-log thread, which
// would find none), and the console line is written directly (the console
// log, when kept, would need a descriptor too); the spare is taken again
// afterwards, or in a later pass.
void accept_failed(loop_state& ls, const std::error_code& err) {
    station& stn = ls.stn;
    const double t = stn.now();
    if (t - ls.accept_fail_shown > SHORTAGE_REPORT_S) {
        ls.accept_fail_shown = t;
        const std::string text = "TCP: cannot accept a connection now (" + err.message() +
                                 "); retrying";
        ls.spare.release();
        evt_logger(stn, text);
        btm_line(stn, stn.style.paint(tone::strng, "!! " + now_text(stn) + " " + text));
        ls.spare.take();
    }
    sleep_s(0.1);
}

// A connection that sends nothing within the read time-out is closed, so a
// silent peer cannot hold a descriptor for ever.
void close_silent(loop_state& ls) {
    station& stn = ls.stn;
    const double t = stn.now();
    for (auto it = ls.pending.begin(); it != ls.pending.end();) {
        if (t - it->accepted_at <= NODE_TIME_OUT) {
            ++it;
            continue;
        }
        if (stn.VERBOSE) prt_spooler(stn, "# Silent connection from " + address_text(it->peer) + " closed");
        platform::close_socket(it->fd);
        it = ls.pending.erase(it);
    }
}

// Accepts every connection that is waiting (the listening socket does not
// block), up to ACCEPT_PER_PASS.
void accept_waiting(loop_state& ls, platform::socket_handle listen_fd) {
    for (int i = 0; i < ACCEPT_PER_PASS; ++i) {
        platform::ipv4_endpoint peer;
        const platform::socket_handle conn = platform::accept_connection(listen_fd, peer);
        if (conn == platform::NO_SOCKET) {
            const platform::socket_error e = platform::last_socket_error();
            switch (e.outcome) {
                case platform::socket_outcome::would_block:
                    return;
                // The peer may already have given up: that is no failure of the station.
                case platform::socket_outcome::interrupted:
                case platform::socket_outcome::connection_lost:
                    continue;
                case platform::socket_outcome::out_of_resources:
                    accept_failed(ls, e.code);
                    return;
                default:
                    throw std::system_error(e.code, "accept");
            }
        }
        ls.pending.push_back({conn, peer_of(peer), ls.stn.now()});
    }
}

void wait_and_accept(loop_state& ls, platform::socket_handle listen_fd) {
    std::vector<platform::poll_entry> entries;
    entries.push_back({listen_fd});
    for (const pending_conn& p : ls.pending) entries.push_back({p.fd});
    const int n = platform::wait_any_readable(entries, 100);
    if (n < 0) throw_socket_error("poll");
    if (n == 0) return;
    for (const platform::poll_entry& e : entries) {
        if (!e.ready) continue;
        if (e.socket == listen_fd) {
            accept_waiting(ls, listen_fd);
        } else {
            launch_worker(ls, e.socket);
        }
    }
}

void reap_workers(loop_state& ls) {
    station& stn = ls.stn;
    const std::size_t alive = stn.LIVE_WORKERS.count();
    if (ls.workers.empty()) return;
    for (auto it = ls.workers.begin(); it != ls.workers.end();) {
        if (!it->done()) {
            ++it;
            continue;
        }
        if (stn.VERBOSE) {
            prt_spooler(stn, fill("# TCP thread %s removed from list (active thread%s: %d)",
                             {it->name, std::string(alive == 1 ? "" : "s"), static_cast<long long>(alive)}));
        }
        it = ls.workers.erase(it);
    }
}

// Joins every listed worker; the number joined.
std::size_t join_workers(loop_state& ls) {
    const std::size_t n = ls.workers.size();
    for (const worker& w : ls.workers) w.ended.wait();
    ls.workers.clear();
    return n;
}

void idle_end_of_burst(loop_state& ls) {
    station& stn = ls.stn;
    if (!ls.burst) return;
    ls.burst = false;
    const double t0 = stn.now();
    const std::size_t n = join_workers(ls);
    if (n > 0) {
        prt_spooler(stn, fill("# %d TCP thread", {static_cast<long long>(n)}) + (n > 1 ? "s" : "") +
                    fill(" joined (halted %.3f s)", {stn.now() - t0}));
    }
    if (stn.VERBOSE) {
        prt_spooler(stn, ls.intervals.empty()
                        ? std::string("# Congested Packets Interval: None")
                        : fill("# Congested Packets Interval: %s [s]", {interval_list_text(ls.intervals)}));
    }
    prt_spooler(stn, std::string());
    ls.intervals.clear();
    ls.prev_launch.reset();
}

// As many pool threads ready as the configuration in force registers nodes
// (a site's nodes may all wake in one slot), within the pool's bounds.
std::size_t pool_target(const station& stn) {
    const auto c = stn.cnf();
    const std::size_t nodes = c ? c->ids().size() : 0;
    return std::clamp(nodes, POOL_READY_MIN, POOL_READY_MAX);
}

// Between bursts: threads started for a burst beyond the number kept ready
// end once idle for POOL_IDLE_END, and that number is ready again (it grows
// with a reload that registers more nodes).
void pool_upkeep(loop_state& ls) {
    const std::size_t target = pool_target(ls.stn);
    ls.pool.retire_idle(target, worker_pool::clock::now() - POOL_IDLE_END);
    ls.pool.keep_ready(target);
}

void idle_pass(loop_state& ls, double t) {
    idle_end_of_burst(ls);
    ls.idle.run(t);
    pool_upkeep(ls);
}

// One pass of the loop; true when a terminal interrupt ends the loop.
bool pass(loop_state& ls, platform::socket_handle listen_fd) {
    station& stn = ls.stn;
    if (act_on_requests(stn, ls.cfg.key_input)) return true;
    bool suppress = false;
    bool menu_busy = false;
    if (ls.cfg.key_input) {
        ls.menu.step();
        suppress = ls.menu.refresh_suppressed();
        menu_busy = ls.menu.active();
    }
    if (chk_ctrlfile(stn.fs, ls.cfg.root / "reboot")) {
        stn.EXIT_CODE = EXIT_RESTART;
        stn.stop_station();
    }
    const auto slot = static_cast<long long>(std::floor((stn.now() - stn.BTS_START_TT) / STATUS_REFRESH_S));
    if (stn.STATUS_LINE && !suppress && slot != ls.refresh_slot) {
        ls.refresh_slot = slot;
        if (!menu_busy) prt_spooler(stn, std::string());
    }
    wait_and_accept(ls, listen_fd);
    close_silent(ls);
    reap_workers(ls);
    if (const double t = stn.now(); idle_due(stn, t)) idle_pass(ls, t);
    if (!ls.spare.held()) ls.spare.take();
    return false;
}

// Waits until every listed worker has ended, or until the time `until`.
void wait_workers(const loop_state& ls, std::chrono::steady_clock::time_point until) {
    for (const worker& w : ls.workers) {
        if (w.ended.wait_until(until) != std::future_status::ready) return;
    }
}

void shutdown(loop_state& ls) {
    station& stn = ls.stn;
    const auto budget_end = std::chrono::steady_clock::now() + STOP_BUDGET;
    ls.http.reset();  // returns at once: open web connections are dropped
    for (const pending_conn& p : ls.pending) platform::close_socket(p.fd);
    ls.pending.clear();
    stn.STOP_DATA_MAN = true;
    // Workers still reading from a node end now instead of at their read
    // time-out; what they received is evaluated as an upload that ended there.
    stn.WORKER_SOCKETS.shutdown_all();
    stn.RUN_UDP = false;
    if (ls.udp_thread.joinable()) ls.udp_thread.join();
    // What the spooler still holds goes out before the stop's own lines.
    for (int i = 0; i < 40 && !stn.PRT_Q.empty() && !stn.DEQ_PAUSE; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    con::print_direct(ls.udp_thread.get_id() == std::thread::id() && !ls.cfg.udp_service ? "\n\n" : "\n\n# UDP thread joined\n");
    // Uploads whose block arrived are stored within the stop's budget, while
    // the console and the event log still take their reports; then the
    // workers still converting or waiting for their turn keep their blocks
    // for the next start instead (device/kept_uploads.h), and nothing is
    // stored cut short.
    wait_workers(ls, budget_end);
    stn.STOP_DECODE = true;
    stn.LIVE_WORKERS.release_waits();
    const std::size_t n = join_workers(ls);
    // What the last uploads changed in the node status survives the stop.
    if (const auto c = stn.cnf()) save_status(stn, *c);
    stn.RUN_DEQ = false;
    if (ls.prt_thread.joinable()) ls.prt_thread.join();
    stn.SPOOLER_RUNNING = false;
    con::print_direct("# PRT_Q thread joined\n");
    stn.RUN_LOGQ = false;
    if (ls.log_thread.joinable()) ls.log_thread.join();
    con::print_direct("# LOG_Q thread joined\n");
    if (n > 0) con::print_direct(fill("# %d TCP thread", {static_cast<long long>(n)}) + (n > 1 ? "s" : "") + " joined\n");
    if (!ls.intervals.empty()) {
        con::print_direct(fill("# Packet Interval: %s [s]\n", {interval_list_text(ls.intervals)}));
    } else if (stn.VERBOSE) {
        con::print_direct("# Packet Interval: None\n");
    }
    con::print_direct("\n");
}

std::string trace_text(std::string_view where) {
    return "Traceback: raised in " + std::string(where) + " of thread " + this_thread_name();
}

// Starts the console spooler, the event-log thread, (when the caller gives
// one) the UDP service and (when the caller asks for it) the web service,
// in this order.
void start_services(loop_state& ls) {
    station& stn = ls.stn;
    const listener_config& cfg = ls.cfg;
    stn.spool.last_banner_tt = stn.now();
    stn.SPOOLER_RUNNING = true;
    ls.prt_thread = service_thread(stn, "PRT_Q", "de_q", [&stn] { de_q(stn); });
    ls.log_thread = service_thread(stn, "LOG_Q", "log_deq", [&stn] { log_deq(stn); });
    if (cfg.udp_service) {
        ls.udp_thread = service_thread(stn, "UDP", "udp_service", [&stn, &cfg] { cfg.udp_service(stn); });
    }
    if (cfg.http_service) ls.http = web::start_http_service(stn);
}

// The accept loop on the nodes' TCP port, until RUN_TCP is cleared or a
// terminal interrupt ends it. A failure is logged and returned (after
// FAILURE_PAUSE_S), for the caller to pass on after the shutdown order.
std::exception_ptr run_loop(loop_state& ls) {
    station& stn = ls.stn;
    try {
        const platform::unique_socket listening = open_listening_socket(ls.cfg.tcp_port);
        if (ls.cfg.on_bound) ls.cfg.on_bound(bound_port(listening.get()));
        while (stn.RUN_TCP) {
            if (pass(ls, listening.get())) {
                stn.EXIT_CODE = EXIT_RESTART;
                break;
            }
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        put_log(stn, "Uncaught exception " + error_repr(failure));
        put_log(stn, trace_text("listener"));
        sleep_s(FAILURE_PAUSE_S);
        return failure;
    }
    return nullptr;
}

}  // namespace

std::string worker_name(std::uint16_t counter) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "TCP-%06u", static_cast<unsigned>(counter));
    return buf;
}

std::string predecessor_name(std::uint16_t counter, unsigned processors) {
    const unsigned back = std::min(4U, std::max(1U, processors));
    return worker_name(static_cast<std::uint16_t>((counter + 65536U - back) % 65536U));
}

std::string interval_list_text(const std::vector<double>& intervals) {
    std::string s = "(";
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (i > 0) s += ", ";
        append_fixed(s, intervals[i], 3);
    }
    return s + ")";
}

void listener(station& stn, const listener_config& cfg) {
    write_status_report(stn, *stn.cnf());
    loop_state ls(stn, cfg, stn.now());
    ls.processors = std::max(1U, std::thread::hardware_concurrency());
    ls.pool.keep_ready(pool_target(stn));
    start_services(ls);
    stn.FILE_SAVED = false;
    const std::exception_ptr failure = run_loop(ls);
    shutdown(ls);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tsn
