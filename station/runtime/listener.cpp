#include "runtime/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/num_format.h"
#include "common/posix_file.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/reports.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/file_faults.h"
#include "core/spooler.h"
#include "core/state.h"
#include "device/read_socket.h"
#include "runtime/data_manage.h"
#include "runtime/descriptors.h"
#include "runtime/dm_thread.h"
#include "runtime/key_menu.h"
#include "runtime/signals.h"

namespace tsn {

namespace {

// Connections the system queues until the station accepts them. A whole
// fleet of nodes wakes at the same slot; a short queue would drop their
// connection attempts and make them retry seconds later.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// Connections accepted in one pass at most; the rest wait for the next pass.
constexpr int ACCEPT_PER_PASS = 256;

constexpr double CONNECTION_TIMEOUT = 8.0;  // read time-out of a node connection, seconds

void print_direct(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

int local_minute(double t) { return std::stoi(local_time_text(t, "%M")); }

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int open_listening_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno("socket");
    fd_guard holder(fd);
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw_errno("setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(LISTEN_PORT));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw_errno(("bind to TCP port " + std::to_string(LISTEN_PORT)).c_str());
    }
    if (::listen(fd, LISTEN_BACKLOG) != 0) throw_errno("listen");
    return holder.release();
}

std::string peer_text(const sockaddr_in& a) {
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return "('" + std::string(host) + "', " + std::to_string(ntohs(a.sin_port)) + ")";
}

void set_timeouts(int fd, double seconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Rewrites status.txt; an access denial skips it unless VERBOSE is set, and
// any other fault of the file is shown once and survived.
void write_status_report(const key_tag_sched& c) {
    survive_file_fault(STATUS_REPORT_FILE, [&c] { c.stat_report(c.rpt_measurements()); }, !VERBOSE);
}

// Saves the stored status; a fault of the file is shown once and survived.
void save_status(const key_tag_sched& c) {
    survive_file_fault(STORED_STATUS_FILE, [&c] { c.save_stat(); });
}

struct worker {
    std::string name;
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
};

decoder_list DECODERS;   // shared with every upload worker
dm_thread DM_RUN;        // the data management run (main thread only)
double approot_timer = 0.0;

// What the loop keeps between passes.
struct loop_state {
    std::vector<worker> workers;
    std::vector<double> intervals;  // seconds between launches since the last idle pass
    std::optional<double> prev_launch;
    bool burst = false;
    std::uint16_t counter = 0;
    std::vector<int> waiting;          // accepted connections that have not sent anything yet
    std::map<int, std::string> peers;  // accepted connection -> peer address
    std::map<int, double> accepted_at;  // accepted connection -> when it was accepted
    double accept_fail_shown = 0;       // when a failed accept was last reported
    double worker_fail_shown = 0;       // when a worker that could not start was last reported
    spare_descriptor spare;             // given back for the report when accept runs out of descriptors
    double cnf_load_tt = 0;
    int status_minute = 0;
    long long refresh_slot = 0;
    std::optional<int> overdue_minute;
    bool first_idle = true;
    unsigned processors = 1;

    std::thread prt_thread, log_thread, udp_thread;
};

template <class F>
std::thread service_thread(const char* name, F body) {
    return std::thread([name, body] {
        set_this_thread_name(name);
        body();
    });
}

void launch_worker(loop_state& st, int fd) {
    set_timeouts(fd, CONNECTION_TIMEOUT);
    const std::string address = st.peers[fd];
    std::erase(st.waiting, fd);
    st.peers.erase(fd);
    st.accepted_at.erase(fd);
    const std::string name = worker_name(st.counter);
    const std::string pred = predecessor_name(st.counter, st.processors);
    st.counter = static_cast<std::uint16_t>(st.counter + 1);
    if (VERBOSE) {
        prt_spooler(fill("#$ Launch TCP thread %s which will wait for completion of %s to start data parsing.",
                         {name, pred}));
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    LIVE_WORKERS.add(name);
    WORKER_SOCKETS.add(fd);
    std::thread th;
    try {
        th = std::thread([fd, address, name, pred, done] {
            set_this_thread_name(name);
            try {
                read_socket(fd, address, DECODERS, pred);
            } catch (...) {
                my_raise(std::current_exception(), "read_socket");
            }
            LIVE_WORKERS.remove(name);
            *done = true;
        });
    } catch (const std::system_error& e) {
        // No thread could be had (a thread or memory limit of the system):
        // the node's connection is closed and it tries again at its next
        // wake; the station goes on. Reported at most once a minute.
        LIVE_WORKERS.remove(name);
        WORKER_SOCKETS.remove(fd);
        ::close(fd);
        const double t = now();
        if (t - st.worker_fail_shown > 60.0) {
            st.worker_fail_shown = t;
            const std::string text = "TCP: cannot start a worker for " + address + " now (" + e.what() +
                                     "); connection closed";
            put_log(text);
            prt_spooler(std::string(con::esc_strng) + "!! " + now_text() + " " + text + std::string(con::esc_norm));
        }
        return;
    } catch (...) {
        LIVE_WORKERS.remove(name);
        WORKER_SOCKETS.remove(fd);
        ::close(fd);
        throw;
    }
    const double t = now();
    if (st.prev_launch) st.intervals.push_back(t - *st.prev_launch);
    st.prev_launch = t;
    st.workers.push_back(worker{name, std::move(th), done});
    _LAST_TCP_END = t + 600.0;
    st.burst = true;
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
void accept_failed(loop_state& st, int err) {
    const double t = now();
    if (t - st.accept_fail_shown > 60.0) {
        st.accept_fail_shown = t;
        const std::string text = "TCP: cannot accept a connection now (" + std::generic_category().message(err) +
                                 "); retrying";
        st.spare.release();
        evt_logger(text);
        btm_line(std::string(con::esc_strng) + "!! " + now_text() + " " + text + std::string(con::esc_norm));
        st.spare.take();
    }
    sleep_s(0.1);
}

// A connection that sends nothing within the read time-out is closed, so a
// silent peer cannot hold a descriptor for ever.
void close_silent(loop_state& st) {
    const double t = now();
    for (auto it = st.waiting.begin(); it != st.waiting.end();) {
        const int fd = *it;
        if (t - st.accepted_at[fd] <= CONNECTION_TIMEOUT) {
            ++it;
            continue;
        }
        if (VERBOSE) prt_spooler("# Silent connection from " + st.peers[fd] + " closed");
        ::close(fd);
        st.peers.erase(fd);
        st.accepted_at.erase(fd);
        it = st.waiting.erase(it);
    }
}

void wait_and_accept(loop_state& st, int listen_fd) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{listen_fd, POLLIN, 0});
    for (int fd : st.waiting) fds.push_back(pollfd{fd, POLLIN, 0});
    const int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0) {
        if (errno == EINTR) return;
        throw_errno("poll");
    }
    if (n == 0) return;
    for (const auto& p : fds) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (p.fd == listen_fd) {
            // Every connection that is waiting (the socket does not block).
            for (int i = 0; i < ACCEPT_PER_PASS; ++i) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                const int conn = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
                if (conn < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    // The peer may already have given up: that is no failure of the station.
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        accept_failed(st, errno);
                        break;
                    }
                    throw_errno("accept");
                }
                st.waiting.push_back(conn);
                st.peers[conn] = peer_text(peer);
                st.accepted_at[conn] = now();
            }
        } else {
            launch_worker(st, p.fd);
        }
    }
}

void reap_workers(loop_state& st) {
    const std::size_t alive = LIVE_WORKERS.count();
    if (st.workers.empty()) {
        DECODERS.clear();
        return;
    }
    for (auto it = st.workers.begin(); it != st.workers.end();) {
        if (!*it->done) {
            ++it;
            continue;
        }
        it->th.join();
        if (VERBOSE) {
            prt_spooler(fill("# TCP thread %s removed from list (active thread%s: %d)",
                             {it->name, std::string(alive == 1 ? "" : "s"), static_cast<long long>(alive)}));
        }
        it = st.workers.erase(it);
    }
}

// Joins every listed worker; the number joined.
std::size_t join_workers(loop_state& st) {
    const std::size_t n = st.workers.size();
    for (auto& w : st.workers) w.th.join();
    st.workers.clear();
    return n;
}

void idle_end_of_burst(loop_state& st) {
    if (!st.burst) return;
    st.burst = false;
    const double t0 = now();
    const std::size_t n = join_workers(st);
    if (n > 0) {
        prt_spooler(fill("# %d TCP thread", {static_cast<long long>(n)}) + (n > 1 ? "s" : "") +
                    fill(" joined (halted %.3f s)", {now() - t0}));
    }
    if (VERBOSE) {
        prt_spooler(st.intervals.empty()
                        ? std::string("# Congested Packets Interval: None")
                        : fill("# Congested Packets Interval: %s [s]", {interval_list_text(st.intervals)}));
    }
    prt_spooler(std::string());
    st.intervals.clear();
    st.prev_launch.reset();
    std::erase_if(st.peers, [&st](const auto& e) {
        return std::find(st.waiting.begin(), st.waiting.end(), e.first) == st.waiting.end();
    });
}

void idle_data_management(const key_tag_sched& c) {
    const auto& ap = c.aprt();
    const double t = now();
    const bool sched30 = ap.get_sched30();
    const int tenth = local_minute(t) / 10;
    const bool cond0 = t - approot_timer > 60.0 * MIN_SYNC_INTVL_MIN;
    const bool cond1 = ap.get_data_sync() == "on";
    const bool cond2 = ap.get_data_gen() > 0;
    const bool cond3 = !sched30 || tenth == 1 || tenth == 4;
    if (!(_FILE_SAVED && cond0 && (cond1 || cond2) && cond3 && !D_DIR_BUSY)) return;
    // The previous run still works or waits for uploads: the listener does
    // not wait for it; a later idle pass starts the next run.
    if (DM_RUN.running()) return;
    _FILE_SAVED = false;
    const std::filesystem::path app_root = ap.app_root_abs();
    const std::filesystem::path src = ap.get_data_sync() == "off_app_only" ? app_root : DATA_DIR();
    approot_timer = t;
    // When no thread can be had now, a later idle pass tries again.
    const bool started = survive_file_fault(DATA_MANAGEMENT, [&] {
        DM_RUN.try_start([src, app_root, gen = ap.get_data_gen(), type = ap.get_effective_file_type(), cond1] {
            set_this_thread_name("data_manage");
            data_manage(src, app_root, gen, type, cond1);
        });
    });
    if (!started) _FILE_SAVED = true;
    save_status(c);
}

// A configuration reload when one is due; false when it failed.
bool idle_reload(loop_state& st) {
    auto c = cnf();
    const double t = now();
    const auto& ap = c->aprt();
    bool due = RELOAD_PARAM || chk_reload();
    if (!due && ap.get_sched30() && t - st.cnf_load_tt > 90.0) {
        const std::string minute = local_time_text(t, "%M");
        const auto& list = ap.get_conf_reload();
        due = std::find(list.begin(), list.end(), minute) != list.end();
    }
    if (!due) return true;
    RELOAD_PARAM = false;
    st.cnf_load_tt = t;
    save_status(*c);
    std::shared_ptr<const key_tag_sched> fresh;
    try {
        fresh = std::make_shared<const key_tag_sched>(tsrn_root_path(), con::console_line, con::error_line,
                                                      app_folder::must_exist);
    } catch (...) {
        const std::string text = fill(T_base()[msg::m0320], {error_repr(std::current_exception())});
        put_log(text);
        prt_spooler(std::string(con::esc_strng) + "!! " + now_text() + " " + text + std::string(con::esc_norm));
        return false;
    }
    c.reset();
    set_cnf(fresh);
    VERBOSE = fresh->aprt().get_verbose();
    const std::string text = T_base()[msg::m0330];
    prt_spooler(std::string(con::esc_grbg) + "** " + now_text() + " " + text + std::string(con::esc_norm));
    put_log(text);
    return true;
}

void idle_overdue(loop_state& st) {
    const int minute = local_minute(now());
    if (!(st.first_idle || (minute % 5 == 0 && st.overdue_minute != minute))) return;
    st.first_idle = false;
    st.overdue_minute = minute;
    for (const auto& o : cnf()->get_overdue()) {
        const std::string text =
            o.tag + "(" + o.id + "): " + T_base()[msg::m0340] + h_m_s(o.seconds) + T_base()[msg::m0341];
        put_log(text);
        prt_spooler(std::string(con::esc_strng) + "!!\a " + now_text() + " " + text + std::string(con::esc_norm) +
                    "\n");
    }
}

void idle_jobs(loop_state& st) {
    idle_end_of_burst(st);
    idle_data_management(*cnf());
    const int minute = local_minute(now());
    if (minute != st.status_minute && minute % 10 == 4) {
        st.status_minute = minute;
        write_status_report(*cnf());
    }
    if (!idle_reload(st)) return;
    idle_overdue(st);
}

// One pass of the loop; true when a terminal interrupt ends the loop.
bool pass(loop_state& st, int listen_fd) {
    if (act_on_requests()) return true;
    bool suppress = false;
    bool menu_busy = false;
    if (KEY_INPUT) {
        KEY_MENU().step();
        suppress = KEY_MENU().refresh_suppressed();
        menu_busy = KEY_MENU().active();
    }
    if (chk_reboot()) {
        EXIT_CODE = 99;
        stop_station();
    }
    const auto slot = static_cast<long long>(std::floor((now() - BTS_START_TT) / 5.0));
    if (con::STATUS_LINE && !suppress && slot != st.refresh_slot) {
        st.refresh_slot = slot;
        if (!menu_busy) prt_spooler(std::string());
    }
    wait_and_accept(st, listen_fd);
    close_silent(st);
    reap_workers(st);
    if (LIVE_WORKERS.count() == 0 && now() - _LAST_TCP_END > 15.0) idle_jobs(st);
    if (!st.spare.held()) st.spare.take();
    return false;
}

void shutdown(loop_state& st) {
    for (int fd : st.waiting) ::close(fd);
    st.waiting.clear();
    st.peers.clear();
    st.accepted_at.clear();
    STOP_DATA_MAN = true;
    // Workers still reading from a node end now instead of at their read
    // time-out; what they received is evaluated as an upload that ended there.
    WORKER_SOCKETS.shutdown_all();
    RUN_UDP = false;
    if (st.udp_thread.joinable()) st.udp_thread.join();
    print_direct(st.udp_thread.get_id() == std::thread::id() && UDP_SERVICE == nullptr ? "\n\n"
                                                                                      : "\n\n# UDP thread joined\n");
    RUN_DEQ = false;
    if (st.prt_thread.joinable()) st.prt_thread.join();
    con::SPOOLER_RUNNING = false;
    print_direct("# PRT_Q thread joined\n");
    RUN_LOGQ = false;
    if (st.log_thread.joinable()) st.log_thread.join();
    print_direct("# LOG_Q thread joined\n");
    DECODERS.stop_all();
    const std::size_t n = join_workers(st);
    if (n > 0) print_direct(fill("# %d TCP thread", {static_cast<long long>(n)}) + (n > 1 ? "s" : "") + " joined\n");
    if (!st.intervals.empty()) {
        print_direct(fill("# Packet Interval: %s [s]\n", {interval_list_text(st.intervals)}));
    } else if (VERBOSE) {
        print_direct("# Packet Interval: None\n");
    }
    print_direct("\n");
}

std::string trace_text(std::string_view where) {
    return "Traceback: raised in " + std::string(where) + " of thread " + this_thread_name();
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

void join_data_management() { DM_RUN.join(); }

void listener() {
    write_status_report(*cnf());
    loop_state st;
    st.cnf_load_tt = now();
    st.status_minute = 0;
    st.processors = std::max(1U, std::thread::hardware_concurrency());
    con::SPOOLER_RUNNING = true;
    st.prt_thread = service_thread("PRT_Q", de_q);
    st.log_thread = service_thread("LOG_Q", log_deq);
    if (UDP_SERVICE != nullptr) st.udp_thread = service_thread("UDP", UDP_SERVICE);
    _FILE_SAVED = false;
    std::exception_ptr failure;
    try {
        fd_guard listening(open_listening_socket());
        while (RUN_TCP) {
            if (pass(st, listening.get())) {
                EXIT_CODE = 99;
                break;
            }
        }
    } catch (...) {
        failure = std::current_exception();
        put_log("Uncaught exception " + error_repr(failure));
        put_log(trace_text("listener"));
        sleep_s(5.0);
    }
    shutdown(st);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tsn
