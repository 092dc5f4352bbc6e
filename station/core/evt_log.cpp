#include "core/evt_log.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/report_title.h"
#include "core/fatal.h"
#include "core/spooler.h"
#include "core/state.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

std::mutex evt_lock;  // one read-rewrite-append of the event log at a time

// The log as it is on disk: its bytes, and its lines (as text) each
// stripped of white space at both ends; nothing when it does not exist.
struct log_now {
    std::string bytes;
    std::vector<std::string> lines;
};

log_now read_log(const fs::path& path) {
    log_now log;
    try {
        log.bytes = read_file_bytes(path);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return log;
        throw;
    }
    log.lines = split_lines(decode_utf8_lossy(log.bytes));
    for (auto& l : log.lines) l = std::string(trim(l));
    return log;
}

// Puts the header (byte-order mark and title line, then one line) on top and
// keeps the newest LOG_MIN lines below it.
std::string rewritten(std::vector<std::string> lines) {
    if (lines.size() > LOG_MAX) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(LOG_MIN));

    const std::string head = std::string(UTF8BOM) + std::string(TITLE_LINE);
    if (lines.front() != head) {
        std::string& first = lines.front();
        if (first.starts_with(UTF8BOM)) first.erase(0, UTF8BOM.size());
        if (!first.starts_with(TITLE_LINE)) {
            lines.insert(lines.begin(), {std::string(TITLE_LINE), std::string()});
        }
        lines.front().insert(0, UTF8BOM);
    }

    const std::size_t header = std::min<std::size_t>(2, lines.size());
    const std::size_t body_from = std::max(header, lines.size() > LOG_MIN ? lines.size() - LOG_MIN : 0);
    std::string out;
    for (std::size_t i = 0; i < header; ++i) out += lines[i] + "\n";
    for (std::size_t i = body_from; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

}  // namespace

void put_log(std::string msg) { LOG_Q.put(std::move(msg)); }

void evt_logger(std::string_view msg) {
    const auto conf = cnf();
    if (!conf) return;
    evt_logger_at(conf->rpt_evtlog(), msg);
}

void evt_logger_at(const fs::path& path, std::string_view msg) {
    const std::lock_guard<std::mutex> hold(evt_lock);
    try {
        const log_now log = read_log(path);
        if (log.lines.empty()) {
            write_file_atomic(path, std::string(UTF8BOM) + std::string(REPORT_TITLE));
        } else {
            // Usually the log is already in shape (header on top, trimmed,
            // not too long): then it is left as it is and only appended to.
            std::string shaped = rewritten(log.lines);
            if (shaped != log.bytes) write_file_atomic(path, shaped);
        }
        std::string entry = local_time_text(now(), "%Y-%m-%d %H:%M:%S ");
        entry += msg;
        entry += "\n";
        append_text_file(path, entry);
    } catch (const std::exception& e) {
        // A log another program holds (or whose mode forbids writing) loses
        // the entry rather than stopping the station.
        if (!is_access_denied(e) || VERBOSE) throw;
    }
}

void log_deq() {
    try {
        prt_spooler(now_text() + " LOG_Q Consumer starting");
        while (RUN_LOGQ) {
            auto msg = LOG_Q.take();
            if (!msg) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            evt_logger(*msg);
        }
    } catch (...) {
        // A log error that must not be ignored: stop the station in order.
        my_raise(std::current_exception(), "log_deq");
    }
}

}  // namespace tsn
