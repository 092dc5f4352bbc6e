#include "core/evt_log.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "core/fatal.h"
#include "core/file_faults.h"
#include "core/spooler.h"
#include "core/state.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

// Held for one read-rewrite-append of the event log and while the entries
// kept for it are touched; never together with the queue locks.
std::mutex evt_lock;
// Entries (stamped, with their line feed) that could not be written yet,
// oldest first; at most LOG_MAX of them. Guarded by evt_lock.
std::deque<std::string> PENDING;
std::size_t LOST = 0;  // entries dropped from PENDING since the log was last written; guarded by evt_lock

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
    std::string entry = date_time_text(now()) + " ";
    entry += msg;
    entry += "\n";
    std::optional<std::string> fault;  // what went wrong, shown once the lock is let go
    {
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
            // Entries kept while the log could not be written go first, with
            // the times they happened.
            std::string out;
            if (LOST > 0) {
                out += date_time_text(now()) + " ";
                out += fill("%d event-log entries were lost while the log could not be written\n",
                            {static_cast<long long>(LOST)});
            }
            for (const auto& p : PENDING) out += p;
            out += entry;
            append_text_file(path, out);
            PENDING.clear();
            LOST = 0;
        } catch (const std::exception& e) {
            // A log another program holds (or whose mode forbids writing) loses
            // the entry. Any other fault of the file keeps the entry for the
            // next write; the oldest kept entries give way beyond LOG_MAX.
            if (is_access_denied(e) && !VERBOSE) return;
            if (!is_environment_failure(e)) throw;
            PENDING.push_back(std::move(entry));
            while (PENDING.size() > LOG_MAX) {
                PENDING.pop_front();
                ++LOST;
            }
            fault = e.what();
        }
    }
    if (fault) {
        file_fault(EVENT_LOG_FILE, *fault);
    } else {
        file_ok(EVENT_LOG_FILE);
    }
}

std::size_t evt_log_pending() {
    const std::lock_guard<std::mutex> hold(evt_lock);
    return PENDING.size();
}

void reset_evt_log_pending() {
    const std::lock_guard<std::mutex> hold(evt_lock);
    PENDING.clear();
    LOST = 0;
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
        // Only a programming error gets here (file faults are survived in
        // evt_logger): stop the station in order.
        my_raise(std::current_exception(), "log_deq");
    }
}

}  // namespace tsn
