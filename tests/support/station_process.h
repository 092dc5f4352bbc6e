// The real tsn_base started by a test: in a given working directory, either
// headless (standard input /dev/null, output into a pipe; the error output
// into the same pipe or into a file of its own), on a pseudo-terminal (keys
// written to it, the screen read from it), or with only its output on a
// pseudo-terminal (standard input /dev/null, as a service started from a
// terminal). The test waits for texts in the output, sends signals and keys,
// and collects the exit code; a station still running when the object goes
// is killed.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tsn::testing {

// A TCP connection to the station's port on loopback, tried up to `tries`
// times 50 ms apart (the port opens just after the service threads announce
// themselves); -1 when it stays refused.
inline int connect_station(int tries = 1) {
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(14665);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
        ::close(s);
    }
    return -1;
}

class station_process {
public:
    enum class mode { headless, pty, pty_output };

    // err_file (headless only): where the error output goes instead of the pipe.
    station_process(const std::filesystem::path& workdir, mode m, std::vector<std::string> args = {},
                    std::vector<std::string> env = {}, bool wait_free = true,
                    const std::filesystem::path& err_file = {}) {
        if (wait_free) wait_ports_free();
        if (m == mode::pty || m == mode::pty_output) {
            winsize ws{};
            ws.ws_row = 50;
            ws.ws_col = 200;
            pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
            if (pid_ == 0) {
                if (m == mode::pty_output) {
                    const int null_fd = ::open("/dev/null", O_RDONLY);
                    ::dup2(null_fd, 0);
                    ::close(null_fd);
                }
                exec_child(workdir, args, env);
            }
        } else {
            int p[2];
            if (::pipe(p) != 0) return;
            pid_ = ::fork();
            if (pid_ == 0) {
                ::close(p[0]);
                const int null_fd = ::open("/dev/null", O_RDONLY);
                ::dup2(null_fd, 0);
                ::dup2(p[1], 1);
                if (err_file.empty()) {
                    ::dup2(p[1], 2);
                } else {
                    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    ::dup2(err_fd, 2);
                }
                exec_child(workdir, args, env);
            }
            ::close(p[1]);
            fd_ = p[0];
        }
    }

    station_process(const station_process&) = delete;
    station_process& operator=(const station_process&) = delete;

    ~station_process() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    bool started() const noexcept { return pid_ > 0 && fd_ >= 0; }
    pid_t pid() const noexcept { return pid_; }
    // The pipe, or the master side of the pseudo-terminal.
    int fd() const noexcept { return fd_; }

    // Everything the station wrote so far.
    const std::string& output() {
        drain(0);
        return out_;
    }

    // Waits until text appears in the output after position from (or the
    // time-out passes); the position just after it, or none.
    std::optional<std::size_t> wait_for(std::string_view text, double timeout_s = 20.0, std::size_t from = 0) {
        const auto end = clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            const auto at = out_.find(text, from);
            if (at != std::string::npos) return at + text.size();
            const auto left = std::chrono::duration<double>(end - clock::now()).count();
            if (left <= 0 || eof_) return std::nullopt;
            drain(std::min(left, 0.2));
        }
    }

    void send_keys(std::string_view keys) { (void)!::write(fd_, keys.data(), keys.size()); }
    void signal(int sig) { ::kill(pid_, sig); }

    // The exit code once the station ended (killed after the time-out: none).
    std::optional<int> wait_exit(double timeout_s = 30.0) {
        const auto end = clock::now() + std::chrono::duration<double>(timeout_s);
        while (!exit_code_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                exit_code_ = -1;
                return std::nullopt;
            }
            drain(0.1);
        }
        drain(0.2);
        return exit_code_;
    }

    // Waits until something listens on the station's TCP port (14665).
    static bool wait_listening(double timeout_s = 20.0) {
        const auto end = clock::now() + std::chrono::duration<double>(timeout_s);
        while (clock::now() < end) {
            std::ifstream tcp("/proc/net/tcp");
            std::string line;
            while (std::getline(tcp, line)) {
                // "  sl  local_address rem_address   st ...": port 14665 is 3949, LISTEN is 0A.
                if (line.find(":3949 ") != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits until nothing listens on the station's TCP port any more.
    static void wait_ports_free(double timeout_s = 15.0) {
        const auto end = clock::now() + std::chrono::duration<double>(timeout_s);
        while (clock::now() < end) {
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(14665);
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
            if (free) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    using clock = std::chrono::steady_clock;

    [[noreturn]] static void exec_child(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
        if (::chdir(workdir.c_str()) != 0) ::_exit(120);
        // The tests read the console's styles through a pipe: the station is
        // asked to keep them. A test of the plain output says CLICOLOR_FORCE=0.
        ::setenv("CLICOLOR_FORCE", "1", 1);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        std::string bin = TSN_BASE_BIN;
        argv.push_back(bin.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin.c_str(), argv.data());
        ::_exit(121);
    }

    void drain(double wait_s) {
        if (fd_ < 0 || eof_) return;
        pollfd p{fd_, POLLIN, 0};
        int ms = static_cast<int>(wait_s * 1000);
        while (::poll(&p, 1, ms) > 0) {
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) {  // end of output (a pty reports EIO once the child has gone)
                eof_ = true;
                return;
            }
            out_.append(buf, static_cast<std::size_t>(n));
            ms = 0;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool eof_ = false;
    std::string out_;
    std::optional<int> exit_code_;
};

}  // namespace tsn::testing
