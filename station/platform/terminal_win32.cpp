// The Windows console. A descriptor is a console when the console accepts
// a mode query on its handle: _isatty says yes for every character device,
// the NUL device included, on which no key ever arrives. Keys come from the
// console itself (_kbhit/_getch read it without echo and line editing), so
// there are no settings to switch or keep: "kept" only records that the key
// descriptor is a console.
#include "platform/terminal.h"

#include "platform/win32_headers.h"
#include <conio.h>
#include <io.h>

#include <atomic>

namespace tsn::platform {

namespace {
std::atomic<bool> KEPT{false};  // the key descriptor is a console
}  // namespace

bool is_terminal(int fd) noexcept {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return false;
    DWORD mode = 0;
    return GetConsoleMode(h, &mode) != 0;
}

void enable_vt_output() noexcept {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == INVALID_HANDLE_VALUE || out == nullptr) return;
    SetConsoleMode(out, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

const char* pause_command() noexcept { return "pause"; }

std::span<const char* const> console_request_keys() noexcept {
    static const char* const keys[] = {"Ctrl+C", "Ctrl+Break"};
    return keys;
}

bool keep_terminal_settings(int fd) noexcept {
    KEPT = is_terminal(fd);
    return KEPT;
}

void forget_terminal_settings() noexcept { KEPT = false; }

bool terminal_settings_kept() noexcept { return KEPT; }

// _getch needs no mode switch.
bool set_raw_keys() noexcept { return KEPT; }
bool restore_terminal_settings() noexcept { return KEPT; }

void restore_terminal_settings_on_fatal_signals() noexcept {}

bool key_waiting(int) noexcept { return _kbhit() != 0; }

std::optional<int> read_key(int) noexcept {
    const int c = _getch();
    if (c < 0) return std::nullopt;  // no console to read
    return c & 0xFF;
}

bool is_key_prefix(int code) noexcept { return code == 0 || code == 0xE0; }

}  // namespace tsn::platform
