#include "common/file_ops.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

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

void refuse_unwritable(file_env& env, const std::filesystem::path& path) {
    if (env.write_denied(path)) throw_file_error("cannot write", path, EACCES);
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
    fd_guard out(env, fd, temp);
    try {
        fill(out.get(), temp);
        if (flush) env.sync(out.get(), temp);
        env.close(out.release(), temp);
        env.rename(temp, target);
    } catch (...) {
        out.reset();  // Windows removes no file that is still open
        try {
            env.remove(temp);
        } catch (...) {
            // The first failure is the one reported; a temporary file left
            // behind is passed over by folder scans.
        }
        throw;
    }
}

namespace {

// Gives the temporary file of a copy the permission bits and times of its source.
void stamp_like(file_env& env, int out, const std::filesystem::path& temp, const file_info& st) {
    env.set_perms(out, st.perms, temp);
    env.set_times(out, st.atime, st.mtime, temp);
}

}  // namespace

void copy_file_whole(file_env& env, const std::filesystem::path& src, const std::filesystem::path& dst) {
    fd_guard in(env, env.open(src, open_as::read, std::filesystem::perms::none), src);
    const file_info st = env.stat_open(in.get(), src);

    replace_via_temp(env, dst, platform::PRIVATE_FILE_PERMS, [&](int out, const std::filesystem::path& temp) {
        std::vector<char> buf(1 << 16);
        for (;;) {
            const std::size_t n = env.read(in.get(), buf, src);
            if (n == 0) break;
            env.write(out, std::string_view(buf.data(), n), temp);
        }
        stamp_like(env, out, temp, st);
    });
}

void write_copy(file_env& env, const std::filesystem::path& dst, std::string_view bytes, const file_info& like,
                bool flush) {
    replace_via_temp(
        env, dst, platform::PRIVATE_FILE_PERMS,
        [&](int out, const std::filesystem::path& temp) {
            env.write(out, bytes, temp);
            stamp_like(env, out, temp, like);
        },
        flush);
}

}  // namespace tsn
