// The station's web service: a read-only HTTP service on a thread of its
// own (one Asio io_context), answering /healthz, /metrics and the JSON API
// from copies of the station's state (web/station_view.h), by the rules of
// web/request_rules.h. It never takes a lock of the node path for longer
// than a copy, and its stop returns at once: connections still open are
// dropped.
//
// Limits: at most HTTP_MAX_CONNECTIONS connections at once (more are closed
// as soon as they are accepted), a request head of at most HTTP_HEADER_LIMIT
// bytes (431), HTTP_READ_LIMIT_S seconds to send it; a body is never read,
// and the connection is closed after each answer. Every answer carries the
// security headers (no script or style from elsewhere, no framing, no
// sniffing, no caching, no referrer).
//
// This header keeps Boost out of the rest of the station.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tsn {
class station;
}

namespace tsn::web {

inline constexpr std::size_t HTTP_MAX_CONNECTIONS = 64;
inline constexpr std::size_t HTTP_HEADER_LIMIT = 8192;
inline constexpr int HTTP_READ_LIMIT_S = 10;

class http_service {
public:
    // Binds host:port (port 0: one the system chooses) and starts serving
    // stn. token empty: no token is asked for. Throws (a std::runtime_error
    // kind) when the address cannot be bound.
    http_service(station& stn, const std::string& host, std::uint16_t port, std::string token);
    http_service(const http_service&) = delete;
    http_service& operator=(const http_service&) = delete;
    ~http_service();

    // The port bound.
    std::uint16_t port() const noexcept;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Starts the web service as the configuration in force says (HTTP_LISTEN,
// HTTP_TOKEN_FILE) and says so on the console and in the event log; none
// when it is off or cannot start (reported: the station goes on without it).
std::unique_ptr<http_service> start_http_service(station& stn);

}  // namespace tsn::web
