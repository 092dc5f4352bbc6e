// The same bytes seen as characters or as unsigned bytes. Node data is held
// in either form: texts and files as std::string, codec fields as spans of
// std::uint8_t. Neither view copies; each lives as long as what it views.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tsn {

inline std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string_view as_chars(std::span<const std::uint8_t> b) noexcept {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tsn
