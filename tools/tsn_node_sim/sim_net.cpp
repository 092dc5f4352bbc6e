#include "sim_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/byte_view.h"

namespace tsn::sim {

namespace {

std::string errno_text(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

bool set_nonblocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL, 0);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// Milliseconds left until deadline, at least 0.
int ms_left(double deadline) {
    const double left = (deadline - mono_now()) * 1000.0;
    if (left <= 0.0) return 0;
    return static_cast<int>(std::min(std::ceil(left), 2147483647.0));
}

// Waits for events on fd until the deadline: 1 ready, 0 time-out, -1 error.
int wait_for(int fd, short events, double deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms_left(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return mono_now() >= deadline ? 0 : -2;
        return 1;
    }
}

const sockaddr* as_sockaddr(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

}  // namespace

double mono_now() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

fd_guard& fd_guard::operator=(fd_guard&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

fd_guard::~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<sockaddr_in> resolve_ipv4(const std::string& host, int port, std::string& why) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        why = "cannot resolve host '" + host + "': " + ::gai_strerror(rc);
        return std::nullopt;
    }
    a.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return a;
}

// ---- udp_sender ------------------------------------------------------------------

namespace {

// A UDP socket, bound to port on every local address unless bind is false
// (port 0: one the system chooses); an empty guard and why set when that
// fails. `use` names what the port is for, and `busy` is added when another
// program holds it.
fd_guard open_udp(bool bind_port, int port, const char* use, const char* busy, std::string& why) {
    fd_guard fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = errno_text("UDP socket", errno);
        return fd;
    }
    if (!bind_port) return fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), as_sockaddr(a), sizeof a) != 0) {
        const int e = errno;
        const std::string what = "UDP port " + std::to_string(port) + " for " + use;
        why = e == EADDRINUSE ? what + " is in use" + busy : errno_text(("binding " + what).c_str(), e);
        return fd_guard();
    }
    return fd;
}

}  // namespace

bool udp_sender::open(std::string& why, int port) {
    fd_ = open_udp(port != 0, port, "time requests", "", why);
    return static_cast<bool>(fd_);
}

bool udp_sender::send_to(const sockaddr_in& to, std::span<const std::uint8_t> data, std::string& why) {
    const ssize_t n = ::sendto(fd_.get(), data.data(), data.size(), 0, as_sockaddr(to), sizeof to);
    if (n < 0 || static_cast<std::size_t>(n) != data.size()) {
        why = errno_text("sending the time request", errno);
        return false;
    }
    return true;
}

// ---- time_receiver ---------------------------------------------------------------

time_receiver::~time_receiver() { stop(); }

bool time_receiver::start(int port, std::string& why) {
    fd_ = open_udp(true, port, "time answers", " (another simulator running?)", why);
    if (!fd_) return false;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &alen);
    port_ = ntohs(a.sin_port);
    set_nonblocking(fd_.get());
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void time_receiver::stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
    fd_ = fd_guard();
}

void time_receiver::run() {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, 50);
        if (r <= 0) continue;
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n < 0) continue;  // nothing there after all, or an ICMP error: go on
        const auto len = static_cast<std::size_t>(n);
        std::lock_guard lk(mu_);
        if (len < 16) {
            ++stray_;
            continue;
        }
        const std::string field(as_chars(buf).substr(0, 16));
        const auto it = waiting_.find(field);
        if (it == waiting_.end()) {
            ++stray_;
            continue;
        }
        it->second.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
        cv_.notify_all();
    }
}

void time_receiver::expect(const std::string& field) {
    std::lock_guard lk(mu_);
    waiting_[field].clear();
}

std::optional<bytes> time_receiver::wait(const std::string& field, double deadline) {
    std::unique_lock lk(mu_);
    for (;;) {
        auto& q = waiting_[field];
        if (!q.empty()) {
            bytes b = std::move(q.front());
            q.pop_front();
            return b;
        }
        const double left = deadline - mono_now();
        if (left <= 0.0) return std::nullopt;
        cv_.wait_for(lk, std::chrono::duration<double>(left));
    }
}

void time_receiver::forget(const std::string& field) {
    std::lock_guard lk(mu_);
    waiting_.erase(field);
}

std::size_t time_receiver::stray() const {
    std::lock_guard lk(mu_);
    return stray_;
}

// ---- tcp_link --------------------------------------------------------------------

bool tcp_link::connect(const sockaddr_in& to, double timeout, std::string& why) {
    fd_ = fd_guard(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_ || !set_nonblocking(fd_.get())) {
        why = errno_text("TCP socket", errno);
        return false;
    }
    const double deadline = mono_now() + timeout;
    if (::connect(fd_.get(), as_sockaddr(to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            why = errno_text("connecting", errno);
            return false;
        }
        int w = 0;
        while ((w = wait_for(fd_.get(), POLLOUT, deadline)) == -2) {
        }
        if (w == 0) {
            why = "connecting: no answer within " + seconds_text(timeout);
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (w < 0 || err != 0) {
            why = errno_text("connecting", w < 0 ? errno : err);
            return false;
        }
    }
    return true;
}

io_result tcp_link::send_all(std::span<const std::uint8_t> data, double timeout, std::size_t chunk) {
    io_result r;
    const double deadline = mono_now() + timeout;
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min(chunk, data.size() - done);
        const ssize_t n = ::send(fd_.get(), data.data() + done, want, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int w = 0;
            while ((w = wait_for(fd_.get(), POLLOUT, deadline)) == -2) {
            }
            if (w == 0) {
                r.status = io_status::timeout;
                r.why = "sending: the station took nothing for " + seconds_text(timeout);
                return r;
            }
            if (w < 0) {
                r.status = io_status::error;
                r.why = errno_text("sending", errno);
                return r;
            }
            continue;
        }
        r.status = (errno == EPIPE || errno == ECONNRESET) ? io_status::closed : io_status::error;
        r.why = errno_text("sending", errno);
        return r;
    }
    return r;
}

io_result tcp_link::recv_exact(std::size_t n, double timeout) {
    io_result r;
    const double deadline = mono_now() + timeout;
    std::array<std::uint8_t, 4096> buf{};
    while (r.data.size() < n) {
        const std::size_t want = std::min(buf.size(), n - r.data.size());
        const ssize_t got = ::recv(fd_.get(), buf.data(), want, 0);
        if (got > 0) {
            r.data.insert(r.data.end(), buf.begin(), buf.begin() + got);
            continue;
        }
        if (got == 0) {
            r.status = io_status::closed;
            return r;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int w = 0;
            while ((w = wait_for(fd_.get(), POLLIN, deadline)) == -2) {
            }
            if (w == 0) {
                r.status = io_status::timeout;
                return r;
            }
            if (w < 0) {
                r.status = io_status::error;
                r.why = errno_text("receiving", errno);
                return r;
            }
            continue;
        }
        // A reset by the station counts as its closing the connection.
        r.status = errno == ECONNRESET ? io_status::closed : io_status::error;
        r.why = errno_text("receiving", errno);
        return r;
    }
    return r;
}

io_result tcp_link::finish(double timeout) {
    ::shutdown(fd_.get(), SHUT_WR);
    // Anything up to a large bound; the station should send nothing more.
    io_result r = recv_exact(1U << 20, timeout);
    if (r.status == io_status::ok || (r.status == io_status::closed && !r.data.empty())) {
        r.status = io_status::error;
        r.why = "the station kept sending after the block (" + std::to_string(r.data.size()) + " bytes)";
    } else if (r.status == io_status::closed) {
        r.status = io_status::ok;
    }
    return r;
}

}  // namespace tsn::sim
