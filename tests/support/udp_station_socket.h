// A UDP socket on 127.0.0.1 for tests that talk to the real station's time
// service by hand: it sends to the station's port 14665 and receives what
// comes to its own port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tsn::testing {

// A UDP socket on 127.0.0.1 (port 0: one the system chooses) that sends to
// the station's time service.
class udp_socket {
public:
    explicit udp_socket(int port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
    ~udp_socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;

    bool ok() const noexcept { return bound_; }
    int port() const noexcept { return port_; }
    // The sender's address as the station writes it.
    std::string address() const { return "('127.0.0.1', " + std::to_string(port_) + ")"; }

    bool send(std::string_view bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(14665);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next datagram, or none within timeout_s.
    std::optional<std::string> receive(double timeout_s) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_;
    bool bound_ = false;
    int port_ = 0;
};

}  // namespace tsn::testing
