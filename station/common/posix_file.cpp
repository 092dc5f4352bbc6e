#include "common/posix_file.h"

#include <cerrno>
#include <string>
#include <vector>
#include <system_error>

#include "common/file_env.h"
#include "platform/files.h"

namespace tsn {

namespace {

// A fresh temporary name in target's folder: ".<name>.tmp-<pid>-<n>". Such
// names start with a dot and never end in a data extension, so folder scans
// and data management pass them over (is_atomic_temp_name). The name is put
// together in the system's own characters, so any name of target will do.
std::filesystem::path atomic_temp_path(file_env& env, const std::filesystem::path& target) {
    std::filesystem::path name(".");
    name += target.filename();
    name += ".tmp-" + std::to_string(platform::process_id()) + "-" + std::to_string(env.next_temp_serial());
    return target.parent_path() / name;
}

}  // namespace

[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void refuse_unwritable(const std::filesystem::path& path) {
    if (platform::write_denied(path)) throw_file_error("cannot write", path, EACCES);
}

void fd_guard::reset() noexcept {
    if (fd_ >= 0) platform::close_file(fd_);
    fd_ = -1;
}

void replace_via_temp(file_env& env, const std::filesystem::path& target, std::filesystem::perms perms,
                      const std::function<void(int fd, const std::filesystem::path& temp)>& fill, bool flush) {
    // Two environments in one process number their names each from 0: a
    // name another writer holds is passed over.
    std::filesystem::path temp = atomic_temp_path(env, target);
    int fd = -1;
    for (int tries = 0;; ++tries) {
        try {
            fd = env.open(temp, open_as::create_new, perms);
            break;
        } catch (const std::filesystem::filesystem_error& e) {
            if (e.code() != std::errc::file_exists || tries >= 100) throw;
            temp = atomic_temp_path(env, target);
        }
    }
    fd_guard out(fd);
    try {
        fill(out.get(), temp);
        if (flush) env.sync(out.get(), temp);
        env.close(out.release(), temp);
        env.rename(temp, target);
    } catch (...) {
        out.reset();  // Windows removes no file that is still open
        platform::remove_entry(temp);
        throw;
    }
}

namespace {

// Gives the temporary file of a copy the permission bits and times of its source.
void stamp_like(int out, const std::filesystem::path& temp, const platform::file_status& st) {
    if (const int err = platform::set_file_perms(out, st.perms); err != 0) {
        throw_file_error("cannot set permissions", temp, err);
    }
    if (const int err = platform::set_file_times(out, st.atime, st.mtime); err != 0) {
        throw_file_error("cannot set times", temp, err);
    }
}

}  // namespace

void copy_file_whole(file_env& env, const std::filesystem::path& src, const std::filesystem::path& dst) {
    fd_guard in(env.open(src, open_as::read, std::filesystem::perms::none));
    platform::file_status st;
    if (const int err = platform::file_status_of(in.get(), st); err != 0) {
        throw_file_error("cannot read file status", src, err);
    }

    replace_via_temp(env, dst, platform::PRIVATE_FILE_PERMS, [&](int out, const std::filesystem::path& temp) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const std::size_t n = env.read(in.get(), buf, src);
            if (n == 0) break;
            env.write(out, std::string_view(buf.data(), n), temp);
        }
        stamp_like(out, temp, st);
    });
}

void write_copy(file_env& env, const std::filesystem::path& dst, std::string_view bytes,
                const platform::file_status& like, bool flush) {
    replace_via_temp(
        env, dst, platform::PRIVATE_FILE_PERMS,
        [&](int out, const std::filesystem::path& temp) {
            env.write(out, bytes, temp);
            stamp_like(out, temp, like);
        },
        flush);
}

}  // namespace tsn
