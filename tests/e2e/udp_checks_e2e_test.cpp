// The time service of the real station against datagrams made by hand: the
// checks that drop a request (empty, wrong length, the same bytes again, the
// same ID from another sender, an ID nobody registered, a node without key,
// a nonce the station issued to an upload connection), the warning about a
// node that keeps asking, and the answers to the valid requests, received on
// port 4000 and verified with the node's key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/digest.h"
#include "sim_run.h"
#include "udp_station_socket.h"

namespace tsn::testing {
namespace {

std::string u32le(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// The 16-byte ID field: the ID, then NUL bytes.
std::string id_field(std::string_view id) {
    std::string f(id.substr(0, 16));
    f.resize(16, '\0');
    return f;
}

// A time request: ID field, seq, elapsed microseconds and nonce.
std::string time_request(std::string_view field, std::uint32_t seq, std::uint32_t elapsed_us, std::uint32_t nonce) {
    return std::string(field) + u32le(seq) + u32le(elapsed_us) + u32le(nonce);
}

// An upload connection to the station, as a host that has no key opens it.
class tcp_connection {
public:
    tcp_connection() : fd_(connect_station(100)) {}
    ~tcp_connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    tcp_connection(const tcp_connection&) = delete;
    tcp_connection& operator=(const tcp_connection&) = delete;

    bool ok() const noexcept { return fd_ >= 0; }
    bool send(std::string_view bytes) const {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until n bytes came, the station closed or timeout_s passed; what came.
    std::string receive(std::size_t n, double timeout_s) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        while (got.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[4096];
            const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    // True when the station closes the connection without sending more within timeout_s.
    bool closed_by_station(double timeout_s) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return false;
        char c = 0;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

private:
    int fd_;
};

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class udp_checks : public upload_run {
protected:
    // The node's 64-byte key from its key file.
    std::string key_of(const std::string& id) const { return read(root_ / "connection_keys" / (id + ".key")).substr(16); }

    // Sends a datagram that the station must drop with text: the text on the
    // console and in the event log.
    void expect_dropped(const udp_socket& from, std::string_view bytes, const std::string& text) {
        const std::size_t at = mark();
        ASSERT_TRUE(from.send(bytes));
        EXPECT_TRUE(p_->wait_for(text, 20.0, at)) << text << "\n" << p_->output().substr(at);
        EXPECT_TRUE(wait_log(text)) << text << "\n" << evtlog();
    }

    // Sends a valid request of the node with this ID field and checks that
    // the next datagram on port 4000 is its answer. seq is a multiple of 64,
    // so every key window mask that keeps low bits of seq selects key bytes
    // 0 to 31. Returns the console output since the request.
    std::string expect_answered(const udp_socket& from, std::string_view field, std::uint32_t seq,
                                std::uint32_t elapsed_us, std::uint32_t nonce, const std::string& tag,
                                const std::string& id) {
        const std::string request = time_request(field, seq, elapsed_us, nonce);
        const std::string key = key_of(id);
        const std::size_t at = mark();
        const double sent = wall_now();
        EXPECT_TRUE(from.send(request));
        const auto answer = answers_->receive(20.0);
        const double received = wall_now();
        if (!answer) {
            ADD_FAILURE() << "no answer to " << id << "\n" << p_->output().substr(at);
            return {};
        }
        ++answered_;
        EXPECT_EQ(answer->size(), 52U);
        if (answer->size() != 52U) return {};
        EXPECT_EQ(answer->substr(0, 20), request.substr(0, 20)) << "the answer repeats ID field and seq";

        // Station time at reception less the elapsed time the node reported.
        std::uint64_t bits = 0;
        for (std::size_t i = 8; i-- > 0;) bits = (bits << 8) | static_cast<std::uint8_t>((*answer)[20 + i]);
        const double elapsed = 0.000001 * elapsed_us;
        const double answer_time = std::bit_cast<double>(bits);
        EXPECT_GE(answer_time, sent - elapsed - 0.001);
        EXPECT_LE(answer_time, received - elapsed + 0.001);

        const std::string digest_input =
            request.substr(0, 16) + request.substr(24, 4) + answer->substr(28, 4) + key.substr(0, 32);
        EXPECT_TRUE(answer->substr(32, 16) == md5_bytes(digest_input)) << "digest made with the node's key";
        last_answer_ = *answer;

        char tail[64];
        std::snprintf(tail, sizeof tail, ",%10u, %.3f, ", seq, elapsed);
        const std::string line = "++ UDP: " + tag + "(ID=" + id + ") ";
        EXPECT_TRUE(p_->wait_for(line, 20.0, at)) << p_->output().substr(at);
        const std::string out = p_->output().substr(at);
        EXPECT_NE(out.find(from.address() + tail), std::string::npos) << out;
        return out;
    }

    std::unique_ptr<udp_socket> answers_;
    int answered_ = 0;
    std::string last_answer_;  // of the last expect_answered
};

TEST_F(udp_checks, each_check_drops_its_datagram_and_valid_requests_are_answered) {
    start_station("", 2);
    answers_ = std::make_unique<udp_socket>(4000);
    ASSERT_TRUE(answers_->ok()) << "port 4000 taken";
    const udp_socket a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string sim1 = id_field("SIM0001"), sim2 = id_field("SIM0002");
    const std::string warn = "UDP: sim-1(SIM0001) Warning: Possible keyfile unmatch";
    const std::string other_sender =
        "UDP: same ID SIM0001 sent from different addresses " + b.address() + " & " + a.address();

    expect_dropped(a, "", "UDP: empty packet");
    expect_dropped(a, std::string(27, 'x'), "UDP: invalid data length 27");
    expect_dropped(a, std::string(29, 'x'), "UDP: invalid data length 29");

    expect_answered(a, sim1, 0, 1500000, 0x01010101, "sim-1", "SIM0001");  // first request of SIM0001
    // The same bytes again, from any sender.
    expect_dropped(b, time_request(sim1, 0, 1500000, 0x01010101), "UDP: Same date repeated");
    // A new request of SIM0001 from the sender of the previous datagram.
    expect_answered(b, sim1, 64, 0, 0x02020202, "sim-1", "SIM0001");  // second
    // Then from another sender, with nothing in between.
    {
        const std::size_t at = mark();
        const std::string r3 = time_request(sim1, 128, 0, 0x03030303);
        expect_dropped(a, r3, other_sender);
        // The datagram follows on the console, bytes that are not printable escaped.
        EXPECT_TRUE(p_->wait_for("SIM0001\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x80\\x00\\x00\\x00", 20.0, at))
            << p_->output().substr(at);
    }
    // A request of another node in between: SIM0001 from the other sender is answered.
    expect_answered(b, sim2, 192, 0, 0x04040404, "sim-2", "SIM0002");
    {
        const std::string out = expect_answered(a, sim1, 256, 0, 0x05050505, "sim-1", "SIM0001");
        EXPECT_NE(out.find(warn), std::string::npos) << "the third request within the window: " << out;
        EXPECT_TRUE(wait_log(warn)) << evtlog();
    }
    // A datagram of another sender that fails an earlier check still counts
    // as the previous one.
    expect_dropped(b, "short", "UDP: invalid data length 5");
    expect_dropped(a, time_request(sim1, 320, 0, 0x06060606), other_sender);
    {
        const std::string out = expect_answered(a, sim1, 384, 0, 0x07070707, "sim-1", "SIM0001");
        EXPECT_NE(out.find(warn), std::string::npos) << "shown at every further request: " << out;
    }

    expect_dropped(a, time_request(std::string("\xC3\x28\xFF\xFE", 4) + std::string(12, '\0'), 448, 0, 0x08080808),
                   "UDP: No valid tags.conf entry for tessarin ");
    expect_dropped(a, time_request(id_field("NOBODY9"), 512, 0, 0x09090909),
                   "UDP: No valid tags.conf entry for tessarin NOBODY9");
    // Still serving, from a new sender.
    const udp_socket c;
    expect_answered(c, sim2, 576, 0, 0x0A0A0A0A, "sim-2", "SIM0002");

    // The warning was logged once, each drop for another sender; "++ UDP"
    // lines only for the answered requests.
    const std::string log = evtlog();
    EXPECT_EQ(log.find(warn), log.rfind(warn)) << log;
    const auto first = log.find(other_sender);
    EXPECT_NE(first, log.rfind(other_sender)) << log;
    std::size_t lines = 0;
    const std::string& out = p_->output();
    for (auto at = out.find("++ UDP: "); at != std::string::npos; at = out.find("++ UDP: ", at + 1)) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(answered_)) << out;
    EXPECT_FALSE(answers_->receive(0.0)) << "no answer to a dropped datagram";
}

// The answer's digest over a nonce has the shape of the proof a connection
// asks for over the station's nonce: MD5(ID field, nonce, value, key bytes 0
// to 31). A host without the key reads the nonce of a connection it opened,
// asks for the time with that nonce and seq 0 (the key window from byte 0),
// and would send the answer's cnonce and digest as its packet's value and
// digest. The station answers no such request, and the connection fails.
TEST_F(udp_checks, a_request_over_the_nonce_of_a_connection_gets_no_proof) {
    start_station("", 2);
    answers_ = std::make_unique<udp_socket>(4000);
    ASSERT_TRUE(answers_->ok()) << "port 4000 taken";
    const udp_socket a;
    ASSERT_TRUE(a.ok());
    const std::string sim1 = id_field("SIM0001");

    const tcp_connection conn;
    ASSERT_TRUE(conn.ok()) << p_->output();
    ASSERT_TRUE(conn.send(sim1 + std::string(20, '\0') + u32le(0x0D0C0B0A)));
    const std::string challenge = conn.receive(40, 20.0);
    ASSERT_EQ(challenge.size(), 40U) << p_->output();
    const std::string nonce = challenge.substr(36, 4);

    const std::string reflected = sim1 + u32le(0) + u32le(0) + nonce;
    expect_dropped(a, reflected,
                   "UDP: time request of sim-1(SIM0001) from " + a.address() +
                       " refused: its nonce is one this station issued to a TCP connection");
    const auto leaked = answers_->receive(1.0);
    EXPECT_FALSE(leaked) << "no answer to a request over the connection's nonce";

    // The node's own requests are answered all the while.
    expect_answered(a, sim1, 64, 0, 0x0E0E0E0E, "sim-1", "SIM0001");
    ASSERT_EQ(last_answer_.size(), 52U);

    // The host sends what it has: the answer over the connection's nonce
    // had there been one, else one over a nonce of its own.
    const std::string proof = leaked && leaked->size() == 52U ? *leaked : last_answer_;
    const std::size_t at = mark();
    const std::string image(512, '\0');
    ASSERT_TRUE(conn.send(sim1 + proof.substr(28, 4) + proof.substr(32, 16) + std::string(4, '\0') + image));
    EXPECT_TRUE(conn.closed_by_station(20.0)) << "no retained-memory reply\n" << p_->output().substr(at);
    EXPECT_TRUE(p_->wait_for("SIM0001 (127.0.0.1): Authentication fail.", 20.0, at)) << p_->output().substr(at);
    EXPECT_TRUE(wait_log("SIM0001 (127.0.0.1): Authentication fail.")) << evtlog();
    EXPECT_TRUE(files_in(root_ / "data").empty()) << p_->output();
    for (const auto& f : files_in(app_)) EXPECT_NE(f.extension(), ".csv") << f;
    EXPECT_FALSE(answers_->receive(0.0));
}

// A node in the node list without a key survives only when the cross-check
// of key files against the node list cannot run: its report file may not be
// written (access denied, which the station tolerates). File modes bind only
// a station that is not root, so the station runs unprivileged here.
TEST_F(udp_checks, a_registered_node_without_key_is_dropped) {
    fs::create_directories(root_);
    write(root_ / "app_root.conf", "APP_ROOT, " + app_.string() + "\nDATA_GEN, 0\n");
    ASSERT_EQ(run_sim("provision --root " + root_.string() + " --nodes 1").code, 0);
    write(root_ / "tags.conf", read(root_ / "tags.conf") + "nokey-1, NOKEY01\n");
    write(app_ / "key_vs_tags.txt", "held by another program\n");
    open_tree(dir_);
    fs::permissions(app_ / "key_vs_tags.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const int rc = run_unprivileged([&] {
        station_process p(dir_, station_process::mode::headless);
        if (!p.wait_for("UDP Responder starting")) return 1;
        const udp_socket s;
        if (!s.ok() || !s.send(time_request(id_field("NOKEY01"), 0, 0, 0x0B0B0B0B))) return 2;
        if (!p.wait_for("UDP: No valid keyfile for tessarin NOKEY01")) return 3;
        if (!wait_log("UDP: No valid keyfile for tessarin NOKEY01")) return 4;
        p.signal(SIGTERM);
        return p.wait_exit() == 98 ? 0 : 5;
    });
    if (rc == -1) GTEST_SKIP() << "cannot drop root privileges here";
    EXPECT_EQ(rc, 0) << "1: no start, 2: not sent, 3: not dropped with the no-key message, 4: not logged, 5: exit code";
}

}  // namespace
}  // namespace tsn::testing
