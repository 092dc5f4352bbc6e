/*
 * Reads and writes whole files through the file_env passed in, which performs the actual file
 * operations. Reads collect bytes in blocks and may then be decoded; whole-file writes go through
 * write_file_atomic, so they share one check and one replacement step. Appending is the exception
 * and writes to the target directly. The last two functions recognise leftover temporary names and
 * access denials.
 */
#include "common/text_file.h"

#include <system_error>

#include "common/file_env.h"
#include "common/file_ops.h"
#include "common/text.h"
#include "platform/files.h"

namespace tsn {

std::string read_file_bytes(file_env& env, const std::filesystem::path& path) {
    fd_guard fd(env, env.open(path, open_as::read, std::filesystem::perms::none), path);
    std::string out;
    char buf[65536];
    for (;;) {
        const std::size_t n = env.read(fd.get(), buf, path);
        // A read of zero bytes marks the end of the file; shorter blocks before it are simply
        // appended.
        if (n == 0) break;
        out.append(buf, n);
    }
    return out;
}

std::string read_text_file(file_env& env, const std::filesystem::path& path) {
    return decode_utf8_lossy(read_file_bytes(env, path));
}

void write_file_atomic(file_env& env, const std::filesystem::path& path, std::string_view bytes) {
    // Comes first because a rename could replace a target whose own mode forbids writing.
    refuse_unwritable(env, path);
    replace_via_temp(env, path, platform::SHARED_FILE_PERMS,
                     [&env, bytes](int fd, const std::filesystem::path& temp) { env.write(fd, bytes, temp); });
}

void write_text_file(file_env& env, const std::filesystem::path& path, std::string_view text, bool bom) {
    if (!bom) {
        write_file_atomic(env, path, text);
        return;
    }
    // Mark and text are joined first, so that both arrive in one replacement.
    std::string all;
    all.reserve(UTF8BOM.size() + text.size());
    all += UTF8BOM;
    all += text;
    write_file_atomic(env, path, all);
}

void append_text_file(file_env& env, const std::filesystem::path& path, std::string_view text) {
    fd_guard fd(env, env.open(path, open_as::append, platform::SHARED_FILE_PERMS), path);
    env.write(fd.get(), text, path);
    env.close(fd.release(), path);
}

bool is_atomic_temp_name(std::string_view file_name) {
    // ".<name>.tmp-<pid>-<n>": a dot, a non-empty name, ".tmp-", digits, "-", digits.
    const auto digits = [](std::string_view s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (file_name.size() < 2 || file_name[0] != '.') return false;
    // The last ".tmp-" is taken, as the name itself may contain one. In ".a.tmp-12-3" it stands at
    // 2, the smallest position that leaves a non-empty name, and the tail is "12-3".
    const auto tmp = file_name.rfind(".tmp-");
    if (tmp == std::string_view::npos || tmp < 2) return false;
    const std::string_view tail = file_name.substr(tmp + 5);
    const auto dash = tail.find('-');
    return dash != std::string_view::npos && digits(tail.substr(0, dash)) && digits(tail.substr(dash + 1));
}

bool is_access_denied(const std::exception& e) noexcept {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    return se != nullptr && se->code() == std::errc::permission_denied;
}

}  // namespace tsn
