#include "history/history_writer.h"

#include <chrono>
#include <exception>
#include <limits>
#include <variant>
#include <vector>

#include "config/messages.h"
#include "core/file_faults.h"
#include "core/spooler.h"
#include "history/history_fill.h"
#include "core/fatal.h"
#include "core/state.h"

namespace tsn {

namespace {

constexpr double DAY_SEC = 86400.0;

}  // namespace

history_writer::history_writer(station& stn, history_setup setup) : stn_(stn), setup_(std::move(setup)) {}

history_writer::~history_writer() { stop(); }

void history_writer::start() {
    if (!history_built()) {
        prt_spooler(stn_, "# History not built for Windows: the uploads are stored as data files only");
        fill_done_ = true;
        return;
    }
    running_ = true;
    thread_ = std::thread([this] {
        set_this_thread_name("HISTORY");
        try {
            run();
        } catch (...) {
            my_raise(stn_, std::current_exception(), "history_writer");
        }
    });
}

void history_writer::stop() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    stop_fill_ = true;
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

bool history_writer::push(stored_upload u) {
    std::optional<upload_row> row = make_row(u.tag, u.id, u.file_name, u.file_type, u.summary_text, u.session);
    if (row) take_latest(*row);
    {
        const std::lock_guard<std::mutex> hold(lock_);
        ++queued_;
        if (!row) return false;  // no row to write, now or at a fill
        if (!running_ || stopping_ || queue_.size() >= setup_.queue_max) {
            ++dropped_;
            fill_asked_ = true;
            return false;
        }
        {
            // In the queue's lock, so that a reload of the sparks (load_sparks) sees it either
            // in the database or in the queue.
            const std::lock_guard<std::mutex> sparks(spark_lock_);
            sparks_.add(*row);
        }
        queue_.push_back(std::move(*row));
        queue_depth_ = queue_.size();
        if (queue_.size() < setup_.batch_rows) return true;
    }
    wake_.notify_one();
    return true;
}

void history_writer::take_latest(const upload_row& r) {
    latest_values v = latest_of(r);
    const std::lock_guard<std::mutex> hold(latest_lock_);
    const auto [it, added] = latest_.try_emplace(r.tag, v);
    if (!added && it->second.sample_time <= v.sample_time) it->second = v;
}

latest_by_tag history_writer::latest() const {
    const std::lock_guard<std::mutex> hold(latest_lock_);
    return latest_;
}

// What the history keeps in memory, from the database: the newest row of
// every tag, where it is newer than what the uploads pushed meanwhile
// brought, and the sparks of those tags (load_sparks).
void history_writer::load_memory(double now) {
    const std::vector<upload_row> newest = db_->latest_rows();
    for (const upload_row& r : newest) take_latest(r);
    load_sparks(newest, now);
}

// The sparks of the last month of these tags anew from the database (the
// writer thread, so nothing is committed meanwhile), with the rows still queued.
void history_writer::load_sparks(const std::vector<upload_row>& tags, double now) {
    const auto from = static_cast<long long>(now) - SPARK_SPAN_S;
    const std::vector<std::string> fields{"sample_time", std::string(SPARK_FIELDS[0]), std::string(SPARK_FIELDS[1])};
    spark_buckets fresh;
    for (const upload_row& last : tags) {
        if (stop_fill_) return;
        const history_rows rows = db_->rows(last.tag, from, std::numeric_limits<long long>::max(), fields);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto* t = std::get_if<long long>(&rows.at(i, 0));
            if (t == nullptr) continue;
            for (std::size_t f = 0; f < SPARK_FIELDS.size(); ++f) {
                if (const std::optional<double> v = cell_number(rows.at(i, f + 1))) fresh.add(last.tag, *t, f, *v);
            }
        }
    }
    const std::lock_guard<std::mutex> hold(lock_);
    for (const upload_row& r : queue_) fresh.add(r);
    fresh.drop_before(from);
    const std::lock_guard<std::mutex> sparks(spark_lock_);
    sparks_.swap(fresh);
}

std::optional<spark_series> history_writer::sparklines(std::string_view field, long long from) const {
    const std::lock_guard<std::mutex> sparks(spark_lock_);
    return sparks_.series(field, from);
}

void history_writer::sync() {
    std::unique_lock<std::mutex> hold(lock_);
    const unsigned long long target = queued_;
    if (!running_) return;
    done_.wait(hold, [&] { return synced_ >= target || !running_; });
}

bool history_writer::ensure_open() {
    if (db_) return true;
    if (std::chrono::steady_clock::now() < next_open_) return false;
    try {
        stn_.fs.create_folders(setup_.db_path.parent_path());
        db_ = std::make_unique<history_db>(setup_.db_path, history_db::mode::write);
    } catch (const std::exception& e) {
        if (!is_environment_failure(e)) throw;
        file_fault(stn_, HISTORY_FILE, e);
        retry_later();
        return false;
    }
    file_ok(stn_, HISTORY_FILE);
    fill_due_ = true;  // what was missed while it was closed
    return true;
}

// A fault of the open database: shown once, the connection let go, the
// rows missed made from the data files once it opens again.
void history_writer::fault(const std::exception& e) {
    if (!is_environment_failure(e)) throw;
    file_fault(stn_, HISTORY_FILE, e);
    db_.reset();
    retry_later();
}

void history_writer::retry_later() {
    next_open_ = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(setup_.retry_sec));
    fill_due_ = true;
}

void history_writer::commit(std::vector<upload_row>& batch) {
    if (batch.empty() || !ensure_open()) {  // the fill makes them later
        batch.clear();
        return;
    }
    try {
        db_->append(batch);
        written_ += batch.size();
    } catch (const std::exception& e) {
        fault(e);
    }
    batch.clear();
}

void history_writer::fill_missing(double now) {
    const std::optional<long long> oldest =
        setup_.keep_days > 0 ? std::optional<long long>(static_cast<long long>(now - static_cast<double>(setup_.keep_days) * DAY_SEC))
                             : std::nullopt;
    try {
        const fill_result r = fill_history(stn_.fs, *db_, setup_.data_root, {}, &stop_fill_, oldest, setup_.containers);
        if (!stop_fill_) fill_due_ = false;
        filled_ += r.added;
        if (r.added > 0) {
            load_memory(now);
            prt_spooler(stn_, fill("# History: %d upload(s) added from the data files", {static_cast<long long>(r.added)}));
        }
        prune(now);
    } catch (const std::exception& e) {
        fault(e);
    }
    fill_done_ = true;
}

void history_writer::prune(double now) {
    next_prune_ = now + DAY_SEC;
    {
        const std::lock_guard<std::mutex> sparks(spark_lock_);
        sparks_.drop_before(static_cast<long long>(now) - SPARK_SPAN_S);
    }
    if (setup_.keep_days <= 0) return;
    db_->delete_before(static_cast<long long>(now - static_cast<double>(setup_.keep_days) * DAY_SEC));
}

void history_writer::run() {
    std::vector<upload_row> batch;
    const auto wait = std::chrono::duration<double>(setup_.batch_sec);
    // The start's fill first: what the data files hold and the history
    // lacks (a new database, a station killed before it committed).
    if (ensure_open()) {
        try {
            load_memory(stn_.now());
        } catch (const std::exception& e) {
            fault(e);
        }
        if (db_) fill_missing(stn_.now());
    }
    fill_done_ = true;
    for (;;) {
        bool stopping = false;
        unsigned long long upto = 0;
        {
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait_for(hold, wait, [&] { return stopping_ || queue_.size() >= setup_.batch_rows; });
            batch.swap(queue_);
            queue_depth_ = 0;
            upto = queued_;
            stopping = stopping_;
            if (fill_asked_) fill_due_ = true, fill_asked_ = false;
        }
        const double now = stn_.now();
        try {
            if (!batch.empty()) commit(batch);
            if (!stopping && fill_due_ && ensure_open()) fill_missing(now);
            if (!stopping && db_ && now >= next_prune_) prune(now);
        } catch (const std::exception& e) {
            fault(e);  // passes on what is no fault of the environment
        }
        {
            const std::lock_guard<std::mutex> hold(lock_);
            synced_ = upto;
        }
        done_.notify_all();
        if (stopping) break;
    }
    db_.reset();
}

}  // namespace tsn
