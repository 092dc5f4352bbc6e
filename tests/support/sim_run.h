// End-to-end runs with simulated nodes: tsn_node_sim started as a child with
// its JSON output parsed, and a fixture that starts the real tsn_base
// (headless) on a generated station root with provisioned nodes, plays
// uploads against it and reads what it shows, logs and stores.
//
// One station at a time: the fixture's station holds the fixed ports, and a
// time answer reaches only one receiver on port 4000, so a test never runs
// tsn_node_sim while it holds port 4000 itself.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "station_process.h"
#include "station_tree.h"

namespace tsn::testing {

struct sim_result {
    int code = -1;
    nlohmann::json json;
    std::string text;
};

// Runs a shell command line: its exit code and its output (standard and
// error output together, as the command line directs them).
inline sim_result run_program(const std::string& cmd) {
    sim_result r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.text.append(buf.data(), n);
    const int st = ::pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs tsn_node_sim with the arguments; its JSON output parsed.
inline sim_result run_sim(const std::string& args) {
    sim_result r = run_program(std::string(TSN_NODE_SIM_BIN) + " " + args + " --json 2>&1");
    const auto at = r.text.find("\n{") == std::string::npos ? r.text.find('{') : r.text.find("\n{") + 1;
    const auto end = r.text.rfind("\n}");
    if (at != std::string::npos && end != std::string::npos && end > at) {
        r.json = nlohmann::json::parse(r.text.substr(at, end + 2 - at), nullptr, false);
    }
    return r;
}

// tsn_node_sim started in the background, its output (standard and error)
// into out; the caller waits for it.
inline pid_t spawn_sim(const std::string& args, const std::string& out = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string cmd = "exec " + std::string(TSN_NODE_SIM_BIN) + " " + args + " >'" + out + "' 2>&1";
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The local time of t (the test's time zone, which the station inherits).
inline std::string local_text(double t, const char* pattern = "%Y-%m-%d %H:%M:%S") {
    const auto secs = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// A UDP port free on all local addresses now (the system's choice), 0 when
// none could be had.
inline int free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

class upload_run : public station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        fs::create_directories(root_);
        src_port_ = free_udp_port();
        ASSERT_NE(src_port_, 0) << "no free UDP port for the nodes' time requests";
    }
    void TearDown() override {
        stop_station();
        station_test::TearDown();
    }

    // A station with `nodes` simulated nodes (SIM0001 = sim-1, ...) and the
    // given parameter lines; a schedule file when one is given (else the
    // simulator's default: every 30 minutes from midnight).
    void start_station(const std::string& params, int nodes = 2, const std::string& schedule = "") {
        write(root_ / "app_root.conf", "APP_ROOT, " + app_.string() + "\nDATA_GEN, 3\n" + params);
        if (!schedule.empty()) write(root_ / "schedule.conf", schedule);
        const auto prov = run_sim("provision --root " + root_.string() + " --nodes " + std::to_string(nodes));
        ASSERT_EQ(prov.code, 0) << prov.text;
        p_ = std::make_unique<station_process>(dir_, station_process::mode::headless);
        ASSERT_TRUE(p_->wait_for("UDP Responder starting")) << p_->output();
        ASSERT_TRUE(station_process::wait_listening()) << p_->output();
    }

    // Stops a running station as the operator would (SIGTERM, exit code 98).
    void stop_station() {
        if (!p_) return;
        p_->signal(SIGTERM);
        EXPECT_EQ(p_->wait_exit(), 98) << p_->output();
        p_.reset();
    }

    // One visit of a node. Every node of the test sends its time requests
    // from one fixed port, as a real node does: the station drops a request
    // that follows one of the same node from another port with nothing in
    // between, as two uploads of a node in a row would otherwise send them.
    // A time request that is not answered (a node with a wrong key) costs
    // two tries of a second.
    sim_result upload(const std::string& extra) {
        return run_sim("upload --root " + root_.string() + " --src-port " + std::to_string(src_port_) +
                       " --udp-timeout 1 " + extra);
    }

    // Position in the console output from which a following step's lines are searched.
    std::size_t mark() { return p_->output().size(); }

    // Waits for the one-line summary that ends the evaluation of an upload
    // (after storing) and returns the console output of that upload, from
    // `from` to the end of the summary line; empty when it did not come.
    std::string wait_upload_end(const std::string& tag, const std::string& id, std::size_t from) {
        const auto at = p_->wait_for(">> " + tag + "=" + id + " ", 30.0, from);
        if (!at) return {};
        const auto line_end = p_->wait_for("\n", 5.0, *at);
        const std::string& out = p_->output();
        return out.substr(from, (line_end ? *line_end : out.size()) - from);
    }

    std::string evtlog() const {
        std::error_code ec;
        return fs::exists(app_ / "evtlog.txt", ec) ? read(app_ / "evtlog.txt") : std::string();
    }

    // Waits until the event log holds text (entries are written by the
    // station's log thread, a little after the event).
    bool wait_log(std::string_view text, double timeout_s = 20.0) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            if (evtlog().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // A burst of uploads from `nodes` nodes at once (five rounds); the
    // station is killed (SIGKILL) once stored() holds, or after 60 s, and
    // the burst with it.
    void kill_in_a_burst(int nodes, const std::function<bool()>& stored) {
        const std::string n = std::to_string(nodes);
        const pid_t fleet =
            spawn_sim("fleet --root " + root_.string() + " --nodes " + n + " --rounds 5 --concurrency " + n + " --udp-timeout 1");
        ASSERT_GT(fleet, 0);
        const auto t0 = std::chrono::steady_clock::now();
        while (!stored() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        p_->signal(SIGKILL);
        EXPECT_EQ(p_->wait_exit(), 128 + SIGKILL);
        ::kill(fleet, SIGKILL);
        int st = 0;
        ::waitpid(fleet, &st, 0);
        p_.reset();
    }

    std::vector<fs::path> files_in(const fs::path& dir) const {
        std::vector<fs::path> out;
        if (!fs::exists(dir)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(e.path());
        }
        return out;
    }

    std::unique_ptr<station_process> p_;
    int src_port_ = 0;  // of the nodes' time requests
};

}  // namespace tsn::testing
