// The operator's single-key menu: the running station is controlled with
// single keys, without Enter.
//
//   B  status report, overdue nodes only     P  parameter report
//   C  configuration report                  S  status report
//   Q  quit: asks "Quitting (Y/N)?", then on Y asks again whether to cancel
//      the quit; only Y followed by N ends the station. Each question waits
//      10 seconds, counting down, and a silence keeps the station running.
//
// A report stays on the console for 10 seconds with all other output held
// (the spooler holds it after showing a text that ends with MARK_HOLD);
// keys pressed meanwhile are dropped. Keys are compared in lower case.
//
// The listener calls one step per pass (about every 0.1 s). Threads: only
// the listener thread reads keys and uses its menu.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/station.h"

namespace tsn {

class key_tag_sched;

// ---- Keys --------------------------------------------------------------------

// Where a menu reads its keys: kb_sense() when empty.
using key_source = std::function<std::optional<std::string>()>;

// The quoted form of a key: in single quotes (double quotes when it holds a
// single quote and no double quote, else \' ), with \\, \t, \n, \r, and
// \xNN for every other byte below 0x20 and from 0x7F up. A byte from 0x80 up
// is shown as \xNN whatever follows: a key is one byte (two for a special key
// on Windows), never a whole multi-byte character.
std::string key_repr(std::string_view key);
// The key as the invalid-key line shows it: unchanged when it lies between
// "!" and "~" (compared as text), else key_repr(key).
std::string shown_key(std::string_view key);

// ---- States --------------------------------------------------------------------

enum class menu_state {
    none,  // idle
    params,
    params_shown,
    config,
    config_shown,
    status,
    status_shown,
    quit_start,
    quit_wait,
    quit_confirm,
};

// The state's name as the time-out message shows it ("params shown", ...;
// "none" for idle).
std::string_view menu_state_name(menu_state s) noexcept;

// The keys that open a state while the menu is idle.
struct menu_entry {
    std::string_view key;
    menu_state state;
};
inline constexpr std::array<menu_entry, 5> MENU_TOP_DICT{{
    {"q", menu_state::quit_start},
    {"c", menu_state::config},
    {"b", menu_state::status},  // overdue nodes only
    {"s", menu_state::status},
    {"p", menu_state::params},
}};
// The state a (lower-case) key opens, or none.
std::optional<menu_state> top_menu_state(std::string_view key) noexcept;

// Seconds a state may last before it is dropped with a warning (only a pass
// delayed far beyond the states' own limits gets there).
inline constexpr double MENU_TIMEOUT = 20.0;
// Seconds a report stays on the console.
inline constexpr double REPORT_HOLD_SEC = 10.0;
// Seconds each quit question waits for its answer.
inline constexpr double QUIT_WAIT_SEC = 10.0;
// The first number of the quit questions' countdown.
inline constexpr int QUIT_COUNTDOWN = 10;

// ---- The menu ------------------------------------------------------------------

class key_menu {
public:
    // The menu of stn, reading its keys from src (the terminal when empty).
    explicit key_menu(station& stn, key_source src = {});

    // One pass: reads at most one key and acts on it and on the time the
    // current state has lasted. Returns true when the listener must skip its
    // status-line refresh in this pass (the same as refresh_suppressed()).
    // A report that fails throws to the caller; the menu is idle then.
    bool step();

    // A state is active (the listener queues its status-line refresh only
    // when none is).
    bool active() const noexcept { return state_ != menu_state::none; }
    menu_state state() const noexcept { return state_; }
    // When the current state sequence began; 0 when idle.
    double menu_begin() const noexcept { return begin_; }
    // Seconds since menu_begin, as computed at the start of the latest pass
    // (0 while idle).
    double menu_time() const noexcept { return time_; }
    // The quit question as shown so far.
    const std::string& prompt() const noexcept { return prompt_; }
    // The number the quit countdown shows last.
    int countdown() const noexcept { return countdown_; }
    // The latest pass asked the listener to skip its status-line refresh.
    bool refresh_suppressed() const noexcept { return suppress_; }

private:
    // One key from the source, or none.
    std::optional<std::string> read_key();
    // The steps of one pass, in this order.
    void open_or_time_out(const std::string& key, double t);
    void reports(const std::string& key);
    void quit_question(std::string& key, double t);
    void quit_confirm(const std::string& key);
    bool report(const std::function<std::string(const key_tag_sched&)>& make);
    void show_report(std::string report);
    void invalid_key(const std::string& key);
    void count_down();
    void go_idle() noexcept;
    void end_report() noexcept;

    station& stn_;
    key_source source_;
    menu_state state_ = menu_state::none;
    double begin_ = 0;
    double time_ = 0;
    std::string prompt_;
    int countdown_ = QUIT_COUNTDOWN;
    double step_time_ = 1;  // menu time at which the countdown shows its next number
    bool suppress_ = false;
};

}  // namespace tsn
