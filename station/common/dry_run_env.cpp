/*
 * Lays an in-memory picture of changed paths over the disk: lookups consult files_, removed_ and
 * folders_ first and fall through to the base class for a path found in none of them. Opening a
 * file for writing copies its current content into files_, where later writes land, while a disk
 * file opened for reading is served from a private snapshot. Public methods normalise the path and
 * take lock_; the helpers ending in _locked expect both to be done already. Disk queries name
 * file_env:: explicitly, because the overrides would take the same non-recursive mutex again and
 * deadlock.
 */
#include "common/dry_run_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/file_error.h"
#include "common/text_file.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

// The key of a path in the maps: absolute and without "." and "..", so that
// a file written by a relative path is found by an absolute one.
fs::path normal(const fs::path& p) {
    // The clean-up is purely lexical and resolves no symbolic links: with /srv as the current
    // folder, "a/../b.txt" becomes /srv/b.txt. If the current folder cannot be determined, the
    // path is normalised as given instead of failing.
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) a = p;
    return a.lexically_normal();
}

}  // namespace

// A written file wins over everything else, and a removal hides whatever the disk still holds. A
// folder, made here or on the disk, throws EISDIR, so open and rename refuse folders through this
// call.
std::optional<std::string> dry_run_env::content_locked(const fs::path& path) {
    if (const auto it = files_.find(path); it != files_.end()) return it->second;
    if (removed_.count(path) != 0) return std::nullopt;
    if (folders_.count(path) != 0) throw_file_error("cannot open", path, EISDIR);
    const auto st = file_env::stat(path);
    if (!st) return std::nullopt;
    if (st->type != fs::file_type::regular) throw_file_error("cannot open", path, EISDIR);
    // Read through the disk environment: this object's own read would find
    // no descriptor of its own.
    file_env disk;
    return read_file_bytes(disk, path);
}

bool dry_run_env::exists_locked(const fs::path& path) {
    if (files_.count(path) != 0 || folders_.count(path) != 0) return true;
    if (removed_.count(path) != 0) return false;
    return file_env::stat(path).has_value();
}

int dry_run_env::open(const fs::path& given, open_as how, fs::perms) {
    const fs::path path = normal(given);
    const std::lock_guard g(lock_);
    // Fetched before the mode is looked at, so a folder is refused in every mode and a disk file
    // that cannot be read fails even when it is to be truncated.
    std::optional<std::string> now = content_locked(path);
    switch (how) {
    case open_as::read:
        if (!now) throw_file_error("cannot open", path, ENOENT);
        break;
    case open_as::create_new:
        if (now) throw_file_error("cannot create", path, EEXIST);
        now = std::string();
        break;
    case open_as::create_truncate: now = std::string(); break;
    case open_as::append:
    // Both modes start from the existing content, or from an empty file; they differ only in where
    // write puts its bytes.
    case open_as::keep:
        if (!now) now = std::string();
        break;
    }
    open_file f{path, 0, how == open_as::append, std::nullopt};
    if (how != open_as::read) {
        const fs::path parent = path.parent_path();
        // As on a disk, a file needs an existing parent folder, which may be one made here. The
        // check precedes the changes to the maps, so a refused open leaves no trace in them.
        if (!parent.empty() && !exists_locked(parent)) throw_file_error("cannot create", path, ENOENT);
        // From here on the in-memory copy stands for the file, even if nothing is ever written to
        // it; erasing the removal mark makes a deleted path visible again.
        files_[path] = std::move(*now);
        removed_.erase(path);
    } else if (files_.count(path) == 0) {
        f.snapshot = std::move(*now);  // read from a copy: the disk's file is not this environment's
    }
    // Numbers are not reused after a close, so a stale descriptor gets EBADF and does not reach
    // another file.
    const int fd = next_fd_++;
    open_[fd] = std::move(f);
    return fd;
}

std::size_t dry_run_env::read(int fd, std::span<char> buf, const fs::path& path) {
    const std::lock_guard g(lock_);
    const auto it = open_.find(fd);
    if (it == open_.end()) throw_file_error("cannot read", path, EBADF);
    // Without a snapshot the read goes to the shared content in files_, so it sees what other
    // descriptors have written since the open.
    const std::string& data = it->second.snapshot ? *it->second.snapshot : files_[it->second.path];
    // The inner min keeps the subtraction from wrapping when the file was truncated behind this
    // descriptor. With 10 bytes of data and a buffer of 4, position 8 yields 2 bytes and position
    // 12 yields 0, the end of the file.
    const std::size_t n = std::min(buf.size(), data.size() - std::min(it->second.pos, data.size()));
    if (n > 0) std::memcpy(buf.data(), data.data() + it->second.pos, n);
    it->second.pos += n;
    return n;
}

void dry_run_env::write(int fd, std::string_view bytes, const fs::path& path) {
    const std::lock_guard g(lock_);
    const auto it = open_.find(fd);
    if (it == open_.end()) throw_file_error("cannot write", path, EBADF);
    std::string& data = files_[it->second.path];
    // An appending descriptor moves to the current end before each write, so bytes added through
    // another descriptor are not overwritten.
    if (it->second.appends) it->second.pos = data.size();
    // Grows the string first, so that the replace covers existing characters only: 4 bytes at
    // position 3 of a 5-byte file extend it to 7. A gap before the position is filled with zero
    // bytes.
    if (data.size() < it->second.pos + bytes.size()) data.resize(it->second.pos + bytes.size());
    data.replace(it->second.pos, bytes.size(), bytes);
    it->second.pos += bytes.size();
}

void dry_run_env::sync(int fd, const fs::path& path) {
    const std::lock_guard g(lock_);
    if (open_.count(fd) == 0) throw_file_error("cannot flush", path, EBADF);
}

void dry_run_env::close(int fd, const fs::path& path) {
    const std::lock_guard g(lock_);
    if (open_.erase(fd) == 0) throw_file_error("cannot close", path, EBADF);
}

// The content moves through memory: a source on the disk is read in full and stored under the new
// name, and the old name is marked removed so that the disk's file no longer shows.
void dry_run_env::rename(const fs::path& from_given, const fs::path& to_given) {
    const fs::path from = normal(from_given);
    const fs::path to = normal(to_given);
    const std::lock_guard g(lock_);
    std::optional<std::string> data = content_locked(from);
    if (!data) throw_file_error("cannot replace", to, ENOENT);
    files_[to] = std::move(*data);
    removed_.erase(to);
    files_.erase(from);
    removed_.insert(from);
}

void dry_run_env::remove(const fs::path& given) {
    const fs::path path = normal(given);
    const std::lock_guard g(lock_);
    files_.erase(path);
    folders_.erase(path);
    // The mark is set even for a path that existed nowhere, which keeps removing a missing entry
    // from being a failure.
    removed_.insert(path);
}

void dry_run_env::create_folders(const fs::path& given) {
    const std::lock_guard g(lock_);
    // Climbs from the deepest folder to the first one that exists: if /a exists, /a/b/c adds
    // /a/b/c and then /a/b. The break ends the climb at a root, which is its own parent.
    for (fs::path p = normal(given); !p.empty() && !exists_locked(p); p = p.parent_path()) {
        folders_.insert(p);
        removed_.erase(p);
        if (p == p.parent_path()) break;
    }
}

std::vector<folder_entry> dry_run_env::list(const fs::path& given) {
    const fs::path dir = normal(given);
    const std::lock_guard g(lock_);
    std::vector<folder_entry> out;
    // A folder that exists only in memory is not listed on the disk, where the call would fail.
    if (folders_.count(dir) == 0 || file_env::stat(given)) {
        for (auto& e : file_env::list(given)) {
            const fs::path p = normal(e.path);
            // Files held in files_ are skipped here because the loop below adds them, so a file
            // rewritten in memory is listed once.
            if (removed_.count(p) == 0 && files_.count(p) == 0) out.push_back(std::move(e));
        }
    }
    const auto add = [&](const fs::path& p, fs::file_type type) {
        // Only direct children match. The entry's path is built on the folder as the caller gave
        // it, so a relative request gets relative paths back.
        if (p.parent_path() == dir) out.push_back(folder_entry{platform::path_text(p.filename()), type, given / p.filename()});
    };
    for (const auto& [p, data] : files_) add(p, fs::file_type::regular);
    for (const auto& p : folders_) add(p, fs::file_type::directory);
    return out;
}

std::optional<file_info> dry_run_env::stat(const fs::path& given) {
    const fs::path path = normal(given);
    const std::lock_guard g(lock_);
    return stat_locked(path);
}

std::optional<file_info> dry_run_env::stat_locked(const fs::path& path) {
    if (const auto it = files_.find(path); it != files_.end()) {
        file_info st;
        st.type = fs::file_type::regular;
        st.size = it->second.size();
        // Memory files get fixed permission bits, 0644 here and 0755 for folders below; the times
        // keep their defaults.
        st.perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
        return st;
    }
    if (folders_.count(path) != 0) {
        file_info st;
        st.type = fs::file_type::directory;
        st.perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                   fs::perms::others_exec;
        return st;
    }
    if (removed_.count(path) != 0) return std::nullopt;
    return file_env::stat(path);
}

file_info dry_run_env::stat_open(int fd, const fs::path& path) {
    const std::lock_guard g(lock_);
    const auto it = open_.find(fd);
    if (it == open_.end()) throw_file_error("cannot read file status", path, EBADF);
    if (it->second.snapshot) {
        // A file of the disk: its status there, with the size of what was read.
        file_info st = file_env::stat(it->second.path).value_or(file_info{});
        st.type = fs::file_type::regular;
        st.size = it->second.snapshot->size();
        return st;
    }
    // A descriptor without a snapshot reports the file's present size, including writes made
    // through other descriptors.
    return stat_locked(it->second.path).value_or(file_info{});
}

// The permission bits and times of a file written here are not kept: the
// files are compared by their content.
void dry_run_env::set_perms(int fd, fs::perms, const fs::path& path) {
    const std::lock_guard g(lock_);
    if (open_.count(fd) == 0) throw_file_error("cannot set permissions", path, EBADF);
}

void dry_run_env::set_times(int fd, const timespec&, const timespec&, const fs::path& path) {
    const std::lock_guard g(lock_);
    if (open_.count(fd) == 0) throw_file_error("cannot set times", path, EBADF);
}

bool dry_run_env::write_denied(const fs::path& given) {
    const fs::path path = normal(given);
    {
        const std::lock_guard g(lock_);
        // Once a path has been changed here, the disk's permissions no longer apply to it.
        if (files_.count(path) != 0 || removed_.count(path) != 0 || folders_.count(path) != 0) return false;
    }
    return file_env::write_denied(path);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// writing. Files merely opened for writing are included.
std::map<fs::path, std::string> dry_run_env::written() const {
    const std::lock_guard g(lock_);
    return files_;
}

std::set<fs::path> dry_run_env::made_folders() const {
    const std::lock_guard g(lock_);
    return folders_;
}

}  // namespace tsn
