// The web service's HTTP server: the one translation unit with Boost.Beast
// and Asio. One io_context on one thread; each connection reads one request
// head, gets its answer (web/routes.h) and is closed.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/state.h"
#include "web/history_routes.h"
#include "web/http_service.h"
#include "web/routes.h"

namespace tsn::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Inline scripts and styles are blocked by this policy, so pages must load them from files of this
// service; only images may also be data: URLs.
constexpr std::string_view CSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

struct shared_state {
    station& stn;
    std::string token;
    std::size_t live = 0;         // connections open (the service's thread only)
    sparkline_cache sparklines{};  // the service's thread only
};

// Lives through its pending operation: each completion handler holds a shared_ptr to it, and when
// the last handler is gone the destructor closes the socket and lowers the count. It must
// therefore be made with make_shared before start() is called, since shared_from_this needs an
// owner.
class connection : public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket s, shared_state& sh) : stream_(std::move(s)), sh_(sh) { ++sh_.live; }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection() { --sh_.live; }

    void start() {
        parser_.header_limit(static_cast<std::uint32_t>(HTTP_HEADER_LIMIT));
        // One deadline for the whole head: bytes that trickle in do not extend it.
        stream_.expires_after(std::chrono::seconds(HTTP_READ_LIMIT_S));
        http::async_read_header(stream_, buf_, parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

private:
    void on_head(beast::error_code ec) {
        if (ec == http::error::header_limit) return send(error_answer(431), false);
        // The category is compared, not the code, so every other error of Beast's HTTP parser is
        // answered 400. A timeout belongs to another category and falls through to the silent
        // drop.
        if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
            return send(error_answer(400), false);
        }
        if (ec) return;  // silent, timed out or gone: the connection is dropped
        const auto& req = parser_.get();
        // The views point into the parser's own storage, which is a member and stays unchanged
        // while the answer is made.
        request_view r{std::string_view(req.method_string().data(), req.method_string().size()),
                       std::string_view(req.target().data(), req.target().size()), std::nullopt};
        if (const auto it = req.find(http::field::authorization); it != req.end()) {
            r.authorization = std::string_view(it->value().data(), it->value().size());
        }
        answer a;
        // An exception leaving a handler would pass through run() and out of the thread's
        // function, which ends the process; here it costs one request a 500.
        try {
            a = answer_for(sh_.stn, r, sh_.token, &sh_.sparklines);
        } catch (const std::exception&) {
            a = error_answer(500);
        }
        send(std::move(a), req.method() == http::verb::head);
    }

    void send(answer a, bool head) {
        res_.result(static_cast<unsigned>(a.status));
        res_.version(11);
        res_.set(http::field::server, "tsn_base");
        res_.set(http::field::content_type, a.content_type);
        res_.set("Content-Security-Policy", CSP);
        res_.set("X-Content-Type-Options", "nosniff");
        res_.set(http::field::cache_control, "no-store");
        res_.set("X-Frame-Options", "DENY");
        res_.set("Referrer-Policy", "no-referrer");
        res_.set(http::field::connection, "close");
        if (a.status == 405) res_.set(http::field::allow, "GET, HEAD");
        if (a.status == 401) res_.set(http::field::www_authenticate, "Bearer");
        if (!a.content_disposition.empty()) res_.set(http::field::content_disposition, a.content_disposition);
        // Set before the body is moved away, and for HEAD as well, which thus reports the length
        // GET would have without sending the body.
        res_.content_length(a.body.size());
        if (!head) res_.body() = std::move(a.body);
        res_.keep_alive(false);
        // Starts the time afresh for the write, so the time spent on making the answer is not
        // taken from it.
        stream_.expires_after(std::chrono::seconds(HTTP_READ_LIMIT_S));
        // The write goes on after send() returns, so the response and the serializer that refers
        // to it are members, not locals. Once the handler has shut down the sending side, its
        // shared_ptr goes and the connection ends.
        http::async_write(stream_, serializer_.emplace(res_), [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    beast::tcp_stream stream_;
    shared_state& sh_;
    // 8192 + 1024 = 9216 bytes, more than the header limit, so an overlong head meets the parser's
    // limit and its 431 before the buffer is full.
    beast::flat_buffer buf_{HTTP_HEADER_LIMIT + 1024};
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> res_;
    // Made only in send(), because a serializer is bound to its message when it is constructed.
    std::optional<http::response_serializer<http::string_body>> serializer_;
};

}  // namespace

struct http_service::impl {
    impl(station& stn, std::string token) : sh{stn, std::move(token)} {}

    // One accept is pending at a time, and each handler starts the next, directly or after the
    // pause. Only operation_aborted ends the chain.
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {  // out of descriptors, say: try again in a moment instead of spinning
                pause.expires_after(std::chrono::milliseconds(100));
                pause.async_wait([this](beast::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            // The surplus socket is closed before a connection is made for it, so it never enters
            // the count.
            if (sh.live >= HTTP_MAX_CONNECTIONS) {
                beast::error_code ignored;
                s.close(ignored);
            } else {
                std::make_shared<connection>(std::move(s), sh)->start();
            }
            accept();
        });
    }

    // Declared before the acceptor and the timer, which are built on it and must be destroyed
    // before it.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer pause{ioc};
    shared_state sh;
    std::thread thread;
};

http_service::http_service(station& stn, const std::string& host, std::uint16_t port, std::string token)
    : impl_(std::make_unique<impl>(stn, std::move(token))) {
    // Takes a numeric IPv4 address only; a host name is not resolved but makes this throw.
    const tcp::endpoint at(asio::ip::make_address_v4(host), port);
    impl& m = *impl_;
    m.acceptor.open(at.protocol());
#ifndef _WIN32
    // A restart binds again at once; on Windows the same option would let another program take the port.
    m.acceptor.set_option(asio::socket_base::reuse_address(true));
#endif
    m.acceptor.bind(at);
    m.acceptor.listen(asio::socket_base::max_listen_connections);
    // The first accept has to be pending before the thread starts, as run() returns at once when
    // there is no work. Everything that can fail to bind has by then thrown in the caller.
    m.accept();
    m.thread = std::thread([&m] {
        set_this_thread_name("HTTP");
        m.ioc.run();
    });
}

http_service::~http_service() {
    impl_->ioc.stop();
    // Waits for a handler still running; destroying a std::thread that is still joinable would
    // terminate the process.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t http_service::port() const noexcept {
    beast::error_code ec;
    // On an error the endpoint is a default one, so the result is 0 and nothing is thrown.
    return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace tsn::web
