// Winsock 2. Differences from POSIX that this source takes care of: the
// layer must be started (WSAStartup) before the first socket; failures come
// from WSAGetLastError, not errno; sockets are closed with closesocket and
// polled with WSAPoll (which refuses an empty list); an accepted socket
// takes over the listening socket's non-blocking mode; there is no per-call
// "don't wait" flag and no SIGPIPE. And a shutdown from another thread is
// not sure to end a WSAPoll that waits on the socket: so waits run in short
// slices, and a socket that shutdown_socket ended is not waited on again.
#include "platform/sockets.h"
#include "platform/ipv4_sockaddr.h"
#include "platform/socket_deadline.h"

#include "platform/win32_headers.h"
#include "platform/win32_text.h"
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

namespace tsn::platform {

namespace {

using detail::deadline_after;
using detail::ms_until;
using detail::steady;

SOCKET native(socket_handle s) noexcept { return static_cast<SOCKET>(s); }

// Winsock's numbers, with their std::errc conditions where there is one.
class winsock_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "winsock"; }
    std::string message(int code) const override { return win32::system_message(static_cast<DWORD>(code)); }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
        case WSAEINTR: return std::errc::interrupted;
        case WSAEBADF: return std::errc::bad_file_descriptor;
        case WSAEACCES: return std::errc::permission_denied;
        case WSAEFAULT: return std::errc::bad_address;
        case WSAEINVAL: return std::errc::invalid_argument;
        case WSAEMFILE: return std::errc::too_many_files_open;
        case WSAEWOULDBLOCK: return std::errc::operation_would_block;
        case WSAEINPROGRESS: return std::errc::operation_in_progress;
        case WSAEALREADY: return std::errc::connection_already_in_progress;
        case WSAENOTSOCK: return std::errc::not_a_socket;
        case WSAEDESTADDRREQ: return std::errc::destination_address_required;
        case WSAEMSGSIZE: return std::errc::message_size;
        case WSAEPROTOTYPE: return std::errc::wrong_protocol_type;
        case WSAENOPROTOOPT: return std::errc::no_protocol_option;
        case WSAEPROTONOSUPPORT: return std::errc::protocol_not_supported;
        case WSAEOPNOTSUPP: return std::errc::operation_not_supported;
        case WSAEAFNOSUPPORT: return std::errc::address_family_not_supported;
        case WSAEADDRINUSE: return std::errc::address_in_use;
        case WSAEADDRNOTAVAIL: return std::errc::address_not_available;
        case WSAENETDOWN: return std::errc::network_down;
        case WSAENETUNREACH: return std::errc::network_unreachable;
        case WSAENETRESET: return std::errc::network_reset;
        case WSAECONNABORTED: return std::errc::connection_aborted;
        case WSAECONNRESET: return std::errc::connection_reset;
        case WSAENOBUFS: return std::errc::no_buffer_space;
        case WSAEISCONN: return std::errc::already_connected;
        case WSAENOTCONN: return std::errc::not_connected;
        case WSAETIMEDOUT: return std::errc::timed_out;
        case WSAECONNREFUSED: return std::errc::connection_refused;
        case WSAEHOSTUNREACH: return std::errc::host_unreachable;
        case WSAENAMETOOLONG: return std::errc::filename_too_long;
        default: return {code, *this};
        }
    }
};

using detail::from_sockaddr;
using detail::to_sockaddr;

io_result failed(std::size_t bytes) noexcept {
    const socket_error e = last_socket_error();
    return {bytes, e.outcome, e.code};
}

// The sockets that shutdown_socket ended and that are not closed yet.
std::mutex SHUT_LOCK;  // guards SHUT
std::set<SOCKET> SHUT;

bool was_shut(socket_handle s) noexcept {
    const std::lock_guard g(SHUT_LOCK);
    return SHUT.count(native(s)) != 0;
}

// How long one WSAPoll of a waiting read or send lasts at most: the delay
// with which a shutdown from another thread is noticed.
constexpr int SLICE_MS = 100;

// Waits until s has the readiness in `events` or deadline passes: done,
// timed_out, closed when shutdown_socket ended s, or the failure of the
// wait.
socket_outcome wait_for(socket_handle s, SHORT events, steady::time_point deadline) noexcept {
    for (;;) {
        if (was_shut(s)) return socket_outcome::closed;
        WSAPOLLFD p{native(s), events, 0};
        const int left = ms_until(deadline);
        const int n = WSAPoll(&p, 1, std::min(left, SLICE_MS));
        if (n > 0) return socket_outcome::done;  // errors and hang-ups too: the next call reports them
        if (n == 0 && left <= SLICE_MS) return socket_outcome::timed_out;
        if (n < 0 && WSAGetLastError() != WSAEINTR) return outcome_of(WSAGetLastError());
    }
}

int clamp_int(std::size_t n) noexcept { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

const std::error_category& socket_category() noexcept {
    static const winsock_category category;
    return category;
}

socket_outcome outcome_of(int system_error) noexcept {
    switch (system_error) {
    case WSAEWOULDBLOCK: return socket_outcome::would_block;
    case WSAEINTR: return socket_outcome::interrupted;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAETIMEDOUT:
    case WSAENOTCONN:
    case WSAESHUTDOWN:
    case WSAEDISCON:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETUNREACH:
    case WSAENETDOWN:
    case WSAENETRESET: return socket_outcome::connection_lost;
    case WSAEADDRINUSE: return socket_outcome::address_in_use;
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY: return socket_outcome::out_of_resources;
    default: return socket_outcome::other;
    }
}

socket_error last_socket_error() noexcept {
    const int err = WSAGetLastError();
    return {outcome_of(err), std::error_code(err, socket_category())};
}

std::string ipv4_text(std::uint32_t host) {
    in_addr a{};
    a.s_addr = htonl(host);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept {
    char buf[INET_ADDRSTRLEN] = {};
    if (text.size() >= sizeof buf) return std::nullopt;
    std::copy(text.begin(), text.end(), buf);
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::optional<std::uint32_t> resolve_ipv4(const std::string& name, std::string& why) {
    if (const auto host = parse_ipv4(name)) return host;
    // An empty name would be the local host's own addresses to some resolvers.
    if (name.empty()) {
        why = "no host name";
        return std::nullopt;
    }
    if (!start_sockets()) {
        why = win32::system_message(static_cast<DWORD>(WSAGetLastError()));
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        why = win32::system_message(static_cast<DWORD>(rc != 0 ? rc : WSAHOST_NOT_FOUND));
        return std::nullopt;
    }
    const std::uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return host;
}

bool start_sockets() noexcept {
    // Never cleaned up: the layer lives as long as the process.
    static const int started = [] {
        WSADATA data{};
        const int err = WSAStartup(0x0202, &data);  // version 2.2
        return err;
    }();
    if (started != 0) WSASetLastError(started);
    return started == 0;
}

socket_handle open_socket(socket_kind kind) noexcept {
    if (!start_sockets()) return NO_SOCKET;
    const bool stream = kind == socket_kind::stream;
    // The flags socket() would give, and no inheritance by child processes
    // (the "pause" at exit runs the command interpreter).
    const SOCKET s = WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                                nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? NO_SOCKET : static_cast<socket_handle>(s);
}

bool close_socket(socket_handle s) noexcept {
    {
        const std::lock_guard g(SHUT_LOCK);
        SHUT.erase(native(s));
    }
    return closesocket(native(s)) == 0;
}

bool shutdown_socket(socket_handle s) noexcept {
    try {
        const std::lock_guard g(SHUT_LOCK);
        SHUT.insert(native(s));
    } catch (...) {
        // Without memory the shutdown still ends the connection; a waiting
        // read then ends with its time.
    }
    return shutdown(native(s), SD_BOTH) == 0;
}

bool shutdown_sending(socket_handle s) noexcept { return shutdown(native(s), SD_SEND) == 0; }

bool set_non_blocking(socket_handle s, bool on) noexcept {
    u_long mode = on ? 1 : 0;
    // FIONBIO is an unsigned request code; ioctlsocket takes it as a long.
    constexpr auto request = static_cast<long>(static_cast<unsigned long>(FIONBIO));
    return ioctlsocket(native(s), request, &mode) == 0;
}

bool set_reuse_address(socket_handle s) noexcept {
    const BOOL one = TRUE;
    return setsockopt(native(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0;
}

bool set_receive_buffer(socket_handle s, int bytes) noexcept {
    return setsockopt(native(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool bind_socket(socket_handle s, ipv4_endpoint local) noexcept {
    const sockaddr_in a = to_sockaddr(local);
    return bind(native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

int largest_backlog() noexcept { return SOMAXCONN; }

bool listen_on(socket_handle s, int backlog) noexcept { return listen(native(s), backlog) == 0; }

std::optional<ipv4_endpoint> local_endpoint(socket_handle s) noexcept {
    sockaddr_in a{};
    int len = sizeof a;
    if (getsockname(native(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    return from_sockaddr(a);
}

socket_handle accept_connection(socket_handle listener, ipv4_endpoint& peer) noexcept {
    sockaddr_in a{};
    int len = sizeof a;
    const SOCKET s = accept(native(listener), reinterpret_cast<sockaddr*>(&a), &len);
    if (s == INVALID_SOCKET) return NO_SOCKET;
    const auto conn = static_cast<socket_handle>(s);
    if (!set_non_blocking(conn, false)) {
        const int err = WSAGetLastError();
        closesocket(s);
        WSASetLastError(err);
        return NO_SOCKET;
    }
    // Best effort: a layered provider's socket may not take the flag.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    peer = from_sockaddr(a);
    return conn;
}

bool connect_to(socket_handle s, ipv4_endpoint remote) noexcept {
    const sockaddr_in a = to_sockaddr(remote);
    return connect(native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

int wait_any_readable(std::span<poll_entry> entries, int timeout_ms) noexcept {
    const int wait_ms = std::max(timeout_ms, 0);
    if (entries.empty()) {
        Sleep(static_cast<DWORD>(wait_ms));
        return 0;
    }
    std::vector<WSAPOLLFD> fds;
    try {
        fds.reserve(entries.size());
    } catch (...) {
        WSASetLastError(WSAENOBUFS);
        return -1;
    }
    for (poll_entry& e : entries) {
        e.ready = false;
        fds.push_back(WSAPOLLFD{native(e.socket), POLLRDNORM, 0});
    }
    const int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), wait_ms);
    if (n < 0) return WSAGetLastError() == WSAEINTR ? 0 : -1;
    int ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        entries[i].ready = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
        ready += entries[i].ready ? 1 : 0;
    }
    return ready;
}

io_result receive_within(socket_handle s, std::span<std::uint8_t> room, double seconds) noexcept {
    const steady::time_point deadline = deadline_after(seconds);
    for (;;) {
        const socket_outcome waited = wait_for(s, POLLRDNORM, deadline);
        if (waited == socket_outcome::timed_out || waited == socket_outcome::closed) return {0, waited, {}};
        if (waited != socket_outcome::done) return failed(0);
        const int n = recv(native(s), reinterpret_cast<char*>(room.data()), clamp_int(room.size()), 0);
        if (n > 0) return {static_cast<std::size_t>(n), socket_outcome::done, {}};
        if (n == 0) return {0, room.empty() ? socket_outcome::done : socket_outcome::closed, {}};
        const socket_error e = last_socket_error();
        if (e.outcome == socket_outcome::would_block || e.outcome == socket_outcome::interrupted) continue;
        return {0, e.outcome, e.code};
    }
}

io_result send_within(socket_handle s, std::span<const std::uint8_t> bytes, double seconds) noexcept {
    std::size_t done = 0;
    steady::time_point deadline = deadline_after(seconds);
    while (done < bytes.size()) {
        const socket_outcome waited = wait_for(s, POLLWRNORM, deadline);
        if (waited == socket_outcome::timed_out) return {done, waited, {}};
        if (waited == socket_outcome::closed) {
            WSASetLastError(WSAESHUTDOWN);
            return failed(done);
        }
        if (waited != socket_outcome::done) return failed(done);
        // On a blocking socket a send waits until its bytes are queued: with
        // room reported, that is at once for the station's short replies.
        const int n = send(native(s), reinterpret_cast<const char*>(bytes.data() + done),
                           clamp_int(bytes.size() - done), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = deadline_after(seconds);
            continue;
        }
        if (n == 0) continue;
        const socket_error e = last_socket_error();
        if (e.outcome == socket_outcome::would_block || e.outcome == socket_outcome::interrupted) continue;
        return {done, e.outcome, e.code};
    }
    return {done, socket_outcome::done, {}};
}

io_result connect_within(socket_handle s, ipv4_endpoint remote, double seconds) noexcept {
    const steady::time_point deadline = deadline_after(seconds);
    const sockaddr_in a = to_sockaddr(remote);
    if (connect(native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return {0, socket_outcome::done, {}};
    if (WSAGetLastError() != WSAEWOULDBLOCK) return failed(0);
    // select, not WSAPoll: WSAPoll of older Windows versions never reports a
    // connection that failed; select puts it in the exception set.
    for (;;) {
        fd_set writable{};
        writable.fd_count = 1;
        writable.fd_array[0] = native(s);
        fd_set refused = writable;
        const int left = ms_until(deadline);
        timeval tv{left / 1000, left % 1000 * 1000};
        const int n = select(0, nullptr, &writable, &refused, &tv);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR) continue;
            return failed(0);
        }
        if (n == 0) {
            if (ms_until(deadline) == 0) return {0, socket_outcome::timed_out, {}};
            continue;
        }
        if (refused.fd_count > 0) {
            int err = 0;
            int len = sizeof err;
            if (getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return failed(0);
            WSASetLastError(err != 0 ? err : WSAECONNREFUSED);
            return failed(0);
        }
        return {0, socket_outcome::done, {}};
    }
}

}  // namespace tsn::platform
