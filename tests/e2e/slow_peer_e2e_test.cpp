// Peers that trickle: four connections that each send a byte now and then
// never meet the station's read time-out. Each holds the upload workers
// launched after it (a worker stores after the one launched four launches
// earlier has ended), so without a bound on the whole session four of them
// hold back every upload. With SESSION_MAX the trickling connections are
// closed as silent ones, and the regular uploads behind them are stored.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "sim_run.h"

namespace tsn::testing {
namespace {

using steady = std::chrono::steady_clock;

constexpr int TRICKLERS = 4;
constexpr int NODES = 8;
constexpr int SESSION_MAX_S = 5;

class slow_peers : public upload_run {};

TEST_F(slow_peers, regular_uploads_are_stored_while_four_peers_trickle) {
    start_station("SAVE_ALL, yes\nFILE_TYPE, summary_csv\nSESSION_MAX, " + std::to_string(SESSION_MAX_S) + "\n", NODES);

    // Four connections, each sending a byte every half second for at most
    // 40 s (or until the station closes it): launched first, they are the
    // predecessors of the uploads that follow.
    std::atomic<bool> stop{false};
    std::atomic<int> closed{0};
    std::vector<std::thread> tricklers;
    for (int i = 0; i < TRICKLERS; ++i) {
        const int fd = connect_station(100);
        ASSERT_GE(fd, 0);
        const char first = 1;
        ASSERT_EQ(::send(fd, &first, 1, MSG_NOSIGNAL), 1);
        tricklers.emplace_back([fd, &stop, &closed] {
            const auto end = steady::now() + std::chrono::seconds(40);
            while (!stop && steady::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                const char b = 0;
                if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) {
                    ++closed;
                    break;
                }
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // their four workers run

    const auto t0 = steady::now();
    const sim_result fleet = run_sim("fleet --root " + root_.string() + " --nodes " + std::to_string(NODES) +
                                     " --concurrency " + std::to_string(NODES) + " --udp-timeout 2");
    EXPECT_EQ(fleet.code, 0) << fleet.text;

    // Every regular upload is stored, at most a session bound after the
    // tricklers' first bytes (and well before they would give up by themselves).
    std::size_t stored = 0;
    while (steady::now() - t0 < std::chrono::seconds(25)) {
        stored = files_in(root_ / "data").size();
        if (stored == static_cast<std::size_t>(NODES)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double took = std::chrono::duration<double>(steady::now() - t0).count();
    stop = true;
    for (auto& t : tricklers) t.join();
    EXPECT_EQ(stored, static_cast<std::size_t>(NODES)) << p_->output();
    const std::string out = p_->output();
    std::size_t timed_out = 0;
    for (auto at = out.find("): TCP timed-out"); at != std::string::npos; at = out.find("): TCP timed-out", at + 1)) {
        ++timed_out;
    }
    EXPECT_EQ(timed_out, static_cast<std::size_t>(TRICKLERS)) << out;
    EXPECT_TRUE(wait_log("Upload not complete within the session bound: connection closed")) << evtlog();
    std::cout << "[ slow ] " << NODES << " uploads behind " << TRICKLERS << " trickling peers stored within " << took
              << " s (session bound " << SESSION_MAX_S << " s)\n";
}

}  // namespace
}  // namespace tsn::testing
