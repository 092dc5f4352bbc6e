// Schedule evaluation: the slot a time belongs to and the slot after it, and
// the per-node lookups of the compiled schedules.
#include <cmath>
#include <ctime>
#include <limits>

#include "common/time_text.h"
#include "config/sched_parser.h"
#include "platform/local_time.h"

namespace tsn {
namespace detail {

std::tm local_parts(double t) {
    if (!std::isfinite(t)) throw std::invalid_argument("schedule time is not a finite number");
    const std::optional<std::time_t> whole = whole_seconds(t);
    const std::optional<std::tm> parts = whole ? platform::local_calendar(*whole) : std::nullopt;
    if (!parts) throw std::invalid_argument("schedule time is outside the calendar");
    return *parts;
}

// The local midnight that begins the given calendar day; month and day may
// lie outside their ranges (they carry over into the next larger field).
std::int64_t local_midnight(int year, int month, int day) {
    std::tm parts{};
    parts.tm_year = year;
    parts.tm_mon = month;
    parts.tm_mday = day;
    parts.tm_isdst = -1;
    const std::optional<std::time_t> t = platform::time_of_local(parts);
    if (!t) throw std::invalid_argument("schedule time is outside the calendar");
    return static_cast<std::int64_t>(*t);
}

// Slot times relative to a base, and the offset-free time e to place among
// them.
struct slots_around {
    std::int64_t now = 0;
    std::int64_t next = 0;
};

// Position of the candidate nearest to e in the ascending list cand; the
// earlier one on a tie.
std::size_t find_now(const std::vector<std::int64_t>& cand, double e) {
    std::size_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < cand.size(); ++i) {
        const double d = std::fabs(static_cast<double>(cand[i]) - e);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    return best;
}

// Repeat form. The slots of one period are start, start + interval, ..., L;
// the evaluation works on e taken into the period [0, P) and moves the result
// back by the same whole number of periods, so that an offset larger than a
// period still finds the true neighbours.
slots_around eval_repeat(const compiled_sched& rec, double e) {
    if (rec.sched.size() != 4) throw std::invalid_argument("repeat schedule without its four numbers");
    const std::int64_t start = rec.start();
    const std::int64_t interval = rec.interval();
    const std::int64_t count = rec.count();
    const std::int64_t period = rec.period();
    if (interval <= 0 || period <= 0 || start < 0 || start >= period) {
        throw std::invalid_argument("repeat schedule with an impossible start, interval or period");
    }
    std::int64_t h = std::min((period - start) / interval, std::max<std::int64_t>(count, 0));
    std::int64_t last = start + h * interval;
    if (last >= period) {
        --h;
        last -= interval;
    }

    const double periods = std::floor(e / static_cast<double>(period));
    const auto shift = static_cast<std::int64_t>(periods) * period;
    const double x = e - static_cast<double>(shift);

    std::int64_t before = 0;
    std::int64_t after = 0;
    if (x < static_cast<double>(start)) {
        before = last - period;
        after = start;
    } else if (x < static_cast<double>(last)) {
        const auto steps = static_cast<std::int64_t>(std::floor((x - static_cast<double>(start)) / static_cast<double>(interval)));
        before = start + steps * interval;
        after = before + interval;
    } else {
        before = last;
        after = start + period;
    }
    const std::int64_t now = x - static_cast<double>(before) < static_cast<double>(after) - x ? before : after;

    // The last slot of a period is followed by the first of the next one.
    const std::int64_t k = (now - start) >= 0 ? (now - start) / period : -1;
    const std::int64_t next = now - k * period == last ? start + (k + 1) * period : now + interval;
    return {now + shift, next + shift};
}

// Definite daily or weekly form: the slots of the periods around e.
slots_around eval_definite_fixed(const compiled_sched& rec, double e, std::int64_t period) {
    const auto q = static_cast<std::int64_t>(std::floor(e / static_cast<double>(period)));
    std::vector<std::int64_t> cand;
    cand.reserve(rec.sched.size() * 4);
    for (std::int64_t k = q - 1; k <= q + 2; ++k) {
        for (const std::int64_t s : rec.sched) cand.push_back(k * period + s);
    }
    // e lies in period q, so the nearest slot is never one of period q + 2
    // and always has a successor in the list.
    const std::size_t i = find_now(cand, e);
    return {cand[i], cand[i + 1]};
}

// Definite monthly form. A slot belongs to a month when its value is below
// the month's length (the difference of the local midnights that begin it
// and the next month). Candidates: the last slot before this month, the
// slots of this month and the next, and the first slot after the next month.
// Where a month has none of the slots (only the 31st, say, after a 30-day
// month or before February) the search goes on to the nearest month that
// has one, so there is always a slot before and after.
slots_around eval_definite_monthly(const compiled_sched& rec, double e, const std::tm& day, std::int64_t base) {
    constexpr int SEARCH_MONTHS = 48;
    auto month_start = [&](int k) { return local_midnight(day.tm_year, day.tm_mon + k, 1) - base; };
    auto first_in = [&](int k) -> std::optional<std::int64_t> {
        const std::int64_t begin = month_start(k);
        const std::int64_t length = month_start(k + 1) - begin;
        for (const std::int64_t s : rec.sched) {
            if (s < length) return begin + s;
        }
        return std::nullopt;
    };
    auto last_in = [&](int k) -> std::optional<std::int64_t> {
        const std::int64_t begin = month_start(k);
        const std::int64_t length = month_start(k + 1) - begin;
        for (auto it = rec.sched.rbegin(); it != rec.sched.rend(); ++it) {
            if (*it < length) return begin + *it;
        }
        return std::nullopt;
    };

    std::vector<std::int64_t> cand;
    for (int k = -1; k >= -SEARCH_MONTHS; --k) {
        if (const auto s = last_in(k)) {
            cand.push_back(*s);
            break;
        }
    }
    for (int k = 0; k <= 1; ++k) {
        const std::int64_t begin = month_start(k);
        const std::int64_t length = month_start(k + 1) - begin;
        for (const std::int64_t s : rec.sched) {
            if (s < length) cand.push_back(begin + s);
        }
    }
    int k = 2;
    for (; k <= SEARCH_MONTHS; ++k) {
        if (const auto s = first_in(k)) {
            cand.push_back(*s);
            break;
        }
    }
    if (cand.empty()) throw std::invalid_argument("monthly schedule without a slot that fits a month");
    const std::size_t i = find_now(cand, e);
    if (i + 1 < cand.size()) return {cand[i], cand[i + 1]};
    // Only when neither this month nor the next holds a slot can the closing
    // slot be the nearest; its successor is the first slot of a later month.
    for (++k; k <= 2 * SEARCH_MONTHS; ++k) {
        if (const auto s = first_in(k)) return {cand[i], *s};
    }
    throw std::invalid_argument("monthly schedule without a slot that fits a month");
}

}  // namespace detail

sched_pair parse_sched_line(const compiled_sched& rec, double t, std::int64_t offset, std::int64_t def_offset) {
    const std::int64_t shift = offset + def_offset;
    const std::tm day = detail::local_parts(t);
    const std::int64_t midnight = detail::local_midnight(day.tm_year, day.tm_mon, day.tm_mday);

    std::int64_t base = midnight;
    if (rec.sched_type == sched_kind::weekly) {
        base = midnight - 86400 * std::int64_t{(day.tm_wday + 6) % 7};
    } else if (rec.sched_type == sched_kind::monthly) {
        base = detail::local_midnight(day.tm_year, day.tm_mon, 1);
    }
    const double e = t - static_cast<double>(base) - static_cast<double>(shift);

    detail::slots_around r;
    if (rec.sched_form == sched_shape::repeat) {
        if (rec.sched_type == sched_kind::monthly) throw std::invalid_argument("monthly schedule in repeat form");
        r = detail::eval_repeat(rec, e);
    } else {
        if (rec.sched.empty()) throw std::invalid_argument("definite schedule without a time");
        switch (rec.sched_type) {
            case sched_kind::daily: r = detail::eval_definite_fixed(rec, e, 86400); break;
            case sched_kind::weekly: r = detail::eval_definite_fixed(rec, e, 604800); break;
            case sched_kind::monthly: r = detail::eval_definite_monthly(rec, e, day, base); break;
        }
    }
    const auto at = [&](std::int64_t slot) { return static_cast<double>(base + slot + shift); };
    return {at(r.now), at(r.next)};
}

const compiled_sched* sched_table::own(const std::string& id) const {
    const auto it = sched.find(id);
    return it == sched.end() ? nullptr : &it->second;
}

sched_pair sched_table::get_sched_by_id(const std::string& id, double t, std::int64_t offset) const {
    if (const compiled_sched* rec = own(id)) return parse_sched_line(*rec, t, offset);
    if (!def_sched) throw std::logic_error("No default schedule");
    return parse_sched_line(*def_sched, t, offset);
}

cont_state sched_table::is_cont_by_id(const std::string& id) const {
    const compiled_sched* rec = own(id);
    if (rec == nullptr) return {false, DEFAULT_CONT_THRSH};
    if (rec->sched_form != sched_shape::repeat) return {false, std::nullopt};
    return {rec->cont_flag.load(), rec->cont_thrsh};
}

void sched_table::clear_cont_by_id(const std::string& id) const {
    if (const compiled_sched* rec = own(id)) rec->cont_flag.store(false);
}

}  // namespace tsn
