#include "platform/datagrams.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>

namespace tsn::platform {

namespace detail {

int receive_datagrams_singly(int fd, std::span<datagram_slot> slots) noexcept {
    const std::size_t limit = std::min<std::size_t>(slots.size(), INT_MAX);
    int got = 0;
    for (std::size_t i = 0; i < limit; ++i) {
        datagram_slot& s = slots[i];
        auto sender_len = static_cast<socklen_t>(s.sender_capacity);
        const ssize_t n = ::recvfrom(fd, s.data, s.capacity, MSG_DONTWAIT, static_cast<sockaddr*>(s.sender),
                                     s.sender != nullptr ? &sender_len : nullptr);
        if (n < 0) return got > 0 ? got : -1;  // a later read's failure comes again at the next call
        s.length = std::min(static_cast<std::size_t>(n), s.capacity);
        s.sender_length = s.sender != nullptr ? static_cast<std::size_t>(sender_len) : 0;
        ++got;
    }
    return got;
}

}  // namespace detail

#ifdef __linux__

namespace {

// The batch call is refused where a kernel or a sandbox lacks it: from the
// first refusal on, one datagram per call.
std::atomic<bool> BATCH_MISSING{false};

// Headers built on the stack per call: at most this many datagrams a call.
constexpr std::size_t MAX_BATCH = 64;

// One batch call for at most MAX_BATCH slots.
int receive_batch(int fd, std::span<datagram_slot> slots) noexcept {
    std::array<mmsghdr, MAX_BATCH> hdr{};
    std::array<iovec, MAX_BATCH> iov{};
    const std::size_t n = std::min(slots.size(), MAX_BATCH);
    for (std::size_t i = 0; i < n; ++i) {
        iov[i] = {slots[i].data, slots[i].capacity};
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
        hdr[i].msg_hdr.msg_name = slots[i].sender;
        hdr[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots[i].sender_capacity);
    }
    const int got = ::recvmmsg(fd, hdr.data(), static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(got, 0)); ++i) {
        slots[i].length = std::min<std::size_t>(hdr[i].msg_len, slots[i].capacity);
        slots[i].sender_length = hdr[i].msg_hdr.msg_namelen;
    }
    return got;
}

}  // namespace

int receive_datagrams(int fd, std::span<datagram_slot> slots) noexcept {
    if (BATCH_MISSING.load(std::memory_order_relaxed)) return detail::receive_datagrams_singly(fd, slots);
    const std::size_t limit = std::min<std::size_t>(slots.size(), INT_MAX);
    std::size_t total = 0;
    while (total < limit) {
        const auto part = slots.subspan(total, std::min(limit - total, MAX_BATCH));
        const int got = receive_batch(fd, part);
        if (got < 0) {
            if (total > 0) break;  // a later read's failure comes again at the next call
            if (errno != ENOSYS) return -1;
            BATCH_MISSING = true;
            return detail::receive_datagrams_singly(fd, slots);
        }
        total += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < part.size()) break;  // the queue is empty
    }
    return static_cast<int>(total);
}

#else

int receive_datagrams(int fd, std::span<datagram_slot> slots) noexcept {
    return detail::receive_datagrams_singly(fd, slots);
}

#endif

}  // namespace tsn::platform
