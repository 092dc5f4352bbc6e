// The container file: its name and its bytes.
#include "device/container_file.h"

#include <algorithm>
#include <cstring>

namespace tsn {

std::string container_name(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::string(file_name);
    return std::string(file_name.substr(0, dot + 1)) + "tsn";
}

std::vector<std::uint8_t> container_bytes(std::string_view id, std::string_view name,
                                          std::span<const std::uint8_t> block) {
    // The zero fill supplies the NUL padding after a short ID or name.
    std::vector<std::uint8_t> b(CONTAINER_HEAD_SIZE + block.size(), 0);
    // Nine ASCII letters and a two-byte character make 11 bytes: the cut at 10 falls on the second
    // byte of the character, so the loop steps back to 9 and a NUL takes the tenth place.
    std::size_t id_len = std::min(id.size(), CONTAINER_ID_SIZE);
    // Never cut inside a character: drop continuation bytes at the cut.
    while (id_len < id.size() && id_len > 0 && (static_cast<unsigned char>(id[id_len]) & 0xC0) == 0x80) --id_len;
    std::copy_n(id.begin(), id_len, b.begin());
    std::copy_n(name.begin(), std::min(name.size(), CONTAINER_NAME_SIZE), b.begin() + CONTAINER_ID_SIZE);
    if (!block.empty()) std::memcpy(b.data() + CONTAINER_HEAD_SIZE, block.data(), block.size());
    return b;
}

std::span<const std::uint8_t> container_block(std::span<const std::uint8_t> container) noexcept {
    // A view into the caller's bytes, valid only as long as they are. Bytes after the block, such
    // as a kept file's trailer, are left out.
    return container.subspan(CONTAINER_HEAD_SIZE, UPLOAD_BLOCK_SIZE);
}

}  // namespace tsn
