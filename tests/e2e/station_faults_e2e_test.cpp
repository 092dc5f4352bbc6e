// The real station against faults of its process: stopping by signal while
// data management or an upload worker waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim_run.h"

namespace tsn::testing {
namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// A TCP connection to the station's port on loopback; -1 when refused.
int connect_station() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(14665);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    ::close(s);
    return -1;
}

// A node's time request (ID field, seq, elapsed microseconds, nonce), sent
// to the station's time service from a port the system chooses. The station
// marks the node as between its time request and its upload.
bool send_time_request(const std::string& id) {
    std::string req(id);
    req.resize(16, '\0');
    req += std::string("\x40\0\0\0", 4) + std::string(4, '\0') + "\x11\x22\x33\x44";
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(14665);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::sendto(s, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(req.size());
    ::close(s);
    return ok;
}

class station_faults : public upload_run {
protected:
    static constexpr const char* PARAMS = "SAVE_ALL, yes\nFILE_TYPE, summary_csv\n";
};

// Stopped by signal while an upload worker waits for a node that sent a few
// bytes and then nothing (its read would wait 8 s), the station is gone
// within 2 s; the exit sequence keeps its 1 s pause after the exit message.
TEST_F(station_faults, a_signal_ends_the_wait_for_a_silent_node_at_once) {
    struct sig_case {
        int sig;
        int code;
    };
    for (const sig_case c : {sig_case{SIGTERM, 98}, sig_case{SIGINT, 99}}) {
        SCOPED_TRACE(c.sig);
        start_station("VERBOSE, yes\n" + std::string(PARAMS));
        const int s = connect_station();
        ASSERT_GE(s, 0);
        ASSERT_EQ(::send(s, "hello", 5, 0), 5);
        ASSERT_TRUE(p_->wait_for("#$ Launch TCP thread TCP-000000")) << p_->output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = steady::now();
        p_->signal(c.sig);
        EXPECT_EQ(p_->wait_exit(10.0), c.code) << p_->output();
        EXPECT_LT(seconds_since(t0), 3.0) << p_->output();
        ::close(s);
        p_.reset();
    }
}

// Data management waits while a node is between its time request and its
// upload; a node that asks for the time and never uploads holds it there.
TEST_F(station_faults, sigterm_ends_a_data_management_run_that_waits_for_a_node) {
    start_station("VERBOSE, yes\nSCHED30, disable\nDATA_SYNC, on\n" + std::string(PARAMS));
    const auto r = upload("--id SIM0001");
    ASSERT_EQ(r.code, 0) << r.text;
    ASSERT_TRUE(send_time_request("SIM0002"));
    ASSERT_TRUE(p_->wait_for("++ UDP: sim-2(ID=SIM0002)")) << p_->output();
    // Data management starts 15 s after the last upload ended, then waits.
    const auto at = p_->wait_for(" Data Management start", 40.0);
    ASSERT_TRUE(at) << p_->output();
    ASSERT_TRUE(p_->wait_for("** Stop data_manage", 10.0, *at)) << p_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(p_->output().find(" Data Management complete"), std::string::npos) << "still waiting";

    const auto t0 = steady::now();
    p_->signal(SIGTERM);
    EXPECT_EQ(p_->wait_exit(10.0), 98) << p_->output();
    EXPECT_LT(seconds_since(t0), 3.0) << p_->output();
    p_.reset();
}

}  // namespace
}  // namespace tsn::testing
