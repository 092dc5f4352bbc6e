/*
 * Counts events in relaxed atomics and copies them out on request. An event bumps the total at its
 * enumerator's index; an upload is counted in a day array as well, which roll clears once the
 * given time lies outside the stored local day. Counting into the day and reading it both go
 * through roll first, so a read after midnight shows zeros even if no upload has come since. The
 * label functions turn the same indexes into text, so enumerators, names and array sizes must
 * change together.
 */
#include "core/station_metrics.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "platform/local_time.h"

namespace tsn {

std::string_view label_of(upload_result r) noexcept {
    // In the order of the enumerators. A name left out would still compile and give an empty label
    // at the end.
    static constexpr std::array<std::string_view, UPLOAD_RESULTS> names = {
        "stored", "stored_apart", "kept", "incomplete", "hardware_error", "dropped", "write_failed"};
    return names[static_cast<std::size_t>(r)];
}

std::string_view label_of(time_result r) noexcept {
    static constexpr std::array<std::string_view, TIME_RESULTS> names = {
        "answered", "empty", "bad_length", "repeated", "other_sender", "unknown_node", "no_key", "reflected_nonce"};
    return names[static_cast<std::size_t>(r)];
}

std::string_view label_of(session_outcome o) noexcept {
    static constexpr std::array<std::string_view, SESSION_OUTCOMES> names = {
        "complete", "incomplete", "timed_out", "connection_lost", "unknown_node", "no_key", "authentication_failed",
        "refused"};
    return names[static_cast<std::size_t>(o)];
}

namespace {

// The local midnights around t: the one at or before it and the next.
std::pair<double, double> local_day_of(double t) noexcept {
    const auto whole = static_cast<std::time_t>(std::floor(t));
    if (const auto cal = platform::local_calendar(whole)) {
        std::tm start = *cal;
        start.tm_hour = start.tm_min = start.tm_sec = 0;
        // Daylight saving is worked out for midnight itself, as it may differ from that at t; a
        // day can so last 23 or 25 hours.
        start.tm_isdst = -1;
        std::tm end = start;
        ++end.tm_mday;  // carried into the month by the system
        const auto from = platform::time_of_local(start);
        const auto to = platform::time_of_local(end);
        // The range must hold t, or roll would find itself outside the day at every call and clear
        // the counts each time. The fallback below holds t as well.
        if (from && to && *from <= whole && whole < *to) return {static_cast<double>(*from), static_cast<double>(*to)};
    }
    return {t, t + 86400.0};  // a time the calendar cannot show: a day from now
}

}  // namespace

void station_metrics::roll(double now) noexcept {
    const auto inside = [&] {
        return now >= day_start_.load(std::memory_order_relaxed) && now < day_end_.load(std::memory_order_relaxed);
    };
    if (inside()) return;
    const std::lock_guard<std::mutex> hold(roll_lock_);
    // Another thread may have begun the day while this one waited for the lock; clearing again
    // would lose what was counted since.
    if (inside()) return;
    for (auto& c : today_) c.store(0, std::memory_order_relaxed);
    const auto [from, to] = local_day_of(now);
    day_start_.store(from, std::memory_order_relaxed);
    day_end_.store(to, std::memory_order_relaxed);
}

void station_metrics::count(upload_result r, double now) noexcept {
    bump(uploads_[static_cast<std::size_t>(r)]);
    // Before the day's bump: the first upload after midnight would otherwise be added to the old
    // day and wiped with it.
    roll(now);
    bump(today_[static_cast<std::size_t>(r)]);
}

upload_counts station_metrics::today(double now) noexcept {
    roll(now);
    upload_counts c;
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = today_[i].load(std::memory_order_relaxed);
    return c;
}

void station_metrics::session_ended(session_outcome o, double seconds) noexcept {
    bump(sessions_[static_cast<std::size_t>(o)]);
    if (o == session_outcome::authentication_failed) bump(auth_failures_);
    if (!(seconds >= 0)) seconds = 0;  // a clock step back (or NaN) counts as an instant
    // The first bound not below the duration, so a bound belongs to its own bucket: 0.01 goes to
    // index 1, 0.011 to index 2, and 31 to index 13, the extra bucket past the last bound.
    const auto at = std::lower_bound(SESSION_BUCKETS.begin(), SESSION_BUCKETS.end(), seconds);
    bump(buckets_[static_cast<std::size_t>(at - SESSION_BUCKETS.begin())]);
    // The cap of 1e15 microseconds keeps the cast in range, even for an infinite duration.
    const double us = std::min(std::round(seconds * 1e6), 1e15);
    duration_us_.fetch_add(static_cast<std::uint64_t>(us), std::memory_order_relaxed);
}

metrics_counts station_metrics::read() const noexcept {
    metrics_counts c;
    const auto copy = [](const auto& from, auto& to) {
        for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i].load(std::memory_order_relaxed);
    };
    copy(uploads_, c.uploads);
    copy(time_requests_, c.time_requests);
    copy(sessions_, c.sessions);
    copy(buckets_, c.duration_buckets);
    c.authentication_failures = auth_failures_.load(std::memory_order_relaxed);
    c.duration_sum = static_cast<double>(duration_us_.load(std::memory_order_relaxed)) / 1e6;
    return c;
}

}  // namespace tsn
