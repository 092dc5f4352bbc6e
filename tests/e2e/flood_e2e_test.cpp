// A flood of junk datagrams against the real station: its memory stays
// bounded, an entry made after the flood reaches the event log within
// seconds, the log stays within its limit, and the entries that found the
// event-log queue full (the log held up by a hanging share meanwhile) are
// counted in the log where they were dropped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.h"
#include "core/state.h"
#include "sim_run.h"
#include "udp_station_socket.h"

namespace tsn::testing {
namespace {

using steady = std::chrono::steady_clock;

constexpr int FLOOD = 1000000;           // datagrams at most
constexpr double FLOOD_SECONDS = 8.0;    // and for so long at most
// A generous bound on the station's peak memory: the bounded queues cost a
// few megabytes; unbounded, this flood takes more than 200 MB.
constexpr long long PEAK_KB_MAX = 150 * 1024;

// A peak of the process's memory from /proc/<pid>/status ("VmHWM"), in kB; -1 when unreadable.
long long peak_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

// Bytes waiting in the receive queue of the station's UDP socket (port
// 14665, from /proc/net/udp); -1 when it is not listed.
long long udp_backlog() {
    std::ifstream udp("/proc/net/udp");
    std::string line;
    std::getline(udp, line);  // the column names
    while (std::getline(udp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues;
        in >> slot >> local >> remote >> state >> queues;
        if (local.size() < 5 || local.substr(local.size() - 5) != ":3949") continue;
        const auto colon = queues.find(':');
        if (colon == std::string::npos) return -1;
        return std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
    return -1;
}

// Waits until the station has read every datagram the system kept for it:
// until then a datagram sent may find the queue full and be dropped by the
// system (a slow build takes a while over a flood).
bool flood_received(double timeout_s = 60.0) {
    const auto end = steady::now() + std::chrono::duration<double>(timeout_s);
    while (udp_backlog() != 0) {
        if (steady::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sends junk of every wrong length from 1 to 27 bytes in turn, so that no
// two entries in a row are alike: FLOOD datagrams or FLOOD_SECONDS, which
// comes first. The sender waits while the station's receive queue is long,
// so that the system drops few of them and the station gets the flood in
// full. How many were sent.
int flood(const udp_socket& s) {
    const std::string junk(27, 'j');
    const auto end = steady::now() + std::chrono::duration<double>(FLOOD_SECONDS);
    int sent = 0;
    for (int i = 0; i < FLOOD; ++i) {
        if (i % 512 == 0) {
            if (steady::now() > end) break;
            while (udp_backlog() > (4 << 20) && steady::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (s.send(std::string_view(junk).substr(0, static_cast<std::size_t>(1 + i % 27)))) ++sent;
    }
    return sent;
}

// A time request of an ID nobody registered, with sequence number seq: the
// station logs it, naming the sender.
std::string stranger_request(std::uint32_t seq) {
    std::string r = "NOBODY42";
    r.resize(16, '\0');
    for (int i = 0; i < 4; ++i) r += static_cast<char>(seq >> (8 * i));
    r.resize(28, '\0');
    return r;
}

// The last bytes of a text, for a failure message.
std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

class flood_run : public upload_run {
protected:
    void SetUp() override {
        // AddressSanitizer keeps freed memory (up to 256 MB) to catch late
        // uses; a flood frees much, which would count as the station's own.
        // The station started here keeps 16 MB at most.
        if (std::string_view(TSN_SANITIZE).find("address") != std::string_view::npos) {
            const char* given = std::getenv("ASAN_OPTIONS");
            std::string opts = given != nullptr ? given : "";
            if (opts.find("quarantine_size_mb") == std::string::npos) {
                ::setenv("ASAN_OPTIONS", (opts.empty() ? opts : opts + ":").append("quarantine_size_mb=16").c_str(), 1);
            }
        }
        upload_run::SetUp();
    }

    fs::path log_path() const { return app_ / "evtlog.txt"; }
    std::size_t log_lines() const { return split_lines(evtlog()).size(); }

    // Sends time requests of an unregistered ID from s, a new one every
    // 200 ms (the first may still find the event-log queue full while the
    // station works through the last of the flood), until the entry is in
    // the event log: true then, false after timeout_s.
    bool stranger_logged(const udp_socket& s, double timeout_s) {
        const std::string entry = "UDP: No valid tags.conf entry for tessarin NOBODY42 " + s.address();
        const auto end = steady::now() + std::chrono::duration<double>(timeout_s);
        for (std::uint32_t seq = 0; steady::now() < end; ++seq) {
            if (!s.send(stranger_request(seq))) return false;
            if (wait_log(entry, 0.2)) return true;
        }
        return false;
    }
};

TEST_F(flood_run, a_flood_costs_bounded_memory_and_delays_no_later_entry) {
    ASSERT_NO_FATAL_FAILURE(start_station("", 1));
    const udp_socket junk, stranger;
    ASSERT_TRUE(junk.ok() && stranger.ok());
    ASSERT_GT(flood(junk), 0);
    ASSERT_TRUE(flood_received());
    const auto flood_end = steady::now();
    EXPECT_TRUE(stranger_logged(stranger, 10.0)) << "no entry within 10 s of the flood's end; the console's last lines:\n"
                                                 << tail(p_->output());
    const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - flood_end).count();
    const long long peak = peak_kb(p_->pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, PEAK_KB_MAX) << "peak memory in kB";
    EXPECT_LE(log_lines(), LOG_MAX);
    RecordProperty("entry_after_flood_ms", std::to_string(after_ms));
    RecordProperty("peak_kb", std::to_string(peak));
}

// The event log on a share that hangs: its writer waits, the queue fills up
// and counts what it cannot keep; once the share answers again the log gets
// the kept entries, the count where they were dropped, and what came after.
TEST_F(flood_run, entries_beyond_the_queue_are_counted_where_they_were_dropped) {
    ASSERT_NO_FATAL_FAILURE(start_station("", 1));
    // A named pipe in the log's place holds the writer at its next write
    // until the test opens the other end (at the latest when the test ends,
    // so that the station can stop).
    const fs::path pipe = dir_ / "evtlog.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    fs::rename(pipe, log_path());
    struct release_at_end {
        fs::path path;
        ~release_at_end() {
            std::error_code ec;
            if (!fs::is_fifo(path, ec)) return;
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    } const release{log_path()};

    const udp_socket junk, stranger;
    ASSERT_TRUE(junk.ok() && stranger.ok());
    ASSERT_GT(flood(junk), 0);
    const long long peak = peak_kb(p_->pid());

    // The share answers: the writer reads an empty log and writes it anew.
    int writer = -1;
    for (const auto end = steady::now() + std::chrono::seconds(20); writer < 0 && steady::now() < end;) {
        writer = ::open(log_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0 && errno == ENXIO) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (writer < 0 && errno != ENXIO) break;
    }
    ASSERT_GE(writer, 0) << "the station never opened its log";
    ::close(writer);
    // Reading the pipe would hold this test in turn: wait for the new file.
    const auto end = steady::now() + std::chrono::seconds(10);
    std::error_code ec;
    while (!fs::is_regular_file(log_path(), ec) && steady::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::is_regular_file(log_path(), ec)) << "the log was not written anew";

    ASSERT_TRUE(flood_received());
    ASSERT_TRUE(stranger_logged(stranger, 10.0)) << tail(evtlog()) << "\nthe console's last lines:\n" << tail(p_->output());
    const std::string entry = "UDP: No valid tags.conf entry for tessarin NOBODY42 " + stranger.address();
    const std::string log = evtlog();
    std::smatch m;
    const std::regex dropped(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (\d+) event-log entries were dropped\n)");
    ASSERT_TRUE(std::regex_search(log, m, dropped));
    EXPECT_GT(std::stoul(m[1].str()), 0U);
    EXPECT_LT(log.find("entries were dropped"), log.find(entry)) << "where they were dropped";
    EXPECT_LE(log_lines(), LOG_MAX);
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, PEAK_KB_MAX) << "peak memory in kB";
    RecordProperty("dropped", m[1].str());
    RecordProperty("peak_kb", std::to_string(peak));
}

}  // namespace
}  // namespace tsn::testing
