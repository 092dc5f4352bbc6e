// ID fields: a node ID in and out of its 16 bytes.
#include "proto/node_ident.h"

#include <algorithm>

namespace tsn {

std::optional<id_field> make_id_field(std::string_view id) noexcept {
    if (id.size() > ID_FIELD_SIZE || id.find('\0') != std::string_view::npos) return std::nullopt;
    id_field f{};
    std::transform(id.begin(), id.end(), f.begin(), [](char c) { return static_cast<std::uint8_t>(c); });
    return f;
}

std::string id_of_field(std::span<const std::uint8_t, ID_FIELD_SIZE> field) {
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return {reinterpret_cast<const char*>(field.data()), static_cast<std::size_t>(end - field.begin())};
}

}  // namespace tsn
