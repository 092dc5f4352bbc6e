// Receiving and sending a batch of datagrams in one call where the system
// has one (recvmmsg and sendmmsg on Linux), one datagram per call where it
// has not (Windows; a Linux kernel or sandbox that refuses the batch call).
// Only the calls and their results: what the datagrams mean is the
// caller's business.
//
// Receiving never waits: on Linux by a flag of the call; on Windows, which
// has no such flag, the socket must be non-blocking (set_non_blocking).
//
// Threads: any thread, each with its own batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/sockets.h"

namespace tsn::platform {

// A datagram to receive: the caller's room, then what arrived.
struct incoming_datagram {
    std::span<std::uint8_t> room;  // a longer datagram is cut to it
    std::size_t length = 0;        // set: the bytes received, at most room.size()
    ipv4_endpoint from;            // set: the sender
};

// A datagram to send, and where to.
struct outgoing_datagram {
    std::span<const std::uint8_t> bytes;
    ipv4_endpoint to;
};

// Reads up to batch.size() datagrams that are queued on s, without waiting,
// into the batch from the first on. Returns how many, or -1 when the first
// read failed (last_socket_error(); would_block: none queued).
int receive_datagrams(socket_handle s, std::span<incoming_datagram> batch) noexcept;

// Sends the batch from the first on, in order. Returns how many were sent
// before the first that failed (all: batch.size()), or -1 when the first
// failed (last_socket_error()); the caller passes that one over and sends
// the rest with a further call.
int send_datagrams(socket_handle s, std::span<const outgoing_datagram> batch) noexcept;

namespace detail {
// The one-datagram-per-call ways, also where a batch call exists (tests).
int receive_datagrams_singly(socket_handle s, std::span<incoming_datagram> batch) noexcept;
int send_datagrams_singly(socket_handle s, std::span<const outgoing_datagram> batch) noexcept;
}  // namespace detail

}  // namespace tsn::platform
