// The console's styles: the escape sequences that colour a piece of console
// output in one of the station's tones, and the plain set that leaves it
// uncoloured. Constants and pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/console_colour.h"

namespace tsn {

// The console's tones, each with the use it has.
enum class tone {
    strng,  // warnings and failures
    grbg,   // progress and completion
    blfg,   // notes and hints
    nega,   // start message, up-and-running banner
    neg2,   // status line, report titles
};

// The console styles: put before a coloured piece of output, which always
// ends with norm.
struct console_styles {
    std::string_view norm;  // back to normal
    std::string_view strng;
    std::string_view grbg;
    std::string_view blfg;
    std::string_view nega;
    std::string_view neg2;

    std::string_view of(tone t) const noexcept {
        switch (t) {
            case tone::strng: return strng;
            case tone::grbg: return grbg;
            case tone::blfg: return blfg;
            case tone::nega: return nega;
            case tone::neg2: return neg2;
        }
        return norm;
    }
    // text in tone t, ended with norm.
    std::string paint(tone t, std::string_view text) const {
        std::string s(of(t));
        s += text;
        s += norm;
        return s;
    }
};
inline constexpr console_styles COLOUR_STYLES{"\x1b[0m",     "\x1b[101;93m", "\x1b[42;97m",
                                              "\x1b[47;94m", "\x1b[107;30m", "\x1b[47;30m"};
inline constexpr console_styles PLAIN_STYLES{};

// The styles of the configuration object's own console lines (parameter
// notes, status-file banners, report titles): coloured on a Windows console
// and plain everywhere else, whatever styles the rest of the console uses
// (NO_COLOR, a pipe). That is how those lines have always looked; the station
// hands these to every configuration it loads.
inline constexpr console_styles CONFIG_STYLES = platform::WINDOWS_CONSOLE ? COLOUR_STYLES : PLAIN_STYLES;

}  // namespace tsn
