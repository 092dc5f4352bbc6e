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

// The log as it is on disk: its bytes, and its lines (as text) each
// stripped of white space at both ends; nothing when it does not exist.
struct log_now {
    std::string bytes;
    std::vector<std::string> lines;
};

log_now read_log(file_env& env, const fs::path& path) {
    log_now log;
    try {
        log.bytes = read_file_bytes(env, path);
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

void put_log(station& stn, std::string msg) { stn.LOG_Q.put(std::move(msg)); }

void evt_logger(station& stn, std::string_view msg) {
    const auto conf = stn.cnf();
    if (!conf) return;
    evt_logger_at(stn, conf->rpt_evtlog(), msg);
}

void evt_logger_at(station& stn, const fs::path& path, std::string_view msg) {
    std::string entry = local_time_text(stn.now(), "%Y-%m-%d %H:%M:%S ");
    entry += without_styles(msg);  // the log is a file: no console styles, no bell
    entry += "\n";
    std::optional<std::string> fault;  // what went wrong, shown once the lock is let go
    {
        const std::lock_guard<std::mutex> hold(stn.evt.lock);
        try {
            const log_now log = read_log(stn.fs, path);
            if (log.lines.empty()) {
                write_file_atomic(stn.fs, path, std::string(UTF8BOM) + std::string(REPORT_TITLE));
            } else {
                // Usually the log is already in shape (header on top, trimmed,
                // not too long): then it is left as it is and only appended to.
                std::string shaped = rewritten(log.lines);
                if (shaped != log.bytes) write_file_atomic(stn.fs, path, shaped);
            }
            // Entries kept while the log could not be written go first, with
            // the times they happened.
            std::string out;
            if (stn.evt.lost > 0) {
                out += local_time_text(stn.now(), "%Y-%m-%d %H:%M:%S ");
                out += fill("%d event-log entries were lost while the log could not be written\n",
                            {static_cast<long long>(stn.evt.lost)});
            }
            for (const auto& p : stn.evt.pending) out += p;
            out += entry;
            append_text_file(stn.fs, path, out);
            stn.evt.pending.clear();
            stn.evt.lost = 0;
        } catch (const std::exception& e) {
            // A log another program holds (or whose mode forbids writing) loses
            // the entry. Any other fault of the file keeps the entry for the
            // next write; the oldest kept entries give way beyond LOG_MAX.
            if (is_access_denied(e) && !stn.VERBOSE) return;
            if (!is_environment_failure(e)) throw;
            stn.evt.pending.push_back(std::move(entry));
            while (stn.evt.pending.size() > LOG_MAX) {
                stn.evt.pending.pop_front();
                ++stn.evt.lost;
            }
            fault = e.what();
        }
    }
    if (fault) {
        file_fault(stn, EVENT_LOG_FILE, *fault);
    } else {
        file_ok(stn, EVENT_LOG_FILE);
    }
}

std::size_t evt_log_pending(station& stn) {
    const std::lock_guard<std::mutex> hold(stn.evt.lock);
    return stn.evt.pending.size();
}

void log_deq(station& stn) {
    try {
        prt_spooler(stn, now_text(stn) + " LOG_Q Consumer starting");
        while (stn.RUN_LOGQ) {
            auto msg = stn.LOG_Q.take();
            if (!msg) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            evt_logger(stn, *msg);
        }
    } catch (...) {
        // Only a programming error gets here (file faults are survived in
        // evt_logger): stop the station in order.
        my_raise(stn, std::current_exception(), "log_deq");
    }
}

}  // namespace tsn
