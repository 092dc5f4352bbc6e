/*
 * Wraps POSIX IPv4 sockets behind handles, endpoints and outcome values, so that callers need not
 * read errno themselves for timed transfers. The timed calls turn their seconds into a deadline,
 * try the system call, and wait in poll only while it cannot go on; connecting, receiving and
 * sending all share that one wait. Failures pass through errno: whatever failed leaves its number
 * there, and it is translated into an outcome plus an error code before another call can overwrite
 * it. The plain calls return a bool, a handle or an optional and leave errno for the caller to
 * translate.
 */
#include "platform/sockets.h"
#include "platform/ipv4_sockaddr.h"
#include "platform/socket_deadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <vector>

namespace tsn::platform {

namespace {

using detail::deadline_after;
using detail::ms_until;
using detail::steady;

using detail::from_sockaddr;
using detail::to_sockaddr;

// Reads errno, so it must run directly after the call that failed. The byte count tells the caller
// how much had already gone through.
io_result failed(std::size_t bytes) noexcept {
    const socket_error e = last_socket_error();
    return {bytes, e.outcome, e.code};
}

// Waits until s has the readiness in `events` or deadline passes: done,
// timed_out, or the failure of the wait. Signals restart the wait.
socket_outcome wait_for(socket_handle s, short events, steady::time_point deadline) noexcept {
    for (;;) {
        pollfd p{s, events, 0};
        // The time left is worked out anew on each pass, so a run of signals cannot stretch the
        // wait past the deadline.
        const int n = ::poll(&p, 1, ms_until(deadline));
        if (n > 0) return socket_outcome::done;  // errors and hang-ups too: the next call reports them
        if (n == 0) return socket_outcome::timed_out;
        // errno stays as poll left it, and callers rely on that: they get the full error by
        // calling failed() next.
        if (errno != EINTR) return outcome_of(errno);
    }
}

}  // namespace

// errno numbers belong to the generic category, so these codes compare directly with std::errc
// values.
const std::error_category& socket_category() noexcept { return std::generic_category(); }

socket_outcome outcome_of(int system_error) noexcept {
    switch (system_error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same number, as on Linux, a second label would be a duplicate case
    // and not compile.
    case EWOULDBLOCK:
#endif
        return socket_outcome::would_block;
    case EINTR: return socket_outcome::interrupted;
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    // The network's own timeout counts as a lost connection; timed_out is kept for a deadline of
    // ours that ran out in wait_for.
    case ETIMEDOUT:
    case EPIPE:
    case ENOTCONN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET: return socket_outcome::connection_lost;
    case EADDRINUSE: return socket_outcome::address_in_use;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return socket_outcome::out_of_resources;
    default: return socket_outcome::other;
    }
}

socket_error last_socket_error() noexcept {
    const int err = errno;
    return {outcome_of(err), std::error_code(err, socket_category())};
}

std::string ipv4_text(std::uint32_t host) {
    const in_addr a{htonl(host)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) noexcept {
    char buf[INET_ADDRSTRLEN] = {};
    if (text.size() >= sizeof buf) return std::nullopt;
    std::copy(text.begin(), text.end(), buf);
    in_addr a{};
    if (::inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

// Dotted text is answered without asking the resolver. Otherwise the first address found is taken,
// in host byte order; why is written only on failure.
std::optional<std::uint32_t> resolve_ipv4(const std::string& name, std::string& why) {
    if (const auto host = parse_ipv4(name)) return host;
    // An empty name would be the local host's own addresses to some resolvers.
    if (name.empty()) {
        why = "no host name";
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // EAI_SYSTEM only says that the cause is in errno; the other codes have their own texts.
        why = rc == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(rc);
        return std::nullopt;
    }
    // The cast holds because the hints ask for AF_INET only. The address is copied out before the
    // list that owns it is freed.
    const std::uint32_t host = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    ::freeaddrinfo(found);
    return host;
}

bool start_sockets() noexcept { return true; }

socket_handle open_socket(socket_kind kind) noexcept {
    const int type = kind == socket_kind::stream ? SOCK_STREAM : SOCK_DGRAM;
#ifdef SOCK_CLOEXEC
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could inherit the socket.
    return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
#else
    const int s = ::socket(AF_INET, type, 0);
    if (s >= 0) ::fcntl(s, F_SETFD, FD_CLOEXEC);
    return s;
#endif
}

// Not repeated on failure: Linux frees the descriptor even when close reports EINTR, and by then
// another thread may have been given the same number.
bool close_socket(socket_handle s) noexcept { return ::close(s) == 0; }

// Ends both directions but keeps the descriptor, which must still be closed. A poll waiting on the
// connection in another thread wakes up.
bool shutdown_socket(socket_handle s) noexcept { return ::shutdown(s, SHUT_RDWR) == 0; }

// The peer reads end of stream after the bytes already queued, while this side can go on
// receiving.
bool shutdown_sending(socket_handle s) noexcept { return ::shutdown(s, SHUT_WR) == 0; }

bool set_non_blocking(socket_handle s, bool on) noexcept {
    // The present flags are read first so that only O_NONBLOCK changes.
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(s, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// Takes effect for a later bind, so it has to come before it; a restarted listener can then take
// its port while old connections are still in TIME_WAIT.
bool set_reuse_address(socket_handle s) noexcept {
    const int one = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool set_receive_buffer(socket_handle s, int bytes) noexcept {
#ifdef SO_RCVBUFFORCE
    // The forced form may exceed the system's limit but needs a privilege. Without it the ordinary
    // option is used, which Linux silently caps, so true does not promise the full size.
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return true;
#endif
    return ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool bind_socket(socket_handle s, ipv4_endpoint local) noexcept {
    const sockaddr_in a = to_sockaddr(local);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

int largest_backlog() noexcept { return SOMAXCONN; }

bool listen_on(socket_handle s, int backlog) noexcept { return ::listen(s, backlog) == 0; }

// After a bind to port 0 this tells which port the system chose.
std::optional<ipv4_endpoint> local_endpoint(socket_handle s) noexcept {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    return from_sockaddr(a);
}

socket_handle accept_connection(socket_handle listener, ipv4_endpoint& peer) noexcept {
    sockaddr_in a{};
    socklen_t len = sizeof a;
#ifdef __linux__
    // Blocking whatever the listener is: accept4 without SOCK_NONBLOCK.
    const int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
#else
    const int s = ::accept(listener, reinterpret_cast<sockaddr*>(&a), &len);
    if (s >= 0) {
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
        set_non_blocking(s, false);
    }
#endif
    // On failure peer keeps its old value.
    if (s >= 0) peer = from_sockaddr(a);
    return s;
}

bool connect_to(socket_handle s, ipv4_endpoint remote) noexcept {
    const sockaddr_in a = to_sockaddr(remote);
    int r = 0;
    do {
        r = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// Returns the number of ready entries, 0 on timeout or a signal, and -1 with errno set on failure.
// A negative timeout becomes 0, since poll would take it as waiting for ever.
int wait_any_readable(std::span<poll_entry> entries, int timeout_ms) noexcept {
    std::vector<pollfd> fds;
    try {
        fds.reserve(entries.size());
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    for (poll_entry& e : entries) {
        e.ready = false;
        // The room is already reserved, so this cannot allocate and throw out of a noexcept
        // function. fds keeps the order of entries, which the loop below relies on.
        fds.push_back(pollfd{e.socket, POLLIN, 0});
    }
    const int n = ::poll(fds.data(), fds.size(), std::max(timeout_ms, 0));
    if (n < 0) return errno == EINTR ? 0 : -1;
    int ready = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // A closed socket in the list (POLLNVAL) counts as ready too: the
        // caller's next call on it reports the fault instead of the wait
        // returning at once, unmarked, on every pass.
        entries[i].ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        ready += entries[i].ready ? 1 : 0;
    }
    return ready;
}

io_result receive_within(socket_handle s, std::span<std::uint8_t> room, double seconds) noexcept {
    const steady::time_point deadline = deadline_after(seconds);
    // Bytes already there (most reads of a block are) are taken without a
    // wait for readiness first: one system call a read instead of two.
    for (bool wait = false;; wait = true) {
        if (wait) {
            const socket_outcome waited = wait_for(s, POLLIN, deadline);
            if (waited == socket_outcome::timed_out) return {0, waited, {}};
            if (waited != socket_outcome::done) return failed(0);
        }
        // MSG_DONTWAIT keeps recv from blocking whatever mode the socket is in, so only wait_for
        // spends time.
        const ssize_t n = ::recv(s, room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) return {static_cast<std::size_t>(n), socket_outcome::done, {}};
        // Zero bytes mean that the peer ended the stream, unless there was no room to read into.
        if (n == 0) return {0, room.empty() ? socket_outcome::done : socket_outcome::closed, {}};
        const socket_error e = last_socket_error();
        // Readiness that went away again (another reader, a dropped
        // segment): wait for the rest of the time.
        if (e.outcome == socket_outcome::would_block || e.outcome == socket_outcome::interrupted) continue;
        return {0, e.outcome, e.code};
    }
}

io_result send_within(socket_handle s, std::span<const std::uint8_t> bytes, double seconds) noexcept {
    std::size_t done = 0;
    steady::time_point deadline = deadline_after(seconds);
    // A reply fits the socket's room nearly always: sent before any wait.
    for (bool wait = false; done < bytes.size(); wait = true) {
        if (wait) {
            const socket_outcome waited = wait_for(s, POLLOUT, deadline);
            if (waited == socket_outcome::timed_out) return {done, waited, {}};
            if (waited != socket_outcome::done) return failed(done);
        }
        // With MSG_NOSIGNAL a vanished peer gives EPIPE, reported as connection_lost, instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // If 600 of 1000 bytes are taken, done is 600 and the next pass waits for room and
            // offers the other 400; should that wait run out, the caller gets 600 with timed_out.
            done += static_cast<std::size_t>(n);
            deadline = deadline_after(seconds);  // the time counts from the last progress
            continue;
        }
        if (n == 0) continue;
        const socket_error e = last_socket_error();
        if (e.outcome == socket_outcome::would_block || e.outcome == socket_outcome::interrupted) continue;
        return {done, e.outcome, e.code};
    }
    return {done, socket_outcome::done, {}};
}

// The socket should be non-blocking: on a blocking one the connect call itself waits, and the
// deadline does not bound it.
io_result connect_within(socket_handle s, ipv4_endpoint remote, double seconds) noexcept {
    const steady::time_point deadline = deadline_after(seconds);
    const sockaddr_in a = to_sockaddr(remote);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return {0, socket_outcome::done, {}};
    // Cut short by a signal, the connection goes on being made, as one in progress.
    if (errno != EINPROGRESS && errno != EINTR) return failed(0);
    const socket_outcome waited = wait_for(s, POLLOUT, deadline);
    if (waited == socket_outcome::timed_out) return {0, waited, {}};
    if (waited != socket_outcome::done) return failed(0);
    // A socket turns writable when the attempt ends, whether it worked or not; SO_ERROR tells
    // which.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(0);
    if (err != 0) {
        // failed() takes its error from errno, so the socket's own error is put there:
        // ECONNREFUSED comes out as connection_lost.
        errno = err;
        return failed(0);
    }
    return {0, socket_outcome::done, {}};
}

}  // namespace tsn::platform
