// Copies of data files in the application folder.
#include "common/mirror.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#include "common/file_env.h"
#include "common/num_format.h"
#include "common/file_ops.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

// Modification times closer than this count as equal (file systems keep
// times at different resolutions).
constexpr std::int64_t SAME_MTIME_NS = 5'000'000;

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

std::int64_t abs_delta_ns(const timespec& a, const timespec& b) {
    const std::int64_t d = (static_cast<std::int64_t>(a.tv_sec) - static_cast<std::int64_t>(b.tv_sec)) * 1'000'000'000 +
                           (static_cast<std::int64_t>(a.tv_nsec) - static_cast<std::int64_t>(b.tv_nsec));
    return d < 0 ? -d : d;
}

// Why dst needs a fresh copy of src ("dst not exists", or how size and
// modification time differ:
// "size 10/12 (different), mtime 1710378000.250/1710378000.250 (abs_delta: 0.000)");
// none when dst already matches src.
std::optional<std::string> copy_reason(file_env& env, const fs::path& src, const fs::path& dst) {
    const auto s = env.stat(src);
    if (!s) throw_file_error("cannot read file status", src, ENOENT);
    const auto d = env.stat(dst);
    if (!d) return "dst not exists";
    const std::int64_t delta = abs_delta_ns(s->mtime, d->mtime);
    if (s->size == d->size && delta <= SAME_MTIME_NS) return std::nullopt;
    return "size " + std::to_string(static_cast<long long>(s->size)) + "/" +
           std::to_string(static_cast<long long>(d->size)) + " (" + (s->size != d->size ? "different" : "same") +
           "), mtime " + fixed_text(seconds(s->mtime), 3) + "/" + fixed_text(seconds(d->mtime), 3) +
           " (abs_delta: " + fixed_text(static_cast<double>(delta) * 1e-9, 3) + ")";
}

}  // namespace

bool mirror_file(file_env& env, const fs::path& src, const fs::path& dst, const copy_notice& notice) {
    const std::optional<std::string> why = copy_reason(env, src, dst);
    if (!why) return false;
    if (notice) {
        notice({"### copy@data\\manage: " + platform::path_text(src) + " -> " + platform::path_text(dst),
                "###      " + *why});
    }
    copy_file_whole(env, src, dst);
    return true;
}

// Only the data file is flushed to disk before its rename, the one flush an
// upload costs, where an unflushed file cannot show whole-sized after a
// crash with bytes that never reached the disk: a copy the crash tore is
// then missing, short or empty, its size differs from the data file's, and
// data management copies it again from the data file, which was flushed.
// Where such a file may show whole-sized (Windows), the copy is flushed too,
// since data management compares only size and time.
void mirror_upload(file_env& env, const fs::path& src, std::string_view bytes, const fs::path& dst) {
    refuse_unwritable(env, dst);
    const auto st = env.stat(src);
    if (!st) throw_file_error("cannot read file status", src, ENOENT);
    write_copy(env, dst, bytes, *st, platform::UNFLUSHED_FILE_MAY_SHOW_FULL_SIZE);
}

}  // namespace tsn
