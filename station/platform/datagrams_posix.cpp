#include "platform/datagrams.h"
#include "platform/ipv4_sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>

namespace tsn::platform {

namespace {

using detail::from_sockaddr;
using detail::to_sockaddr;

}  // namespace

namespace detail {

int receive_datagrams_singly(socket_handle s, std::span<incoming_datagram> batch) noexcept {
    const std::size_t limit = std::min<std::size_t>(batch.size(), INT_MAX);
    int got = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        incoming_datagram& d = batch[i];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(s, d.room.data(), d.room.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                     &from_len);
        if (n < 0) return got > 0 ? got : -1;  // a later read's failure comes again at the next call
        d.length = std::min(static_cast<std::size_t>(n), d.room.size());
        d.from = from_sockaddr(from);
        ++got;
    }
    return got;
}

int send_datagrams_singly(socket_handle s, std::span<const outgoing_datagram> batch) noexcept {
    const std::size_t limit = std::min<std::size_t>(batch.size(), INT_MAX);
    int sent = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        const sockaddr_in to = to_sockaddr(batch[i].to);
        ssize_t n = 0;
        do {
            n = ::sendto(s, batch[i].bytes.data(), batch[i].bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return sent > 0 ? sent : -1;
        ++sent;
    }
    return sent;
}

}  // namespace detail

#ifdef __linux__

namespace {

// The batch calls are refused where a kernel or a sandbox lacks them: from
// the first refusal on, one datagram per call.
std::atomic<bool> RECEIVE_BATCH_MISSING{false};
std::atomic<bool> SEND_BATCH_MISSING{false};

// Headers built on the stack per call: at most this many datagrams a call.
constexpr std::size_t MAX_BATCH = 64;

// One batch call for at most MAX_BATCH datagrams.
int receive_batch(socket_handle s, std::span<incoming_datagram> batch) noexcept {
    // Only the headers of this call are filled in: most calls take a few
    // datagrams, and clearing all MAX_BATCH would cost more than the call.
    std::array<mmsghdr, MAX_BATCH> hdr;
    std::array<iovec, MAX_BATCH> iov;
    std::array<sockaddr_in, MAX_BATCH> from;
    const std::size_t n = std::min(batch.size(), MAX_BATCH);
    for (std::size_t i = 0; i < n; ++i) {
        hdr[i] = mmsghdr{};
        from[i] = sockaddr_in{};
        iov[i] = {batch[i].room.data(), batch[i].room.size()};
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
        hdr[i].msg_hdr.msg_name = &from[i];
        hdr[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int got = ::recvmmsg(s, hdr.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(got, 0)); ++i) {
        batch[i].length = std::min<std::size_t>(hdr[i].msg_len, batch[i].room.size());
        batch[i].from = from_sockaddr(from[i]);
    }
    return got;
}

int send_batch(socket_handle s, std::span<const outgoing_datagram> batch) noexcept {
    std::array<mmsghdr, MAX_BATCH> hdr;  // filled in for this call's datagrams only
    std::array<iovec, MAX_BATCH> iov;
    std::array<sockaddr_in, MAX_BATCH> to;
    const std::size_t n = std::min(batch.size(), MAX_BATCH);
    for (std::size_t i = 0; i < n; ++i) {
        hdr[i] = mmsghdr{};
        // sendmmsg takes the bytes through a non-const iovec; it only reads them.
        iov[i] = {const_cast<std::uint8_t*>(batch[i].bytes.data()), batch[i].bytes.size()};
        to[i] = to_sockaddr(batch[i].to);
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
        hdr[i].msg_hdr.msg_name = &to[i];
        hdr[i].msg_hdr.msg_namelen = sizeof to[i];
    }
    int sent = 0;
    do {
        sent = ::sendmmsg(s, hdr.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// Runs one batch call after another over the batch (at most MAX_BATCH
// each) until the batch is done or a call does less than its share;
// switches to one datagram per call at the first ENOSYS.
template <class item, class batch_fn, class single_fn>
int in_batches(socket_handle s, std::span<item> batch, std::atomic<bool>& missing, batch_fn one_batch,
               single_fn singly) noexcept {
    if (missing.load(std::memory_order_relaxed)) return singly(s, batch);
    const std::size_t limit = std::min<std::size_t>(batch.size(), INT_MAX);
    std::size_t total = 0;
    while (total < limit) {
        const auto part = batch.subspan(total, std::min(limit - total, MAX_BATCH));
        const int done = one_batch(s, part);
        if (done < 0) {
            if (total > 0) break;  // the failure comes again at the next call
            if (errno != ENOSYS) return -1;
            missing = true;
            return singly(s, batch);
        }
        total += static_cast<std::size_t>(done);
        if (static_cast<std::size_t>(done) < part.size()) break;  // the queue is empty, or one failed
    }
    return static_cast<int>(total);
}

}  // namespace

int receive_datagrams(socket_handle s, std::span<incoming_datagram> batch) noexcept {
    return in_batches(s, batch, RECEIVE_BATCH_MISSING, receive_batch,
                      [](socket_handle h, std::span<incoming_datagram> b) noexcept {
                          return detail::receive_datagrams_singly(h, b);
                      });
}

int send_datagrams(socket_handle s, std::span<const outgoing_datagram> batch) noexcept {
    return in_batches(s, batch, SEND_BATCH_MISSING, send_batch,
                      [](socket_handle h, std::span<const outgoing_datagram> b) noexcept {
                          return detail::send_datagrams_singly(h, b);
                      });
}

#else

int receive_datagrams(socket_handle s, std::span<incoming_datagram> batch) noexcept {
    return detail::receive_datagrams_singly(s, batch);
}

int send_datagrams(socket_handle s, std::span<const outgoing_datagram> batch) noexcept {
    return detail::send_datagrams_singly(s, batch);
}

#endif

}  // namespace tsn::platform
