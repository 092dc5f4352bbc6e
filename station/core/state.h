// The fixed values of the station program, the three request flags a signal
// handler sets, the clock-adjustment parameters, and the queue and table
// types the station object (core/station.h) is made of: the text queue, the
// table of nodes between their time request and the end of their upload, the
// registry of live upload workers and the list of their sockets.
//
// Threads: each queue and table guards itself with a mutex of its own, held
// only while an item is put in, taken out or scanned, never during file or
// socket I/O.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/terminal.h"
#include "platform/sockets.h"

namespace tsn {

// ---- Fixed values ---------------------------------------------------------

inline constexpr int LISTEN_PORT = 14665;  // TCP, all interfaces
inline constexpr int BCAST_PORT = 14665;   // UDP receive
inline constexpr int TX_PORT = 4000;       // UDP reply destination port
inline constexpr std::size_t BUFSIZE = 4096;
inline constexpr std::size_t LOG_MAX = 5000;
inline constexpr std::size_t LOG_MIN = 4000;
inline constexpr int MIN_SYNC_INTVL_MIN = 3;  // minutes between two data management starts

// Exit codes that tell a service manager the station did not stop because
// it was asked to: it could not start (the configuration, another copy on
// the same root or the same ports), or an internal error stopped it.
inline constexpr int EXIT_START_FAILED = 1;
inline constexpr int EXIT_FATAL = 70;  // an internal software error, as sysexits.h numbers it
// A stop by the reboot control file or a terminal interrupt: a supervisor
// (systemd's RestartForceExitStatus) starts the station again.
inline constexpr int EXIT_RESTART = 99;

// Paths relative to the working directory.
std::filesystem::path tsrn_root_path();  // TSRN_ROOT
std::filesystem::path DATA_DIR();        // TSRN_ROOT/data
std::filesystem::path REBOOT_FILE();     // TSRN_ROOT/reboot
std::filesystem::path RELOAD_FILE();     // TSRN_ROOT/reload
inline constexpr const char* TDUMP_DIR = "dev_dump";  // under TSRN_ROOT
inline constexpr const char* PLUS_TSN_DIR = "+plus_tsn";  // container files beside CSV files

inline const char* const PAUSE_CMD = platform::pause_command();

// ---- Requests from signal handlers --------------------------------------------

// A signal (or console control) handler can reach nothing but process-wide
// atomics, so these stay outside the station object: the handlers only
// set them; the listener's request check reads and clears them.
inline std::atomic<bool> SIG_INTERRUPT{false};   // terminal interrupt (exit code 99)
inline std::atomic<bool> SIG_TERMINATE{false};   // orderly shutdown request (exit code 98)
inline std::atomic<bool> SIG_RELOAD{false};      // hang-up: a reload, or a stop when the terminal went away
// Requests that only a Windows console makes.
inline std::atomic<bool> CONSOLE_RELOAD{false};  // Ctrl+C on the console: a reload
inline std::atomic<bool> USER_LOGOFF{false};     // the user logged off (exit code 97)

// ---- Clock-adjustment and timing parameters ----------------------------------

// Taken from the configuration once, right after it is first built, and not
// refreshed by a reload. Written before any thread starts; read-only after.
struct clock_params {
    double CLK_ADJ_MAX = 0;
    double CLK_ADJ_MIN = 0;
    long long USE_INIT_US = 0;
    double K_CLK_DLY = 0;
    long long AWTH_MIN_SEC = 0;
    long long AWTH_MAX_SEC = 0;
    double AWTH_INTVL_RATIO = 0;
    bool TIMING_DUMP = false;
};

// ---- Text queues ---------------------------------------------------------------

// The bounds of the station's two text queues (core/station.h). A flood of
// junk datagrams queues a console line and an event-log entry for each; the
// bounds keep that to a few megabytes, and what is beyond them is counted.
// The event log keeps LOG_MAX lines at most: a burst of more entries than
// that would only push its own beginning out of the log before anyone read it.
inline constexpr std::size_t LOG_Q_MAX = LOG_MAX;
// The console's bound is larger: every upload shows several lines, and the
// console is held while the operator reads a report (DEQ_PAUSE), so its
// queue must keep what comes meanwhile.
inline constexpr std::size_t PRT_Q_MAX = 50000;

// An item of a text queue: a text, or a drop notice standing where texts
// found the queue full.
struct queued_text {
    std::string text;
    // When it was queued, as the producer said (0 when it said nothing); for
    // a drop notice, when the first of its texts was refused.
    double t = 0.0;
    // A drop notice: how many texts were refused there (text empty). 0: a text.
    std::size_t dropped = 0;
};

// A first-in first-out queue of texts holding at most its capacity of them.
// A text that finds the queue full is counted, not kept: the count stands in
// the order as one drop notice, where the refused texts would have been, so
// the reader can say how many are missing and where. Notices do not count
// against the capacity; each follows a text, so there are never more of them
// than texts, plus one. Its lock is held only while texts are put in or
// taken out; a sequence put in one call is never interleaved with another
// producer's texts, and it is kept or refused whole.
class text_queue {
public:
    static constexpr std::size_t UNBOUNDED = static_cast<std::size_t>(-1);
    explicit text_queue(std::size_t capacity = UNBOUNDED) : capacity_(capacity) {}

    // Queues text, queued at time t; false when it was refused (queue full).
    bool put(std::string text, double t = 0.0);
    bool put(std::vector<std::string> texts, double t = 0.0);
    // The oldest text; drop notices before it are passed over and gone (for
    // readers that report no drops).
    std::optional<std::string> take();
    // The oldest item, drop notices included.
    std::optional<queued_text> take_item();
    // Moves up to max of the oldest items, drop notices included, to the end
    // of out; how many.
    std::size_t take_batch(std::vector<queued_text>& out, std::size_t max);
    // No text and no drop notice.
    bool empty() const;
    // Items held, drop notices included.
    std::size_t size() const;
    std::size_t capacity() const noexcept { return capacity_; }
    void clear();

private:
    // Counts n refused texts into the notice at the end (a new one when the
    // last item is a text). Lock held.
    void refuse(std::size_t n, double t);

    const std::size_t capacity_;
    mutable std::mutex lock_;  // guards q_ and texts_
    std::deque<queued_text> q_;
    std::size_t texts_ = 0;  // items of q_ that are texts
};

// ---- Nodes between time request and end of upload -----------------------------

// Data management gives way to the nodes in this table (runtime/data_manage.h).
// The UDP service marks a node when it answers its time request; the node's
// upload worker tells connected() once the node has proven its key (the
// digest of its retained-memory packet checked) and unmarks it at its end.
//
// A time request proves nothing: any host can send one with a registered ID.
// So a mark holds data management only
//   - while connected: until the worker's end removes it;
//   - before that, for MARK_CONNECT_WAIT seconds from the first request that
//     made it: further requests of the ID do not renew it;
// and no mark holds anything MARK_STALE seconds after the request that made
// it (or, once connected, after the connection); data management drops such
// marks at its pause points. A mark whose connect wait ran out stays,
// holding nothing, until the node connects, a worker of the ID ends or the
// mark is dropped. So time requests under one registered ID hold data
// management at most MARK_CONNECT_WAIT seconds in MARK_STALE seconds, or
// between two ends of workers of that ID (a worker's end removes the mark
// whether or not its peer proved the key); data management also bounds its
// wait for marks that never connected per run (UNCONNECTED_RUN_WAIT).

// Time from a node's time request to its authenticated upload: a node
// connects within a second or two of its answer, and a node that retries
// its time request (1 s apart, a few times) is still within it.
inline constexpr double MARK_CONNECT_WAIT = 20.0;
// A mark this old holds nothing: its worker died or the node went away.
inline constexpr double MARK_STALE = 600.0;

// What holds data management at one time.
struct mark_hold {
    std::size_t connected = 0;  // marks of nodes that proved their key
    std::size_t waiting = 0;    // marks within their connect wait, node not connected yet

    bool any() const noexcept { return connected + waiting != 0; }
};

class udp_tcp_stat_table {
public:
    // A time request of the node answered at t: a new mark, unconnected,
    // made at t. A node already marked keeps its mark as it is.
    void mark(const std::string& id, double t);
    // The node's upload worker verified the node's key at t: its mark holds
    // until unmarked (or MARK_STALE after t). False, and nothing marked,
    // when the node has no mark.
    bool connected(const std::string& id, double t);
    // Removes the node's mark (nothing when it has none).
    void unmark(const std::string& id);
    // The marks that hold data management at t.
    mark_hold holding(double t) const;
    // Marks, holding or not.
    bool empty() const;
    std::size_t size() const;
    bool contains(const std::string& id) const;
    // Drops every mark made (connected: connected) before t_limit; returns how many.
    std::size_t drop_older_than(double t_limit);
    void clear();

private:
    struct entry {
        double requested = 0.0;            // the time request that made the mark
        std::optional<double> connected;   // when the node proved its key
    };

    mutable std::mutex lock_;  // guards entries_
    std::map<std::string, entry> entries_;
};

// ---- Nonces the station has issued ------------------------------------------------

// The 4-byte nonces that upload workers sent in their challenge replies,
// while the connection that holds each is open and for NONCE_LINGER seconds
// after. A node proves its key by a digest over the station's nonce; the
// station's other digests (the challenge reply, the time answer) are over a
// nonce the peer chooses, in the same shape. A peer that hands the station
// a nonce it issued to another connection asks it to compute exactly the
// digest that connection must show: such a request is refused. A real node
// draws its own random bytes, so it meets a live nonce once in 2^32 tries.
inline constexpr double NONCE_LINGER = 10.0;

using nonce_bytes = std::array<std::uint8_t, 4>;

class issued_nonces {
public:
    // A connection sent nonce in its challenge reply.
    void issue(const nonce_bytes& nonce);
    // The connection that issued nonce ended at t, or issued another: the
    // nonce stays refused until t + NONCE_LINGER.
    void retire(const nonce_bytes& nonce, double t);
    // True while nonce is held by an open connection or retired less than
    // NONCE_LINGER seconds before t.
    bool live(const nonce_bytes& nonce, double t) const;
    // Nonces held or lingering (for tests and the status view).
    std::size_t size() const;

private:
    struct entry {
        int open = 0;          // connections holding it
        double retired = 0.0;  // when the last holder let go
    };
    // Drops the entries that stopped lingering before t. Lock held.
    void prune(double t);

    mutable std::mutex lock_;  // guards entries_ and retired_
    std::map<std::uint32_t, entry> entries_;
    std::deque<std::pair<double, std::uint32_t>> retired_;  // retirement order, oldest first
};

// ---- Threads by name ------------------------------------------------------------

// The name of the calling thread as the station knows it ("main" when unset).
const std::string& this_thread_name();
// Names the calling thread (also for the operating system's tools, cut to 15 bytes).
void set_this_thread_name(const std::string& name);

// The live upload workers by name, each with the deadline of its session.
// The listener adds a worker's name before starting it; the worker's thread
// removes it as the last thing it does.
class worker_registry {
public:
    using clock = std::chrono::steady_clock;

    // A worker whose node must have delivered its block by deadline (its
    // connection is closed then); without one it is waited for however long.
    void add(const std::string& name, clock::time_point deadline = clock::time_point::max());
    void remove(const std::string& name);
    bool alive(const std::string& name) const;
    // Returns once no worker of that name is alive, or every one alive has
    // passed its deadline (a worker whose node trickles must not hold back
    // the storage of the uploads after it for longer than its own session
    // may last), or the waits were released: at once when none is alive.
    void wait_gone(const std::string& name) const;
    // Shutdown: every wait_gone returns at once, now and from now on.
    void release_waits();
    std::size_t count() const;

private:
    // The live workers of one name (two only when the counter wrapped round)
    // and the condition their successor waits on: a worker's end wakes the
    // one worker that waits for it, not every waiting worker of a burst.
    struct name_slot {
        std::vector<clock::time_point> deadlines;  // one per live worker of the name
        std::condition_variable gone;               // told when the last of them ends, and at release
    };

    mutable std::mutex lock_;  // guards names_, every slot's deadlines, and released_
    // A waiter holds its slot's shared_ptr, so the condition outlives the
    // slot's removal from the map.
    std::map<std::string, std::shared_ptr<name_slot>, std::less<>> names_;
    std::size_t count_ = 0;  // live workers, all names
    bool released_ = false;
};

// ---- Connections read by upload workers -------------------------------------------

// The sockets that upload workers are reading, so that shutdown can end a
// read that would otherwise wait out the connection's read time-out. The
// listener adds a socket before it starts the worker; the worker takes it
// out before it closes it, so shutdown never reaches a handle the system has
// handed out again. shutdown_all holds the list's lock while it shuts the
// sockets down; nothing else is done under it.
class socket_list {
public:
    void add(platform::socket_handle s);
    void remove(platform::socket_handle s);
    // Ends reading and sending on every listed socket: each worker's read or
    // send ends at once, as if the node had closed the connection.
    void shutdown_all() const;
    std::size_t size() const;

private:
    mutable std::mutex lock_;  // guards sockets_
    std::set<platform::socket_handle> sockets_;
};

}  // namespace tsn
