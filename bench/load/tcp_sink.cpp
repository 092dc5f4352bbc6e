// The physical limit of uploads on this machine: N clients send the bytes of
// one node visit each (authentication, retained memory, measurement block)
// over loopback TCP to a sink that only receives them, C at a time. The load
// benchmark prints this beside the station's own figure from the same run.
//
//   tcp_sink [--uploads N] [--concurrency C] [--json]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sum, 129040 bytes, ties both ends together: client sends this many on a connection, and sink
// counts a visit only when it read exactly this many.
constexpr std::size_t VISIT_BYTES = 40 + 552 + 128448;  // what one node sends in one visit

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        std::perror("tcp_sink: listen");
        std::exit(1);
    }
    // The address was bound with port 0, which lets the kernel pick a free port, so the number has
    // to be read back for the clients.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Receives every connection until its peer closes; one thread a connection.
void sink(int lfd, std::size_t uploads, std::atomic<std::size_t>& received) {
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < uploads; ++i) {
        const int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) break;
        readers.emplace_back([c, &received] {
            std::vector<char> buf(4096);
            std::size_t n = 0;
            for (;;) {
                const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
                if (r <= 0) break;
                n += static_cast<std::size_t>(r);
            }
            ::close(c);
            if (n == VISIT_BYTES) ++received;
        });
    }
    // Each reader holds a reference to received; joining them here makes the total final once main
    // has joined the sink thread.
    for (auto& t : readers) t.join();
}

// Each visit gets its own connection, opened only after the previous one was closed, so the number
// of client threads bounds how many uploads are being sent at once.
void client(std::uint16_t port, std::size_t count, const std::vector<char>& visit) {
    for (std::size_t i = 0; i < count; ++i) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::size_t done = 0;
            while (done < visit.size()) {
                // send may take less than it was offered, so done advances by what it accepted;
                // with full writes a visit is 31 pieces of 4096 bytes and one of 2064.
                // MSG_NOSIGNAL makes a closed peer an error return, not a SIGPIPE that would end
                // the process.
                const ssize_t w = ::send(s, visit.data() + done, std::min<std::size_t>(4096, visit.size() - done),
                                         MSG_NOSIGNAL);
                if (w <= 0) break;
                done += static_cast<std::size_t>(w);
            }
        }
        ::close(s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t uploads = 1000;
    std::size_t concurrency = 100;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--uploads" && i + 1 < argc) {
            uploads = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--concurrency" && i + 1 < argc) {
            concurrency = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--json") {
            json = true;
        } else {
            std::fprintf(stderr, "usage: tcp_sink [--uploads N] [--concurrency C] [--json]\n");
            return 2;
        }
    }
    // At least 1, because the shares below divide by it, and at most uploads, so that 50 uploads
    // at the default concurrency start 50 threads, not 100 with half of them idle.
    concurrency = std::max<std::size_t>(1, std::min(concurrency, uploads));
    std::uint16_t port = 0;
    const int lfd = listen_loopback(port);
    std::atomic<std::size_t> received{0};
    const std::vector<char> visit(VISIT_BYTES, 'x');

    const auto t0 = std::chrono::steady_clock::now();
    std::thread server(sink, lfd, uploads, std::ref(received));
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < concurrency; ++c) {
        // The shares must add up to uploads, the number of connections sink accepts. The remainder
        // goes one each to the first clients: 1000 uploads over 300 clients give 4 to the first
        // 100 and 3 to the other 200.
        const std::size_t share = uploads / concurrency + (c < uploads % concurrency ? 1 : 0);
        clients.emplace_back(client, port, share, std::cref(visit));
    }
    for (auto& t : clients) t.join();
    server.join();
    // Taken after the sink has joined its readers, so the time runs until the last bytes were
    // received, not merely handed to the kernel by send.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(lfd);
    const double rate = static_cast<double>(received.load()) / secs;
    if (json) {
        std::printf("{\"uploads\": %zu, \"received\": %zu, \"seconds\": %.3f, \"uploads_per_s\": %.1f}\n", uploads,
                    received.load(), secs, rate);
    } else {
        std::printf("tcp sink: %zu of %zu visits of %zu bytes received in %.3f s: %.1f uploads/s\n", received.load(),
                    uploads, VISIT_BYTES, secs, rate);
    }
    return received.load() == uploads ? 0 : 1;
}
