/*
 * Settles at start-up how output should look and then writes lines, beeps and raw text to match.
 * The choice is stored in the station object, so init_from_environment must run before the other
 * functions that read it. Ordinary lines go through the spooler while it runs; error lines and
 * direct text bypass it and are flushed at once.
 */
#include "core/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "core/spooler.h"
#include "platform/terminal.h"

namespace tsn::con {

void init_from_environment(station& stn) noexcept {
    // Unset, empty and "0" all count as off.
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' && std::string_view(v) != "0";
    };
    const bool terminal = platform::is_terminal(platform::STDOUT_FD);
    // CLICOLOR_FORCE keeps the styles and the bell for a program that reads
    // the console through a pipe and shows it as a terminal would.
    stn.CONSOLE_TERMINAL = terminal || set("CLICOLOR_FORCE");
    // Unlike CLICOLOR_FORCE, a "0" here still counts as set and turns colours off.
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = stn.CONSOLE_TERMINAL && (no_color == nullptr || *no_color == '\0');
    stn.style = colour ? COLOUR_STYLES : PLAIN_STYLES;
    // Uses the real terminal test, so CLICOLOR_FORCE does not bring a status line into a pipe.
    stn.STATUS_LINE = terminal;
}

void console_line(station& stn, std::string_view line) {
    if (stn.SPOOLER_RUNNING) {
        prt_spooler(stn, std::string(line));
        return;
    }
    // Declared outside the condition because line may point into it until the write is done.
    const std::string plain = stn.CONSOLE_TERMINAL ? std::string() : without_styles(line);
    if (!stn.CONSOLE_TERMINAL) line = plain;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void error_line(const station& stn, std::string_view line) {
    std::string text;
    // Tests standard error itself, so a redirected error file does not receive the erase sequence.
    if (stn.SPOOLER_RUNNING && platform::is_terminal(platform::STDERR_FD)) text = str_btm_clear(stn);
    text += line;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void enable_vt_output() noexcept { platform::enable_vt_output(); }

void beep(const station& stn) {
    if (!stn.CONSOLE_TERMINAL) return;
    std::fputc('\a', stdout);
    std::fflush(stdout);
}

void print_direct(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tsn::con
