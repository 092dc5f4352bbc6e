// Uploads kept over a stop: their file format.
#include "device/kept_uploads.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "common/byte_view.h"
#include "common/digest.h"
#include "common/file_env.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/app_params.h"
#include "device/container_file.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

fs::path pending_dir(const fs::path& tsrn_root) { return tsrn_root / PRIV_DIR / PENDING_DIR; }

// The trailer is later looked for at the fixed offset CONTAINER_SIZE, so the block must be
// UPLOAD_BLOCK_SIZE bytes long for the file to be read back.
std::vector<std::uint8_t> kept_file_bytes(const kept_upload& k) {
    const std::string name = local_time_text(k.sample_ts, "%Y%m%d%H%M%S.tsn");
    std::vector<std::uint8_t> bytes = container_bytes(k.id, name, k.block);
    const nlohmann::json meta = {{"id", k.id}, {"tag", k.tag}, {"sample_ts", k.sample_ts}, {"kept", k.kept}};
    // Bytes that are not valid UTF-8 in the ID or tag are replaced, where the default handler
    // would throw and the upload would not be kept. Line breaks inside strings are escaped, so the
    // one added here is the only raw one in the trailer.
    const std::string line = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
    return bytes;
}

std::optional<kept_upload> parse_kept_file(std::span<const std::uint8_t> bytes) {
    // A file of exactly CONTAINER_SIZE bytes has no trailer and is refused too, which also makes
    // back() below valid.
    if (bytes.size() <= CONTAINER_SIZE) return std::nullopt;
    const std::string_view trailer = as_chars(bytes.subspan(CONTAINER_SIZE));
    if (trailer.back() != '\n') return std::nullopt;  // cut short
    // With exceptions switched off, malformed text gives a discarded value, tested next.
    const nlohmann::json meta = nlohmann::json::parse(trailer, nullptr, false);
    if (meta.is_discarded() || !meta.is_object()) return std::nullopt;
    // Points into meta, so the result must not outlive it; null when the key is missing or its
    // value is not a string.
    const auto text = [&meta](const char* key) -> const std::string* {
        const auto it = meta.find(key);
        return it != meta.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto number = [&meta](const char* key) -> std::optional<double> {
        const auto it = meta.find(key);
        if (it == meta.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    const std::string* id = text("id");
    const std::string* tag = text("tag");
    const std::optional<double> sample_ts = number("sample_ts");
    const std::optional<double> kept = number("kept");
    if (id == nullptr || tag == nullptr || !sample_ts || !kept) return std::nullopt;
    // The ID comes from the trailer, since the container head may hold only its first 10 bytes.
    kept_upload k{*id, *tag, *sample_ts, *kept, {}};
    const auto block = container_block(bytes);
    k.block.assign(block.begin(), block.end());
    return k;
}

fs::path write_kept_upload(file_env& env, const fs::path& dir, const kept_upload& k) {
    std::array<std::uint8_t, 4> tail{};
    random_bytes(tail);
    // Eight digits and the closing NUL. The bytes 10, 1, 255 and 16 give "0a01ff10"; the zero
    // padding keeps the length fixed.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", tail[0], tail[1], tail[2], tail[3]);
    // The random digits keep two uploads sampled in the same second from replacing each other.
    const fs::path file = dir / (local_time_text(k.sample_ts, "%Y%m%d%H%M%S-") + hex + ".tsn");
    env.create_folders(dir);
    write_file_atomic(env, file, as_chars(kept_file_bytes(k)));
    return file;
}

}  // namespace tsn
