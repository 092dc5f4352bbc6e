// A file environment for tests that fails chosen calls, in the manner of a
// fault-injecting Env: "the 3rd write under approot/ fails with ENOSPC",
// "every rename fails with EIO", "this folder is gone" (every call on a path
// below it fails with ENOENT and it is not listed). Calls no rule matches go
// to the real file system. Its clock is the system's unless a test sets
// clock. A station, or any code given the environment, works through it;
// rules take effect when added and last until heal().
#pragma once

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_env.h"

namespace tsn::test {

enum class file_op {
    open,
    read,
    write,
    sync,
    close,
    rename,
    remove,
    create_folders,
    list,
    stat,
    stat_open,
    set_perms,
    set_times,
    write_denied,
};

struct fault_rule {
    file_op op;
    std::string path_part;  // the call's path, with "/" between names, contains this text (empty: every path)
    int err;                // errno the call fails with
    int skip = 0;           // matching calls let through before the first failure
    int times = -1;         // failures then (-1: every later matching call)
};

class fault_env : public file_env {
public:
    // The time "now" shows: the system clock when null.
    double (*clock)() noexcept = nullptr;
    double now() noexcept override { return clock != nullptr ? clock() : file_env::now(); }

    void add(fault_rule r) {
        const std::lock_guard<std::mutex> hold(lock_);
        rules_.push_back(r);
    }
    // Every call on dir or below it fails with ENOENT, as after an unmount.
    void vanish(const std::filesystem::path& dir) {
        const std::lock_guard<std::mutex> hold(lock_);
        gone_.push_back(dir.lexically_normal().string());
    }
    // Undoes rules and vanished folders.
    void heal() {
        const std::lock_guard<std::mutex> hold(lock_);
        rules_.clear();
        gone_.clear();
    }
    // Failures injected so far.
    int injected() const {
        const std::lock_guard<std::mutex> hold(lock_);
        return injected_;
    }

    int open(const std::filesystem::path& p, open_as how, std::filesystem::perms perms) override {
        check(file_op::open, p);
        return file_env::open(p, how, perms);
    }
    std::size_t read(int fd, std::span<char> buf, const std::filesystem::path& p) override {
        check(file_op::read, p);
        return file_env::read(fd, buf, p);
    }
    void write(int fd, std::string_view bytes, const std::filesystem::path& p) override {
        check(file_op::write, p);
        file_env::write(fd, bytes, p);
    }
    void sync(int fd, const std::filesystem::path& p) override {
        check(file_op::sync, p);
        file_env::sync(fd, p);
    }
    void close(int fd, const std::filesystem::path& p) override {
        try {
            check(file_op::close, p);
        } catch (...) {
            try {
                file_env::close(fd, p);  // a failed close still releases the descriptor
            } catch (...) {
            }
            throw;
        }
        file_env::close(fd, p);
    }
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        check(file_op::rename, from);
        check(file_op::rename, to);
        file_env::rename(from, to);
    }
    void remove(const std::filesystem::path& p) override {
        check(file_op::remove, p);
        file_env::remove(p);
    }
    void create_folders(const std::filesystem::path& dir) override {
        check(file_op::create_folders, dir);
        file_env::create_folders(dir);
    }
    std::vector<folder_entry> list(const std::filesystem::path& dir) override {
        check(file_op::list, dir);
        auto out = file_env::list(dir);
        std::erase_if(out, [&](const folder_entry& e) { return below_gone(e.path); });
        return out;
    }
    std::optional<file_info> stat(const std::filesystem::path& p) override {
        if (below_gone(p)) return std::nullopt;
        check(file_op::stat, p);
        return file_env::stat(p);
    }
    file_info stat_open(int fd, const std::filesystem::path& p) override {
        check(file_op::stat_open, p);
        return file_env::stat_open(fd, p);
    }
    void set_perms(int fd, std::filesystem::perms perms, const std::filesystem::path& p) override {
        check(file_op::set_perms, p);
        file_env::set_perms(fd, perms, p);
    }
    void set_times(int fd, const timespec& atime, const timespec& mtime, const std::filesystem::path& p) override {
        check(file_op::set_times, p);
        file_env::set_times(fd, atime, mtime, p);
    }
    // A file below a vanished folder is not there, so nothing denies writing it.
    bool write_denied(const std::filesystem::path& p) override {
        if (below_gone(p)) return false;
        check(file_op::write_denied, p);
        return file_env::write_denied(p);
    }

private:
    static bool is_separator(char c) { return c == '/' || c == std::filesystem::path::preferred_separator; }

    bool below_gone(const std::filesystem::path& p) const {
        const std::lock_guard<std::mutex> hold(lock_);
        const std::string s = p.lexically_normal().string();
        for (const auto& g : gone_) {
            if (s == g || (s.starts_with(g) && is_separator(s[g.size()]))) return true;
        }
        return false;
    }

    void check(file_op op, const std::filesystem::path& p) {
        if (below_gone(p)) fail(ENOENT, p);
        int err = 0;
        {
            const std::lock_guard<std::mutex> hold(lock_);
            for (auto& r : rules_) {
                if (r.op != op || r.times == 0) continue;
                if (!r.path_part.empty() && p.generic_string().find(r.path_part) == std::string::npos) continue;
                if (r.skip > 0) {
                    --r.skip;
                    continue;
                }
                if (r.times > 0) --r.times;
                err = r.err;
                break;
            }
        }
        if (err != 0) fail(err, p);
    }

    [[noreturn]] void fail(int err, const std::filesystem::path& p) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            ++injected_;
        }
        throw std::filesystem::filesystem_error("injected fault", p, std::error_code(err, std::generic_category()));
    }

    mutable std::mutex lock_;  // guards the members below
    std::vector<fault_rule> rules_;
    std::vector<std::string> gone_;
    int injected_ = 0;
};

// The faults of an environment for a scope: its rules and vanished folders
// are undone when the scope ends.
class fault_env_scope {
public:
    explicit fault_env_scope(fault_env& env) : env_(env) {}
    ~fault_env_scope() { env_.heal(); }
    fault_env_scope(const fault_env_scope&) = delete;
    fault_env_scope& operator=(const fault_env_scope&) = delete;

private:
    fault_env& env_;
};

}  // namespace tsn::test
