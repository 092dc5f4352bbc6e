// The real station against faults of its process: a second copy on the same
// station root, the pid files at exit, a station killed in the middle of a
// burst of uploads and started again, running out of descriptors, and
// stopping by signal while data management or an upload worker waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text_file.h"
#include "sim_run.h"

namespace tsn::testing {
namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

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

// The descriptors a process has open, by number.
std::vector<int> open_fds(pid_t pid) {
    std::vector<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        fds.push_back(std::stoi(e.path().filename().string()));
    }
    return fds;
}

class station_faults : public upload_run {
protected:
    fs::path pid_file() const { return root_ / "private" / "pid"; }
    fs::path app_pid_file() const { return app_ / "pid"; }

    // Every file under the test's folder named like a temporary file of an
    // atomic write (links are not followed).
    std::vector<fs::path> temp_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            if (is_atomic_temp_name(e.path().filename().string())) out.push_back(e.path());
        }
        return out;
    }

    static constexpr const char* PARAMS = "SAVE_ALL, yes\nFILE_TYPE, summary_csv\n";
};

TEST_F(station_faults, a_second_copy_on_the_same_root_stops_with_1_and_writes_nothing) {
    start_station(PARAMS);
    const std::string pid_text = std::to_string(p_->pid()) + "\n";
    ASSERT_EQ(read(pid_file()), pid_text);
    ASSERT_EQ(read(app_pid_file()), pid_text);
    ASSERT_TRUE(wait_log("Starting tessarin Base Station"));
    // The web service, started last, logs where it listens: the first
    // station's start is complete once that entry is there.
    ASSERT_TRUE(wait_log("Web service on"));
    const std::string log_before = evtlog();
    const auto report_time = fs::last_write_time(app_ / "appparam.txt");

    station_process second(dir_, station_process::mode::headless, {}, {}, false);
    ASSERT_EQ(second.wait_exit(20.0), 1) << second.output();
    EXPECT_NE(second.output().find("Another copy of Base Station App runs on this computer!!!"), std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("Starting tessarin"), std::string::npos) << second.output();

    EXPECT_EQ(read(pid_file()), pid_text);
    EXPECT_EQ(read(app_pid_file()), pid_text);
    EXPECT_EQ(evtlog(), log_before) << "no entry from the second copy";
    EXPECT_EQ(fs::last_write_time(app_ / "appparam.txt"), report_time) << "no report rewritten";

    // The first still serves.
    const auto r = upload("--id SIM0001");
    EXPECT_EQ(r.code, 0) << r.text;
    EXPECT_EQ(r.json.value("outcome", ""), "accepted") << r.text;
    EXPECT_FALSE(wait_upload_end("sim-1", "SIM0001", 0).empty()) << p_->output();
}

TEST_F(station_faults, an_orderly_exit_removes_the_pid_files_that_still_name_the_station) {
    start_station(PARAMS);
    // Another program has since written its own id into one of them: that one stays.
    write(app_pid_file(), "1\n");
    stop_station();
    EXPECT_FALSE(fs::exists(pid_file()));
    ASSERT_TRUE(fs::exists(app_pid_file()));
    EXPECT_EQ(read(app_pid_file()), "1\n");
}

// A console log that cannot be written (a folder stands in its place) is a
// fault outside the station: shown once, survived; the station stops only
// when told to, and then removes its pid files.
TEST_F(station_faults, a_console_log_that_cannot_be_written_is_survived) {
    write(root_ / "app_root.conf", "APP_ROOT, " + app_.string() + "\nDATA_GEN, 3\nCONLOG, yes\n");
    ASSERT_EQ(run_sim("provision --root " + root_.string() + " --nodes 1").code, 0);
    fs::create_directories(root_ / "private" / "console.log" / "in_the_way");
    station_process p(dir_, station_process::mode::headless);
    ASSERT_TRUE(p.wait_for("Console log: ")) << p.output();
    ASSERT_TRUE(station_process::wait_listening()) << p.output();
    ASSERT_TRUE(fs::exists(pid_file()));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 98) << p.output();  // it ran until told to stop
    EXPECT_EQ(p.output().find("Internal Error"), std::string::npos) << p.output();
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_FALSE(fs::exists(app_pid_file()));
}

TEST_F(station_faults, a_restart_after_a_kill_in_a_burst_of_uploads_removes_temporary_files) {
    start_station("SAVE_ALL, yes\nFILE_TYPE, csv\nDATA_SYNC, on\n", 20);
    // Kill once uploads are being stored.
    kill_in_a_burst(20, [this] { return files_in(root_ / "data").size() >= 2; });
    ASSERT_GE(files_in(root_ / "data").size(), 2U) << "no upload stored before the kill";

    // What a write cut short leaves, besides whatever the kill left, and
    // names that only look like it.
    write(root_ / "data" / "sim-1" / ".20240101_000000.csv.tmp-999999-1", "cut");
    write(root_ / "data" / "+plus_tsn" / "sim-2" / ".20240101_000000.tsn.tmp-999999-2", "cut");
    write(app_ / "sim-2" / ".20240101_000000.csv.tmp-999999-3", "cut");
    write(root_ / "private" / ".stat_history.tmp-999999-4", "cut");
    const std::vector<fs::path> look_alikes = {root_ / "data" / "sim-1" / ".notes.tmp-old", app_ / ".pid.tmp-1",
                                               root_ / "private" / "stat_history.tmp-1-1"};
    for (const auto& f : look_alikes) write(f, "keep");
    const std::size_t planted_and_left = temp_files().size();
    ASSERT_GE(planted_and_left, 4U);

    p_ = std::make_unique<station_process>(dir_, station_process::mode::headless);
    ASSERT_TRUE(p_->wait_for("UDP Responder starting")) << p_->output();
    EXPECT_TRUE(temp_files().empty()) << temp_files().front();
    for (const auto& f : look_alikes) EXPECT_TRUE(fs::exists(f)) << f;
    std::smatch m;
    const std::string out = p_->output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("# Removed (\\d+) temporary file\\(s\\) left by an interrupted write\n")))
        << out;
    EXPECT_EQ(std::stoul(m[1].str()), planted_and_left);
    EXPECT_EQ(out.find("!! Cannot"), std::string::npos) << out;
}

TEST_F(station_faults, out_of_descriptors_the_station_reports_and_serves_again) {
    // UndefinedBehaviorSanitizer checks a dynamic type by probing the
    // object's memory through a pipe of its own: without a free descriptor
    // every new type it checks is reported as invalid, and the report stops
    // the program.
    if (std::string_view(TSN_SANITIZE).find("undefined") != std::string_view::npos) {
        GTEST_SKIP() << "the sanitizer itself needs descriptors here";
    }
    start_station(PARAMS);
    const pid_t pid = p_->pid();
    rlimit lim{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max) << "the soft limit raised to the hard one";

    // A little above what the station uses now: a new descriptor gets the
    // lowest free number below the limit (descriptors it inherited may leave
    // gaps), so the limit leaves four numbers free.
    const auto fds = open_fds(pid);
    rlim_t limit = 0;
    while (limit - static_cast<rlim_t>(std::count_if(fds.begin(), fds.end(), [limit](int fd) {
               return static_cast<rlim_t>(fd) < limit;
           })) < 4) {
        ++limit;
    }
    const rlimit low{limit, limit};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<int> conns;
    std::optional<std::size_t> said;
    for (int i = 0; i < 64 && !said; ++i) {
        const int s = connect_station();
        if (s >= 0) conns.push_back(s);
        said = p_->wait_for("TCP: cannot accept a connection now (Too many open files); retrying", 0.3);
    }
    ASSERT_TRUE(said) << p_->output();
    EXPECT_TRUE(wait_log("TCP: cannot accept a connection now (Too many open files)")) << evtlog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "still running\n" << p_->output();

    for (int s : conns) ::close(s);
    // Once the connections are gone the station has descriptors again: a node visit is stored.
    sim_result r;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r = upload("--id SIM0001");
        if (r.code == 0) break;
    }
    EXPECT_EQ(r.code, 0) << r.text << "\n" << p_->output();
    EXPECT_FALSE(wait_upload_end("sim-1", "SIM0001", *said).empty()) << p_->output();
    EXPECT_EQ(p_->output().find("Internal Error"), std::string::npos) << p_->output();
}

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
// upload; a node that asks for the time and never uploads holds it there for
// its connect wait (MARK_CONNECT_WAIT, 20 s from its request).
TEST_F(station_faults, sigterm_ends_a_data_management_run_that_waits_for_a_node) {
    start_station("VERBOSE, yes\nSCHED30, disable\nDATA_SYNC, on\n" + std::string(PARAMS));
    const auto r = upload("--id SIM0001");
    ASSERT_EQ(r.code, 0) << r.text;
    // Asked late enough that its wait still runs when data management starts.
    std::this_thread::sleep_for(std::chrono::seconds(8));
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
