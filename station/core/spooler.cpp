#include "core/spooler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "core/file_faults.h"
#include "core/log_rotate.h"
#include "core/state.h"
#include "platform/files.h"

namespace tsn {

namespace {

constexpr long long CONLOG_LIMIT_KB = 5120;
constexpr int LINES_PER_BANNER = 30;       // the banner comes back after more lines than this
constexpr double BANNER_INTERVAL = 3600.0;  // or after this many seconds
constexpr auto IDLE_POLL = std::chrono::milliseconds(50);

void write_console(station& stn, std::string_view text) {
    if (text.empty()) return;
    const std::lock_guard<std::mutex> hold(stn.spool.writer_lock);
    if (stn.spool.writer) {
        stn.spool.writer(text);
        return;
    }
    // A file or a pipe gets the text without styles and bells.
    const std::string plain = stn.CONSOLE_TERMINAL ? std::string() : without_styles(text);
    if (!stn.CONSOLE_TERMINAL) text = plain;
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

std::string banner(const station& stn) {
    return stn.style.paint(tone::nega, local_time_text(stn.now(), "*** %Y-%m-%d %H:%M:%S ") +
                                           "tessarin Base Station App. " + std::string(BTS_VERSION) + " [" +
                                           std::string(MAKER_NOTICE) + "] is up and running for " + str_uptime(stn)) +
           "\n";
}

}  // namespace

void set_console_writer(station& stn, console_writer w) {
    const std::lock_guard<std::mutex> hold(stn.spool.writer_lock);
    stn.spool.writer = std::move(w);
}

std::string str_uptime(const station& stn) {
    // A clock stepped back before the start shows as no uptime at all.
    const long long up = std::max(0LL, std::llround(stn.now() - stn.BTS_START_TT.load()));
    char buf[80];
    std::snprintf(buf, sizeof buf, "%lldd %lldh %lldm %llds", up / 86400, up / 3600 % 24, up / 60 % 60, up % 60);
    return buf;
}

std::string str_status_line(const station& stn) {
    return stn.style.paint(tone::neg2, " Run " + str_uptime(stn) + " " + stn.tx.base[msg::m0440]);
}

std::string str_btm_clear(const station& stn) {
    if (!stn.STATUS_LINE) return {};
    return "\r" + std::string(79, ' ') + "\r";
}

std::string str_btm_line(const station& stn, std::string_view msg) {
    std::string s = str_btm_clear(stn);
    if (!msg.empty()) {
        s += msg;
        s += "\n";
    }
    if (stn.STATUS_LINE) s += str_status_line(stn);
    return s;
}

void btm_clear(station& stn) { write_console(stn, str_btm_clear(stn)); }

void btm_line(station& stn, std::string_view msg) { write_console(stn, str_btm_line(stn, msg)); }

void con_log_wrt(station& stn, std::string_view text) {
    const auto conf = stn.cnf();
    if (!conf) return;
    // A log another program holds (or whose mode forbids writing) loses the
    // line unless VERBOSE; the console still showed it. Any other fault of
    // the file is shown once and the next line tries again.
    survive_file_fault(
        stn, CONSOLE_LOG_FILE,
        [&] {
            const auto path = conf->aprt().get_conlog(stn.fs);
            if (!path || path->empty()) return;
            if (const auto gens = stn.logs.rotate(*path, CONLOG_LIMIT_KB)) {
                const std::string notice = "$$ " + date_time_text(stn.now()) + " Log " +
                                           platform::path_text(path->filename()) + " rotated, now " + std::to_string(*gens) +
                                           " additional generation(s)";
                prt_spooler(stn, stn.style.paint(tone::grbg, notice));
                put_log(stn, notice);
            }
            append_text_file(stn.fs, *path, without_styles(text));
        },
        !stn.VERBOSE);
}

int deq_sub(station& stn) {
    if (stn.DEQ_PAUSE) {
        std::this_thread::sleep_for(IDLE_POLL);
        stn.spool.pause_seen = true;
        return 0;
    }
    if (stn.spool.pause_seen) {
        // The report that held the console is gone: put the status line back.
        btm_line(stn);
        stn.spool.pause_seen = false;
    }
    auto taken = stn.PRT_Q.take_item();
    if (!taken) {
        std::this_thread::sleep_for(IDLE_POLL);
        return 0;
    }
    return show_taken(stn, std::move(*taken));
}

int show_taken(station& stn, queued_text taken) {
    if (taken.dropped > 0) {
        // Lines that found the queue full (a flood): their count, where they were.
        const std::string notice = fill("!! %s %d console lines were dropped",
                                        {now_text(stn), static_cast<long long>(taken.dropped)});
        write_console(stn, str_btm_line(stn, stn.style.paint(tone::strng, notice)));
        con_log_wrt(stn, notice + "\n");
        return 1;
    }
    std::string text = std::move(taken.text);
    drop_boms(text);

    if (!text.empty() && (text.back() == MARK_HOLD || text.back() == MARK_NOLINE)) {
        const char mark = text.back();
        text.pop_back();
        write_console(stn, str_btm_clear(stn) + text);
        if (mark == MARK_HOLD) stn.DEQ_PAUSE = true;
        return 0;
    }

    write_console(stn, str_btm_line(stn, text));
    if (text.empty()) return 0;  // a redraw request
    con_log_wrt(stn, text + "\n");
    return count_lines(text);
}

void de_q_step(station& stn, int& lines) {
    lines += deq_sub(stn);
    const double t = stn.now();
    if (lines > LINES_PER_BANNER || t - stn.spool.last_banner_tt > BANNER_INTERVAL) {
        stn.spool.last_banner_tt = t;
        lines = 0;
        prt_spooler(stn, banner(stn));
    }
}

void de_q(station& stn) {
    prt_spooler(stn, now_text(stn) + " PRT_Q Consumer starting");
    int lines = 0;
    while (stn.RUN_DEQ) de_q_step(stn, lines);
    // What was queued before the stop (the last uploads' reports) is
    // still shown; the stop lets no new producer start by now.
    stn.DEQ_PAUSE = false;
    while (auto rest = stn.PRT_Q.take_item()) show_taken(stn, std::move(*rest));
}

}  // namespace tsn
