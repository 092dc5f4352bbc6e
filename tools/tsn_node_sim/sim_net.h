// Sockets of the simulated nodes: IPv4 addresses, the shared receiver of time
// answers and a TCP connection with deadlines, on the station's platform
// sockets (so the simulator builds wherever the station does).
//
// Threads: a time_receiver runs one thread of its own and may be waited on
// from any number of node threads at once (one waiter per ID field). A
// tcp_link or udp_sender belongs to one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"

namespace tsn::sim {

using bytes = std::vector<std::uint8_t>;

// The IPv4 address of host (a dotted quad or a name) with port; none and why
// when it cannot be resolved.
std::optional<platform::ipv4_endpoint> resolve_ipv4(const std::string& host, int port, std::string& why);

// "127.0.0.1:14665": an address and port for messages.
std::string endpoint_text(const platform::ipv4_endpoint& e);

// Seconds on a monotonic clock.
double mono_now() noexcept;

// "2 s", "0.5 s": a duration for messages.
std::string seconds_text(double s);

// A node's UDP socket for its time requests. Port 0: not bound, so the
// system gives it a port at the first send; else bound to that port on all
// local addresses, as a real node sends from a fixed port. A node keeps it
// for all its requests.
class udp_sender {
public:
    // False and why when the socket cannot be made or the port is taken.
    bool open(std::string& why, int port = 0);
    bool send_to(const platform::ipv4_endpoint& to, std::span<const std::uint8_t> data, std::string& why);

private:
    platform::unique_socket socket_;
};

// The one receiver of time answers on this host: bound to the reply port on
// all local addresses, it hands each datagram to the node whose ID field
// (bytes 0..15) it carries. Datagrams for no waiting node are counted.
// A fleet's nodes ask at once, so the answers come in a burst: the socket
// has a large receive queue, the thread reads up to RX_BATCH datagrams per
// call, and each answer wakes only the node it is for.
class time_receiver {
public:
    ~time_receiver();
    // Binds and starts the thread; false and why when the port is taken.
    // Port 0: one the system chooses (see port()).
    bool start(int port, std::string& why);
    // The port bound, 0 before start().
    int port() const noexcept { return port_; }
    void stop();

    // Announces that the node with this ID field waits for answers; forgets
    // datagrams that arrived for it before. Call before sending the request.
    void expect(const std::string& field);
    // The next datagram for the field, or none at the deadline (mono_now() seconds).
    std::optional<bytes> wait(const std::string& field, double deadline);
    // The node waits no more.
    void forget(const std::string& field);

    std::size_t stray() const;

private:
    void run();

    platform::unique_socket socket_;
    int port_ = 0;
    std::thread thread_;
    // A waiting node: its answers and the condition it waits on. Map nodes
    // never move, so a waiter's condition stays put while others come and go.
    struct waiter {
        std::deque<bytes> answers;
        std::condition_variable arrived;
    };

    mutable std::mutex mu_;  // guards stop_, waiting_ and stray_
    bool stop_ = false;
    std::map<std::string, waiter> waiting_;
    std::size_t stray_ = 0;
};

enum class io_status { ok, closed, timeout, error };

struct io_result {
    io_status status = io_status::ok;
    bytes data;       // what arrived
    std::string why;  // for error
};

// One TCP connection of a node.
class tcp_link {
public:
    // Connects within timeout seconds. A refused connection (nothing listens
    // there) and a silent address are told apart in why, with the address.
    bool connect(const platform::ipv4_endpoint& to, double timeout, std::string& why);
    // Sends all bytes, in writes of at most chunk bytes.
    io_result send_all(std::span<const std::uint8_t> data, double timeout, std::size_t chunk = 65536);
    // Reads exactly n bytes, or what came before the peer closed, the time-out or an error.
    io_result recv_exact(std::size_t n, double timeout);
    // Closes the sending direction and reads until the peer closes; what came
    // meanwhile is in data.
    io_result finish(double timeout);
    void close() noexcept { socket_.reset(); }

private:
    platform::unique_socket socket_;
};

}  // namespace tsn::sim
