// Sockets of the simulated nodes: IPv4 addresses, the shared receiver of time
// answers and a TCP connection with deadlines. POSIX sockets.
//
// Threads: a time_receiver runs one thread of its own and may be waited on
// from any number of node threads at once (one waiter per ID field). A
// tcp_link or udp_sender belongs to one thread.
#pragma once

#include <netinet/in.h>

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

namespace tsn::sim {

using bytes = std::vector<std::uint8_t>;

// The IPv4 address of host (a dotted quad or a name) with port; none and why
// when it cannot be resolved.
std::optional<sockaddr_in> resolve_ipv4(const std::string& host, int port, std::string& why);

// Seconds on a monotonic clock.
double mono_now() noexcept;

// "2 s", "0.5 s": a duration for messages.
std::string seconds_text(double s);

// A file descriptor closed on destruction.
class fd_guard {
public:
    fd_guard() = default;
    explicit fd_guard(int fd) noexcept : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    fd_guard(fd_guard&& o) noexcept : fd_(o.release()) {}
    fd_guard& operator=(fd_guard&& o) noexcept;
    ~fd_guard();
    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A node's UDP socket for its time requests. Port 0: not bound, so the
// system gives it a port at the first send; else bound to that port on all
// local addresses, as a real node sends from a fixed port. A node keeps it
// for all its requests.
class udp_sender {
public:
    // False and why when the socket cannot be made or the port is taken.
    bool open(std::string& why, int port = 0);
    bool send_to(const sockaddr_in& to, std::span<const std::uint8_t> data, std::string& why);

private:
    fd_guard fd_;
};

// The one receiver of time answers on this host: bound to the reply port on
// all local addresses, it hands each datagram to the node whose ID field
// (bytes 0..15) it carries. Datagrams for no waiting node are counted.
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

    fd_guard fd_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::map<std::string, std::deque<bytes>> waiting_;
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
    // Connects within timeout seconds.
    bool connect(const sockaddr_in& to, double timeout, std::string& why);
    // Sends all bytes, in writes of at most chunk bytes.
    io_result send_all(std::span<const std::uint8_t> data, double timeout, std::size_t chunk = 65536);
    // Reads exactly n bytes, or what came before the peer closed, the time-out or an error.
    io_result recv_exact(std::size_t n, double timeout);
    // Closes the sending direction and reads until the peer closes; what came
    // meanwhile is in data.
    io_result finish(double timeout);
    void close() noexcept { fd_ = fd_guard(); }

private:
    fd_guard fd_;
};

}  // namespace tsn::sim
