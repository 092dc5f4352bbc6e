#include "core/log_rotate.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/file_env.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

fs::path generation_path(const fs::path& path, int g) {
    // In the system's own characters, so that any name splits at its last dot.
    const fs::path::string_type name = path.filename().native();
    const fs::path::string_type suffix = fs::path("_" + std::to_string(g)).native();
    const std::size_t dot = name.rfind(fs::path::value_type('.'));
    const fs::path::string_type rotated =
        dot == fs::path::string_type::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
    return path.parent_path() / rotated;
}

log_rotator::log_rotator(file_env& env) : env_(env), _last_chk(env.now()) {}

std::optional<int> log_rotator::rotate(const fs::path& path, long long limit_kb, double intvl_sec, int gen) {
    if (gen < 1) throw std::invalid_argument("log rotation needs at least one generation");
    const auto limit = static_cast<std::uintmax_t>(std::max(0LL, limit_kb)) * 1024U;
    const double t = env_.now();
    // Looked at before the lock is taken: no lock is held during file I/O.
    std::optional<file_info> st;
    try {
        st = env_.stat(path);
    } catch (const fs::filesystem_error&) {
        // a file that cannot be looked at is not rotated
    }
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (t - _last_chk > MAX_AGE) {
            _last_chk = t;
            std::erase_if(_lasttime, [&](const auto& e) { return e.second < _last_chk; });
        }
        if (!st || st->type != fs::file_type::regular) return std::nullopt;
        const auto it = _lasttime.find(path.native());
        if (t - (it == _lasttime.end() ? 0.0 : it->second) < intvl_sec) return std::nullopt;
        if (st->size < limit) return std::nullopt;
        _lasttime[path.native()] = t;
    }

    file_env& env = env_;
    int result = 0;
    const fs::path oldest = generation_path(path, gen);
    if (env.stat(oldest)) {
        env.remove(oldest);
        result = gen;
    }
    for (int g = gen - 1; g >= 0; --g) {
        const fs::path source = g == 0 ? path : generation_path(path, g);
        if (env.stat(source)) {
            env.rename(source, generation_path(path, g + 1));
            result = std::max(result, g + 1);
        }
    }
    // Every generation was closed by its writer before this call: a path
    // is opened, appended to and closed at each write, and rotated between
    // writes by its one writing thread (Windows renames no file that is open
    // without sharing).
    env.close(env.open(path, open_as::create_truncate, platform::SHARED_FILE_PERMS), path);
    return result;
}

}  // namespace tsn
