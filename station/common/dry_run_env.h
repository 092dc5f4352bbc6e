// A file environment that reads the disk and writes nothing to it: every
// file written, folder made, file renamed or removed is kept in memory
// instead, and later reads, listings and status queries see those changes.
// For checking a configuration without touching the station's folders; the
// files the check would have written (the error lists) are read back from
// it. Any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/file_env.h"

namespace tsn {

class dry_run_env : public file_env {
public:
    int open(const std::filesystem::path& path, open_as how, std::filesystem::perms perms) override;
    std::size_t read(int fd, std::span<char> buf, const std::filesystem::path& path) override;
    void write(int fd, std::string_view bytes, const std::filesystem::path& path) override;
    void sync(int fd, const std::filesystem::path& path) override;
    void close(int fd, const std::filesystem::path& path) override;
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void remove(const std::filesystem::path& path) override;
    void create_folders(const std::filesystem::path& dir) override;
    std::vector<folder_entry> list(const std::filesystem::path& dir) override;
    std::optional<file_info> stat(const std::filesystem::path& path) override;
    file_info stat_open(int fd, const std::filesystem::path& path) override;
    void set_perms(int fd, std::filesystem::perms perms, const std::filesystem::path& path) override;
    void set_times(int fd, const timespec& atime, const timespec& mtime, const std::filesystem::path& path) override;
    bool write_denied(const std::filesystem::path& path) override;

    // The files written so far, by path, with their content.
    std::map<std::filesystem::path, std::string> written() const;
    // The folders that would have been made.
    std::set<std::filesystem::path> made_folders() const;

private:
    struct open_file {
        std::filesystem::path path;
        std::size_t pos = 0;
        bool appends = false;
        std::optional<std::string> snapshot;  // a file of the disk opened for reading
    };

    // The current content of path as this environment sees it: the file
    // written here, or the one on the disk; none when neither exists.
    std::optional<std::string> content_locked(const std::filesystem::path& path);
    bool exists_locked(const std::filesystem::path& path);
    // The status of a path as this environment sees it; lock held.
    std::optional<file_info> stat_locked(const std::filesystem::path& path);

    mutable std::mutex lock_;
    std::map<std::filesystem::path, std::string> files_;  // written here
    std::set<std::filesystem::path> removed_;             // gone here, still on the disk
    std::set<std::filesystem::path> folders_;             // made here
    std::map<int, open_file> open_;
    int next_fd_ = 1 << 24;  // far above the descriptors the system hands out
};

}  // namespace tsn
