// A text in one of the configuration's console styles, as the station shows
// it: wrapped in the style's escape sequences on Windows, plain elsewhere
// (the styles are empty there).
#pragma once

#include <string>
#include <string_view>

#include "config/messages.h"

namespace tsn::testing {

inline std::string styled(std::string_view style, std::string_view text) {
    return std::string(style) + std::string(text) + std::string(esc_norm);
}

}  // namespace tsn::testing
