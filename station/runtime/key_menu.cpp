#include "runtime/key_menu.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/conf_in_force.h"
#include "core/evt_log.h"
#include "core/file_faults.h"
#include "core/spooler.h"
#include "core/state.h"
#include "platform/terminal.h"
#include "runtime/keyboard.h"

namespace tsn {

namespace {

std::string marked(std::string text, char mark) {
    text += mark;
    return text;
}

// The configuration object whose reports the menu shows.
std::shared_ptr<const key_tag_sched> report_source(const station& stn) {
    auto c = stn.cnf();
    if (!c) throw std::logic_error("Key menu: no configuration object in force");
    return c;
}

}  // namespace

// ---- Keys --------------------------------------------------------------------

key_menu::key_menu(station& stn, key_source src) : stn_(stn), source_(std::move(src)) {}

std::optional<std::string> key_menu::read_key() { return source_ ? source_() : kb_sense(); }

std::string key_repr(std::string_view key) {
    const bool dquote = key.find('\'') != std::string_view::npos && key.find('"') == std::string_view::npos;
    const char quote = dquote ? '"' : '\'';
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(1, quote);
    for (const char ch : key) {
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '\\') {
            out += "\\\\";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == quote) {  // only a single quote can be the quote here
            out += '\\';
            out += ch;
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

std::string shown_key(std::string_view key) {
    if (key >= std::string_view("!") && key <= std::string_view("~")) return std::string(key);
    return key_repr(key);
}

// ---- States --------------------------------------------------------------------

std::string_view menu_state_name(menu_state s) noexcept {
    switch (s) {
        case menu_state::none: return "none";
        case menu_state::params: return "params";
        case menu_state::params_shown: return "params shown";
        case menu_state::config: return "config";
        case menu_state::config_shown: return "config shown";
        case menu_state::status: return "status";
        case menu_state::status_shown: return "status shown";
        case menu_state::quit_start: return "quit start";
        case menu_state::quit_wait: return "quit wait";
        case menu_state::quit_confirm: return "quit confirm";
    }
    return "none";
}

std::optional<menu_state> top_menu_state(std::string_view key) noexcept {
    for (const auto& e : MENU_TOP_DICT) {
        if (e.key == key) return e.state;
    }
    return std::nullopt;
}

// ---- The menu ------------------------------------------------------------------

void key_menu::go_idle() noexcept {
    state_ = menu_state::none;
    begin_ = 0;
}

void key_menu::end_report() noexcept {
    go_idle();
    stn_.DEQ_PAUSE = false;
}

// The report with the hint below it, as one text that the spooler shows
// without the status line and then holds the console.
void key_menu::show_report(std::string report) {
    std::string text = str_btm_clear(stn_);
    text += '\n';
    text += report;
    text += "\n\t";
    text += stn_.style.paint(tone::blfg, stn_.tx.base[msg::m0240]);
    text += MARK_HOLD;
    prt_spooler(stn_, std::move(text));
}

void key_menu::invalid_key(const std::string& key) {
    btm_line(stn_);
    std::string line = str_btm_line(stn_) + fill(stn_.tx.base[msg::m0200], {shown_key(key)}) + stn_.tx.base[msg::m0210];
    for (const char* k : platform::console_request_keys()) {
        line += '|';
        line += k;
    }
    line += ']';
    prt_spooler(stn_, std::vector<std::string>{std::move(line), marked(str_btm_line(stn_), MARK_NOLINE)});
    suppress_ = true;
}

// The next number of a quit question's countdown, one per second.
void key_menu::count_down() {
    --countdown_;
    step_time_ += 1;
    prompt_ += fill("%d ", {static_cast<long long>(countdown_)});
    prt_spooler(stn_, marked(prompt_, MARK_NOLINE));
}

void key_menu::open_or_time_out(const std::string& key, double t) {
    if (!active()) {
        if (key.empty()) return;
        if (const auto s = top_menu_state(key)) {
            state_ = *s;
            begin_ = t;
        } else {
            invalid_key(key);
        }
    } else if (time_ > MENU_TIMEOUT) {
        const std::string text = "Menu state \"" + std::string(menu_state_name(state_)) + "\" timed-out";
        put_log(stn_, text);
        prt_spooler(stn_, stn_.style.paint(tone::strng, "?? " + text));
        end_report();
    }
    // Otherwise a key is kept only for the states that take an answer.
}

// A report that fails leaves the menu idle, so that the listener does not
// meet the same failure again in every pass. A report file that cannot be
// written (a fault outside the station) is shown and survived. True when the
// report is on screen.
bool key_menu::report(const std::function<std::string(const key_tag_sched&)>& make) {
    try {
        show_report(make(*report_source(stn_)));
    } catch (const std::exception& e) {
        go_idle();
        if (!is_environment_failure(e)) throw;
        file_fault(stn_, REPORT_FILE, e);
        return false;
    } catch (...) {
        go_idle();
        throw;
    }
    file_ok(stn_, REPORT_FILE);
    return true;
}

// A report state is handled in the pass whose key opened it; a shown report
// ends after REPORT_HOLD_SEC.
void key_menu::reports(const std::string& key) {
    if (state_ == menu_state::params) {
        if (report([](const key_tag_sched& c) { return c.param_report(); })) state_ = menu_state::params_shown;
    }
    if (state_ == menu_state::params_shown && time_ > REPORT_HOLD_SEC) end_report();

    if (state_ == menu_state::config) {
        if (report([](const key_tag_sched& c) { return c.config_report(); })) state_ = menu_state::config_shown;
    }
    if (state_ == menu_state::config_shown && time_ > REPORT_HOLD_SEC) end_report();

    if (state_ == menu_state::status) {
        const bool bad_only = key == "b";
        if (report([bad_only](const key_tag_sched& c) { return c.stat_report(bad_only); })) {
            state_ = menu_state::status_shown;
        }
    }
    if (state_ == menu_state::status_shown && time_ > REPORT_HOLD_SEC) end_report();
}

// The first quit question: "Quitting (Y/N)?", counting down; Y leads to the
// second question, with a countdown of its own.
void key_menu::quit_question(std::string& key, double t) {
    const auto& T = stn_.tx.base;
    if (state_ == menu_state::quit_start) {
        btm_clear(stn_);
        prompt_ = T[msg::m0250];
        prt_spooler(stn_, std::vector<std::string>{marked("\n", MARK_NOLINE), marked(prompt_, MARK_NOLINE)});
        countdown_ = QUIT_COUNTDOWN;
        step_time_ = 1;
        key.clear();  // the Q is not an answer
        state_ = menu_state::quit_wait;
    }
    if (state_ != menu_state::quit_wait) return;
    if (time_ > QUIT_WAIT_SEC) {
        prompt_ += T[msg::m0260];
        prt_spooler(stn_, prompt_);
        go_idle();
    } else if (key == "n") {
        prompt_ += T[msg::m0270];
        prt_spooler(stn_, prompt_);
        go_idle();
    } else if (key == "y") {
        prompt_ += " Y\n";
        prompt_ += MARK_NOLINE;
        prt_spooler(stn_, std::vector<std::string>{prompt_, marked(T[msg::m0280], MARK_NOLINE)});
        prompt_ = T[msg::m0280];
        begin_ = t;
        time_ = 0;
        countdown_ = QUIT_COUNTDOWN;
        step_time_ = 1;
        key.clear();  // the Y is not an answer to the second question
        state_ = menu_state::quit_confirm;
    } else if (time_ > step_time_) {
        count_down();
    }
}

// The second question: only N ends the station (exit code 0); Y or silence
// keep it running.
void key_menu::quit_confirm(const std::string& key) {
    if (state_ != menu_state::quit_confirm) return;
    const auto& T = stn_.tx.base;
    if (time_ > QUIT_WAIT_SEC) {
        prompt_ += T[msg::m0290];
        prt_spooler(stn_, prompt_);
        go_idle();
    } else if (key == "n") {
        prompt_ += T[msg::m0300];
        prt_spooler(stn_, prompt_);
        stn_.EXIT_CODE = 0;
        stn_.stop_station();  // the listener ends after this pass
        go_idle();
    } else if (key == "y") {
        prompt_ += T[msg::m0310];
        prt_spooler(stn_, prompt_);
        go_idle();
    } else if (time_ > step_time_) {
        count_down();
    }
}

bool key_menu::step() {
    suppress_ = false;
    const double t = stn_.now();
    time_ = (active() && begin_ > 0) ? t - begin_ : 0.0;
    // The key of this pass in lower case; empty when none was pressed.
    const std::optional<std::string> pressed = read_key();
    std::string key = pressed ? ascii_lower(*pressed) : std::string();
    open_or_time_out(key, t);
    reports(key);
    quit_question(key, t);
    quit_confirm(key);
    return suppress_;
}

}  // namespace tsn
