#include "core/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/spooler.h"
#include "platform/console.h"

namespace tsn::con {

void init_from_environment(station& stn) noexcept {
    const char* no_color = std::getenv("NO_COLOR");
    stn.style = no_color == nullptr || *no_color == '\0' ? COLOUR_STYLES : PLAIN_STYLES;
    stn.STATUS_LINE = platform::is_terminal(platform::STDOUT_FD);
}

void console_line(station& stn, std::string_view line) {
    if (stn.SPOOLER_RUNNING) {
        prt_spooler(stn, std::string(line));
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void error_line(const station& stn, std::string_view line) {
    std::string text;
    if (stn.SPOOLER_RUNNING && platform::is_terminal(platform::STDERR_FD)) text = str_btm_clear(stn);
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void enable_vt_output() noexcept { platform::enable_vt_output(); }

void beep() {
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

void print_direct(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tsn::con
