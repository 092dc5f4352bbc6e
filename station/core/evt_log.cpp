#include "core/evt_log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_env.h"
#include "common/file_error.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "core/file_faults.h"
#include "core/state.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

constexpr auto IDLE_POLL = std::chrono::milliseconds(50);
// Batches that empty a full LOG_Q (at a stop, or before a direct entry);
// what producers queue meanwhile waits for the next writer.
constexpr std::size_t DRAIN_ROUNDS = LOG_Q_MAX / EVT_BATCH_MAX + 1;

std::string stamp(double t) { return local_time_text(t, "%Y-%m-%d %H:%M:%S "); }

std::string head_line() { return std::string(UTF8BOM) + std::string(TITLE_LINE); }

std::size_t count_lines(std::string_view text) { return split_lines(text).size(); }

std::int64_t mtime_ns(const file_info& st) {
    return static_cast<std::int64_t>(st.mtime.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.mtime.tv_nsec);
}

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

// Puts the header on top of the lines of a log that is not empty: a first
// line that is not the title gets the title and an empty line above it, and
// the title gets the byte-order mark. How many lines the header has then (a
// log that is the title alone has one).
std::size_t repair_header(std::vector<std::string>& lines) {
    const std::string head = head_line();
    if (lines.front() != head) {
        std::string& first = lines.front();
        if (first.starts_with(UTF8BOM)) first.erase(0, UTF8BOM.size());
        if (!first.starts_with(TITLE_LINE)) {
            lines.insert(lines.begin(), {std::string(TITLE_LINE), std::string()});
        }
        lines.front().insert(0, UTF8BOM);
    }
    return std::min<std::size_t>(2, lines.size());
}

// A whole log as it is to be written, and its lines.
struct log_text {
    std::string text;
    std::size_t lines = 0;
};

// The log whose lines are given (none: a new log), header repaired, then
// batch (whole lines) as it is. Over LOG_MAX lines, a fresh header and the
// newest LOG_MIN lines below the old one.
log_text shaped(std::vector<std::string> lines, std::string_view batch) {
    std::size_t header = 2;
    if (lines.empty()) {
        lines = {head_line(), std::string()};
    } else {
        header = repair_header(lines);
    }
    const std::size_t batch_lines = count_lines(batch);
    log_text out;
    if (lines.size() + batch_lines <= LOG_MAX) {
        for (const auto& l : lines) out.text += l + "\n";
        out.text += batch;
        out.lines = lines.size() + batch_lines;
        return out;
    }
    out.text = head_line() + "\n\n";
    if (batch_lines >= LOG_MIN) {
        const auto own = split_lines(batch);
        for (std::size_t i = own.size() - LOG_MIN; i < own.size(); ++i) out.text += own[i] + "\n";
        out.lines = 2 + LOG_MIN;
        return out;
    }
    const std::size_t body = lines.size() - header;
    const std::size_t keep = std::min(body, LOG_MIN - batch_lines);
    for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) out.text += lines[i] + "\n";
    out.text += batch;
    out.lines = 2 + keep + batch_lines;
    return out;
}

// Appends text to path and flushes it to disk.
void append_synced(file_env& env, const fs::path& path, std::string_view text) {
    fd_guard fd(env, env.open(path, open_as::append, platform::SHARED_FILE_PERMS), path);
    env.write(fd.get(), text, path);
    env.sync(fd.get(), path);
    env.close(fd.release(), path);
}

// Notes the log just written with size bytes and lines lines, when the file
// shows that size; otherwise (or when it cannot be looked at) the next write
// reads it again. Lock held.
void remember(station& stn, const fs::path& path, std::uintmax_t size, std::size_t lines) {
    auto& last = stn.evt.last;
    last.known = false;
    try {
        const auto st = stn.fs.stat(path);
        if (!st || st->type != fs::file_type::regular || st->size != size) return;
        last = {true, path, size, mtime_ns(*st), lines};
    } catch (const std::exception&) {
        // Not known: read again next time.
    }
}

// Writes batch (whole lines) at the end of the log at path with one write:
// an append when the log is in shape and has room for it, else the whole
// log replaced in shape. Lock held; throws what the file throws.
void write_batch(station& stn, const fs::path& path, std::string_view batch) {
    auto& last = stn.evt.last;
    const auto st = stn.fs.stat(path);
    const bool known = last.known && last.path == path && st && st->type == fs::file_type::regular &&
                       st->size == last.size && mtime_ns(*st) == last.mtime_ns;
    last.known = false;  // until this write is through

    std::optional<log_now> log;
    std::uintmax_t size = last.size;
    std::size_t lines = last.lines;
    bool in_shape = known;
    if (!known) {
        // First write, or another program changed the log: read it again.
        log = read_log(stn.fs, path);
        // Only a plain file is appended to (not a pipe or a device in its place).
        in_shape = st && st->type == fs::file_type::regular && !log->lines.empty() &&
                   shaped(log->lines, {}).text == log->bytes;
        size = log->bytes.size();
        lines = log->lines.size();
    }
    const std::size_t batch_lines = count_lines(batch);
    if (in_shape && lines + batch_lines <= LOG_MAX) {
        append_synced(stn.fs, path, batch);
        remember(stn, path, size + batch.size(), lines + batch_lines);
        return;
    }
    if (!log) log = read_log(stn.fs, path);  // the cut needs the lines
    const log_text out = shaped(std::move(log->lines), batch);
    write_file_atomic(stn.fs, path, out.text);
    remember(stn, path, out.text.size(), out.lines);
}

// What became of a write.
struct write_report {
    enum { nothing, written, denied, kept } how = nothing;
    std::string fault;  // kept: what went wrong
};

// Writes entries (stamped, each with its line feed) after the kept ones,
// with one write. Lock held.
write_report write_entries(station& stn, const fs::path& path, std::vector<std::string> entries) {
    auto& evt = stn.evt;
    // Entries kept while the log could not be written go first, with the
    // times they happened.
    std::string out;
    if (evt.lost > 0) {
        out += stamp(stn.now());
        out += fill("%d event-log entries were lost while the log could not be written\n",
                    {static_cast<long long>(evt.lost)});
    }
    for (const auto& p : evt.pending) out += p;
    for (const auto& e : entries) out += e;
    try {
        write_batch(stn, path, out);
        evt.pending.clear();
        evt.lost = 0;
        return {write_report::written, {}};
    } catch (const std::exception& e) {
        // A log another program holds (or whose mode forbids writing) loses
        // the entries. Any other fault of the file keeps them for the next
        // write; the oldest kept entries give way beyond EVT_PENDING_MAX.
        if (is_access_denied(e) && !stn.VERBOSE) return {write_report::denied, {}};
        if (!is_environment_failure(e)) throw;
        for (auto& entry : entries) evt.pending.push_back(std::move(entry));
        while (evt.pending.size() > EVT_PENDING_MAX) {
            evt.pending.pop_front();
            ++evt.lost;
        }
        return {write_report::kept, failure_text(e)};
    }
}

// The queued items as entries stamped with the times they were queued: a
// drop notice as the count it stands for; a text with the copies of it that
// follow within EVT_REPEAT_WINDOW as one entry with their count.
std::vector<std::string> entries_of(const std::vector<queued_text>& items) {
    std::vector<std::string> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size();) {
        const queued_text& first = items[i];
        if (first.dropped > 0) {
            out.push_back(stamp(first.t) + fill("%d event-log entries were dropped\n",
                                                {static_cast<long long>(first.dropped)}));
            ++i;
            continue;
        }
        std::size_t n = 1;
        while (i + n < items.size() && items[i + n].dropped == 0 && items[i + n].text == first.text &&
               items[i + n].t - first.t < EVT_REPEAT_WINDOW) {
            ++n;
        }
        std::string entry = stamp(first.t);
        entry += without_styles(first.text);  // the log is a file: no console styles, no bell
        if (n > 1) entry += fill(" (repeated %d times)", {static_cast<long long>(n)});
        entry += "\n";
        out.push_back(std::move(entry));
        i += n;
    }
    return out;
}

// Takes a batch of at most EVT_BATCH_MAX items from LOG_Q and writes it;
// false when LOG_Q was empty. Lock held.
bool write_queued_batch(station& stn, const fs::path& path, write_report& report) {
    std::vector<queued_text> items;
    if (stn.LOG_Q.take_batch(items, EVT_BATCH_MAX) == 0) return false;
    report = write_entries(stn, path, entries_of(items));
    return true;
}

// Shows a fault of the event log once, or that it works again. Lock free.
void show(station& stn, const write_report& report) {
    if (report.how == write_report::kept) file_fault(stn, EVENT_LOG_FILE, report.fault);
    if (report.how == write_report::written) file_ok(stn, EVENT_LOG_FILE);
}

// Writes one batch from LOG_Q into the log in force (without one, the batch
// is dropped); how many items it took.
std::size_t log_batch(station& stn) {
    const auto conf = stn.cnf();
    write_report report;
    std::vector<queued_text> items;
    {
        const std::lock_guard<std::mutex> hold(stn.evt.lock);
        if (stn.LOG_Q.take_batch(items, EVT_BATCH_MAX) == 0) return 0;
        if (conf) report = write_entries(stn, conf->rpt_evtlog(), entries_of(items));
    }
    show(stn, report);
    return items.size();
}

// Writes what LOG_Q holds, in batches, into the log in force.
void log_drain(station& stn) {
    const auto conf = stn.cnf();
    if (!conf) return;
    write_report report;
    {
        const std::lock_guard<std::mutex> hold(stn.evt.lock);
        for (std::size_t i = 0; i < DRAIN_ROUNDS && write_queued_batch(stn, conf->rpt_evtlog(), report); ++i) {
        }
    }
    show(stn, report);
}

}  // namespace

void evt_logger(station& stn, std::string_view msg) {
    const auto conf = stn.cnf();
    if (!conf) return;
    evt_logger_at(stn, conf->rpt_evtlog(), msg);
}

void evt_logger_at(station& stn, const fs::path& path, std::string_view msg) {
    write_report report;
    {
        const std::lock_guard<std::mutex> hold(stn.evt.lock);
        for (std::size_t i = 0; i < DRAIN_ROUNDS && write_queued_batch(stn, path, report); ++i) {
        }
        std::string entry = stamp(stn.now());
        entry += without_styles(msg);
        entry += "\n";
        report = write_entries(stn, path, {std::move(entry)});
    }
    show(stn, report);
}

std::size_t evt_log_pending(station& stn) {
    const std::lock_guard<std::mutex> hold(stn.evt.lock);
    return stn.evt.pending.size();
}

void log_deq(station& stn) {
    prt_spooler(stn, now_text(stn) + " LOG_Q Consumer starting");
    while (stn.RUN_LOGQ) {
        if (log_batch(stn) == 0) std::this_thread::sleep_for(IDLE_POLL);
    }
    // An orderly stop: what is still queued (the entries of the last
    // uploads) is written before the thread ends.
    log_drain(stn);
}

}  // namespace tsn
