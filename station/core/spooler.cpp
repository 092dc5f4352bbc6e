#include "core/spooler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/file_faults.h"
#include "core/log_rotate.h"
#include "core/state.h"

namespace tsn {

namespace {

constexpr long long CONLOG_LIMIT_KB = 5120;
constexpr int LINES_PER_BANNER = 30;       // the banner comes back after more lines than this
constexpr double BANNER_INTERVAL = 3600.0;  // or after this many seconds
constexpr auto IDLE_POLL = std::chrono::milliseconds(50);

// The console writer; its lock also keeps the spooler's output and the key
// menu's direct writes from cutting into each other.
std::mutex writer_lock;  // guards writer
console_writer writer;

// State of the spooler thread (atomics only because tests drive the steps
// from more than one thread in turn).
std::atomic<double> last_banner_tt{now()};  // when the banner was last queued
std::atomic<bool> pause_seen{false};        // the previous step found the console held

void write_console(std::string_view text) {
    if (text.empty()) return;
    const std::lock_guard<std::mutex> hold(writer_lock);
    if (writer) {
        writer(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Removes every byte-order mark (U+FEFF) wherever it stands.
void drop_boms(std::string& s) {
    for (auto at = s.find(UTF8BOM); at != std::string::npos; at = s.find(UTF8BOM, at)) {
        s.erase(at, UTF8BOM.size());
    }
}

// Console lines of text followed by a line break: LF, CR and CR LF each end one.
int count_lines(std::string_view text) {
    int breaks = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++breaks;
        } else if (text[i] == '\r') {
            ++breaks;
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return breaks + 1;
}

std::string banner() {
    std::string b(con::esc_nega);
    b += "*** " + date_time_text(now()) + " ";
    b += "tessarin Base Station App. ";
    b += BTS_VERSION;
    b += " [";
    b += MAKER_NOTICE;
    b += "] is up and running for ";
    b += str_uptime();
    b += con::esc_norm;
    b += "\n";
    return b;
}

}  // namespace

void set_console_writer(console_writer w) {
    const std::lock_guard<std::mutex> hold(writer_lock);
    writer = std::move(w);
}

void reset_spooler(double banner_tt) {
    last_banner_tt = banner_tt;
    pause_seen = false;
}

void prt_spooler(std::string msg) { PRT_Q.put(std::move(msg)); }

void prt_spooler(std::vector<std::string> msgs) { PRT_Q.put(std::move(msgs)); }

std::string now_text() { return date_time_text(now()); }

std::string str_uptime() {
    // A clock stepped back before the start shows as no uptime at all.
    const long long up = std::max(0LL, std::llround(now() - BTS_START_TT.load()));
    char buf[80];
    std::snprintf(buf, sizeof buf, "%lldd %lldh %lldm %llds", up / 86400, up / 3600 % 24, up / 60 % 60, up % 60);
    return buf;
}

std::string str_status_line() {
    std::string s(con::esc_neg2);
    s += " Run ";
    s += str_uptime();
    s += " ";
    s += T_base()[msg::m0440];
    s += con::esc_norm;
    return s;
}

std::string str_btm_clear() {
    if (!con::STATUS_LINE) return {};
    return "\r" + std::string(79, ' ') + "\r";
}

std::string str_btm_line(std::string_view msg) {
    std::string s = str_btm_clear();
    if (!msg.empty()) {
        s += msg;
        s += "\n";
    }
    if (con::STATUS_LINE) s += str_status_line();
    return s;
}

void btm_clear() { write_console(str_btm_clear()); }

void btm_line(std::string_view msg) { write_console(str_btm_line(msg)); }

void con_log_wrt(std::string_view text) {
    const auto conf = cnf();
    if (!conf) return;
    // A log another program holds (or whose mode forbids writing) loses the
    // line unless VERBOSE; the console still showed it. Any other fault of
    // the file is shown once and the next line tries again.
    survive_file_fault(
        CONSOLE_LOG_FILE,
        [&] {
            const auto path = conf->aprt().get_conlog();
            if (!path || path->empty()) return;
            if (const auto gens = rotate(*path, CONLOG_LIMIT_KB)) {
                const std::string notice = "$$ " + date_time_text(now()) + " Log " +
                                           path->filename().string() + " rotated, now " + std::to_string(*gens) +
                                           " additional generation(s)";
                prt_spooler(std::string(con::esc_grbg) + notice + std::string(con::esc_norm));
                put_log(notice);
            }
            append_text_file(*path, text);
        },
        !VERBOSE);
}

int deq_sub() {
    if (DEQ_PAUSE) {
        std::this_thread::sleep_for(IDLE_POLL);
        pause_seen = true;
        return 0;
    }
    if (pause_seen) {
        // The report that held the console is gone: put the status line back.
        btm_line();
        pause_seen = false;
    }
    auto taken = PRT_Q.take();
    if (!taken) {
        std::this_thread::sleep_for(IDLE_POLL);
        return 0;
    }
    std::string text = std::move(*taken);
    drop_boms(text);

    if (!text.empty() && (text.back() == MARK_HOLD || text.back() == MARK_NOLINE)) {
        const char mark = text.back();
        text.pop_back();
        write_console(str_btm_clear() + text);
        if (mark == MARK_HOLD) DEQ_PAUSE = true;
        return 0;
    }

    write_console(str_btm_line(text));
    if (text.empty()) return 0;  // a redraw request
    con_log_wrt(text + "\n");
    return count_lines(text);
}

void de_q_step(int& lines) {
    lines += deq_sub();
    const double t = now();
    if (lines > LINES_PER_BANNER || t - last_banner_tt > BANNER_INTERVAL) {
        last_banner_tt = t;
        lines = 0;
        prt_spooler(banner());
    }
}

void de_q() {
    try {
        prt_spooler(now_text() + " PRT_Q Consumer starting");
        int lines = 0;
        while (RUN_DEQ) de_q_step(lines);
    } catch (...) {
        // Only a programming error gets here (faults of the console log are
        // survived in con_log_wrt). The console cannot go on without its
        // spooler, so the station stops the way it does for any other thread.
        my_raise(std::current_exception(), "de_q");
    }
}

}  // namespace tsn
