// IPv4 sockets as the station uses them: a TCP listener and its
// connections, datagram sockets, a readiness wait over many sockets, reads
// and sends that wait at most a given time, and the last failure sorted
// into the few outcomes the station tells apart, with the system's text.
//
// A silent peer and a broken connection are told apart by waiting for
// readiness before each read: the wait running out is a silence
// (timed_out); a failure the system reports on the socket is a loss
// (connection_lost). A receive time-out set on the socket cannot do this on
// Windows, which reports both with the same error.
//
// Windows needs its socket layer started once (Winsock 2.2): open_socket
// does it on first use; start_sockets does it on request, so that a failure
// shows at start-up. POSIX needs nothing.
//
// Threads: any thread. A socket is used by one thread at a time, except
// shutdown_socket, which another thread may call to end a wait or a read on
// it. The last failure belongs to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/ipv4_endpoint.h"

namespace tsn::platform {

// The system's handle of a socket.
#ifdef _WIN32
using socket_handle = std::uintptr_t;  // SOCKET
inline constexpr socket_handle NO_SOCKET = ~socket_handle{0};
#else
using socket_handle = int;  // a descriptor
inline constexpr socket_handle NO_SOCKET = -1;
#endif

// ---- Failures ----------------------------------------------------------------

// What a socket call came to, as the station acts on it.
enum class socket_outcome {
    done,              // no failure
    closed,            // a read found the connection closed by the peer in order
    would_block,       // nothing to read, or no room to send, without waiting
    timed_out,         // a wait ran out: the peer stayed silent all along
    interrupted,       // a signal cut the call short; calling again is right
    connection_lost,   // reset or aborted by the peer, or given up by the
                       // network (its own time-out, an unreachable host or net)
    address_in_use,    // a bind found the address taken by another socket
    out_of_resources,  // descriptors, buffers or memory ran out for now
    other,             // anything else: a misused or broken socket
};

// The category of the system's socket error numbers: errno values on POSIX
// (the generic category), Winsock's numbers on Windows. message() is the
// system's text; each number compares equal to its std::errc condition
// where there is one (code == std::errc::connection_reset).
const std::error_category& socket_category() noexcept;

// The outcome of a system error number of the socket category; never done,
// closed or timed_out (those come from reads and waits, not from errors).
socket_outcome outcome_of(int system_error) noexcept;

struct socket_error {
    socket_outcome outcome = socket_outcome::done;
    std::error_code code;  // in socket_category(); code.message() is the system's text
};

// The failure of the last socket call of this thread that failed, read at
// once (later calls may overwrite it).
socket_error last_socket_error() noexcept;

// ---- Addresses -----------------------------------------------------------------

// The dotted text of an address, "192.168.1.20".
std::string ipv4_text(std::uint32_t host);
// The address written as dotted text; none when text is not one.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept;
// The address of a host given by name or as dotted text, as the system's
// resolver finds it (the first IPv4 address of several). None on failure,
// with the resolver's text in why; none for an empty name (which Windows
// would take for the local host).
std::optional<std::uint32_t> resolve_ipv4(const std::string& name, std::string& why);

// ---- Sockets -------------------------------------------------------------------

// Starts the system's socket layer once for the process; true when it runs.
// Further calls return the first call's result.
bool start_sockets() noexcept;

enum class socket_kind { stream, datagram };

// A new IPv4 socket (TCP or UDP), blocking, not inherited by child
// processes. NO_SOCKET on failure.
socket_handle open_socket(socket_kind kind) noexcept;

// Closes the socket (sockets of this seam are closed only here). False on
// failure; the handle is gone either way.
bool close_socket(socket_handle s) noexcept;

// Ends reading and sending on a connection: a wait or read in another
// thread returns soon (Windows: within a tenth of a second) and finds the
// connection closed. Such a socket must be closed with close_socket.
bool shutdown_socket(socket_handle s) noexcept;

// Ends sending on a connection, reading goes on: the peer reads the end of
// the data (closed) and may still answer.
bool shutdown_sending(socket_handle s) noexcept;

// Non-blocking: reads, sends and accepts that would wait fail with
// would_block instead.
bool set_non_blocking(socket_handle s, bool on) noexcept;

// For a listening socket: a station that stops and starts again binds its
// port at once, while connections of the old one linger, but no socket
// ever shares the port with another that is bound to it. (POSIX:
// SO_REUSEADDR. Windows: SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there lets
// a second socket take a port that is in use.)
bool set_reuse_address(socket_handle s) noexcept;

// Asks for a receive queue of the given size; the system may give less
// (Linux: a privileged process is granted more than the usual cap).
bool set_receive_buffer(socket_handle s, int bytes) noexcept;

bool bind_socket(socket_handle s, ipv4_endpoint local) noexcept;

// The largest queue of unaccepted connections the system grants.
int largest_backlog() noexcept;
bool listen_on(socket_handle s, int backlog) noexcept;

// The address and port the socket is bound to; none on failure.
std::optional<ipv4_endpoint> local_endpoint(socket_handle s) noexcept;

// One queued connection of a listening socket, with its peer: a blocking
// socket, not inherited by child processes, whatever the listening socket
// is (on Windows an accepted socket takes over the listening one's mode, so
// it is set back). NO_SOCKET when none is queued (would_block on a
// non-blocking listener) or on failure.
socket_handle accept_connection(socket_handle listener, ipv4_endpoint& peer) noexcept;

// Connects s to a listening socket, waiting as long as the system does.
bool connect_to(socket_handle s, ipv4_endpoint remote) noexcept;

// ---- Waiting, reading and sending ------------------------------------------------

struct poll_entry {
    socket_handle socket = NO_SOCKET;
    // Set by wait_any_readable: a read or accept will not wait (data, a
    // connection to accept, the peer's close, or a failure to be read).
    bool ready = false;
};

// Waits at most timeout_ms (0: not at all) until one of the sockets is
// ready, and marks each ready one. Returns how many are ready: 0 when the
// time ran out or a signal cut the wait short; -1 on failure
// (last_socket_error). With no sockets it only waits.
int wait_any_readable(std::span<poll_entry> entries, int timeout_ms) noexcept;

// Bytes moved by one call and what the call came to; error is set for the
// outcomes that come from a system error.
struct io_result {
    std::size_t bytes = 0;
    socket_outcome outcome = socket_outcome::done;
    std::error_code error;
};

// Waits at most `seconds` until s is readable, then reads at most
// room.size() bytes. done with bytes > 0; closed when the peer closed the
// connection; timed_out when nothing came within the time; otherwise the
// failure. A signal does not cut the wait short.
io_result receive_within(socket_handle s, std::span<std::uint8_t> room, double seconds) noexcept;

// Sends all of bytes, waiting at most `seconds` for room before each part;
// done, timed_out (bytes tells how many went) or the failure. A peer that
// has gone never ends the process by a signal.
io_result send_within(socket_handle s, std::span<const std::uint8_t> bytes, double seconds) noexcept;

// Connects the non-blocking socket s (it stays so), waiting at most
// `seconds`: done; timed_out when no answer came within the time; otherwise
// the failure (a refused connection is connection_lost).
io_result connect_within(socket_handle s, ipv4_endpoint remote, double seconds) noexcept;

// ---- Ownership -------------------------------------------------------------------

// Owns a socket and closes it at its end.
class unique_socket {
public:
    unique_socket() noexcept = default;
    explicit unique_socket(socket_handle s) noexcept : s_(s) {}
    unique_socket(unique_socket&& o) noexcept : s_(o.release()) {}
    unique_socket& operator=(unique_socket&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    unique_socket(const unique_socket&) = delete;
    unique_socket& operator=(const unique_socket&) = delete;
    ~unique_socket() { reset(); }

    socket_handle get() const noexcept { return s_; }
    explicit operator bool() const noexcept { return s_ != NO_SOCKET; }
    socket_handle release() noexcept { return std::exchange(s_, NO_SOCKET); }
    void reset(socket_handle s = NO_SOCKET) noexcept {
        if (s_ != NO_SOCKET) close_socket(s_);
        s_ = s;
    }

private:
    socket_handle s_ = NO_SOCKET;
};

}  // namespace tsn::platform
