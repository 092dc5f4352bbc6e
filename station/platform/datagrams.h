// Receiving a batch of datagrams in one call where the system has one
// (recvmmsg on Linux), one datagram per call where it has not. Only the
// call and its result: what the datagrams mean is the caller's business.
//
// Threads: any thread, each with its own slots.
#pragma once

#include <cstddef>
#include <span>

namespace tsn::platform {

// One datagram's place in a batch. The caller sets the rooms; a receive
// fills in the lengths.
struct datagram_slot {
    void* data = nullptr;              // room for the datagram's bytes
    std::size_t capacity = 0;          // its size; a longer datagram is cut to it
    void* sender = nullptr;            // room for the sender's address (a sockaddr of the socket's family)
    std::size_t sender_capacity = 0;   // its size
    std::size_t length = 0;            // set: the bytes received, at most capacity
    std::size_t sender_length = 0;     // set: the size of the sender's address
};

// Reads up to slots.size() datagrams that are queued on socket fd, without
// waiting, into the slots from the first on. Returns how many, or -1 with
// errno set when the first read failed (EAGAIN/EWOULDBLOCK: none queued).
int receive_datagrams(int fd, std::span<datagram_slot> slots) noexcept;

namespace detail {
// The one-datagram-per-call way, also where a batch call exists (tests).
int receive_datagrams_singly(int fd, std::span<datagram_slot> slots) noexcept;
}  // namespace detail

}  // namespace tsn::platform
