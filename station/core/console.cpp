#include "core/console.h"

#include <unistd.h>  // isatty for error_line (mingw has it as well)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/spooler.h"
#include "platform/console.h"

namespace tsn::con {

void set_colour(bool on) noexcept {
    esc_norm = on ? "\x1b[0m" : "";
    esc_strng = on ? "\x1b[101;93m" : "";
    esc_grbg = on ? "\x1b[42;97m" : "";
    esc_blfg = on ? "\x1b[47;94m" : "";
    esc_nega = on ? "\x1b[107;30m" : "";
    esc_neg2 = on ? "\x1b[47;30m" : "";
}

void init_from_environment() noexcept {
    const char* no_color = std::getenv("NO_COLOR");
    set_colour(no_color == nullptr || *no_color == '\0');
    STATUS_LINE = platform::is_terminal(platform::STDOUT_FD);
}

void console_line(std::string_view line) {
    if (SPOOLER_RUNNING) {
        prt_spooler(std::string(line));
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void error_line(std::string_view line) {
    std::string text;
    if (SPOOLER_RUNNING && isatty(STDERR_FILENO) != 0) text = str_btm_clear();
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

}  // namespace tsn::con
