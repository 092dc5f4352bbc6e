/*
 * Keeps a running total and count for each tag, field and bucket, so that a mean is worked out
 * only when a series is asked for. Both add forms end in the same map, series reads it, and
 * drop_before trims it as time moves on.
 */
#include "history/spark_buckets.h"

#include <algorithm>
#include <cmath>

namespace tsn {

void spark_buckets::add(std::string_view tag, long long t, std::size_t field, double value) {
    // One NaN or infinity in a total would spoil the mean of its whole bucket.
    if (field >= SPARK_FIELDS.size() || !std::isfinite(value)) return;
    auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) it = by_tag_.try_emplace(std::string(tag)).first;
    sum& s = it->second[field][bucket_start(t, SPARK_BUCKET_S)];
    s.total += value;
    ++s.count;
}

void spark_buckets::add(const upload_row& r) {
    if (r.battery_volts) add(r.tag, r.sample_time, 0, *r.battery_volts);
    const auto vel = std::find(SUMMARY_KEYS.begin(), SUMMARY_KEYS.end(), SPARK_FIELDS[1]);
    add(r.tag, r.sample_time, 1, r.summary[static_cast<std::size_t>(vel - SUMMARY_KEYS.begin())]);
}

std::optional<spark_series> spark_buckets::series(std::string_view field, long long from) const {
    const auto f = std::find(SPARK_FIELDS.begin(), SPARK_FIELDS.end(), field);
    if (f == SPARK_FIELDS.end()) return std::nullopt;
    const auto k = static_cast<std::size_t>(f - SPARK_FIELDS.begin());
    // Rounded down, so the first point covers its full bucket: from 50000 starts at 43200.
    const long long first = bucket_start(from, SPARK_BUCKET_S);
    spark_series out;
    for (const auto& [tag, fields] : by_tag_) {
        std::vector<std::pair<long long, double>> points;
        for (auto it = fields[k].lower_bound(first); it != fields[k].end(); ++it) {
            // The count is at least 1, since add makes a bucket only to count a value in it.
            points.emplace_back(it->first, it->second.total / it->second.count);
        }
        if (!points.empty()) out.emplace(tag, std::move(points));
    }
    return out;
}

void spark_buckets::drop_before(long long t) {
    const long long first = bucket_start(t, SPARK_BUCKET_S);
    for (auto it = by_tag_.begin(); it != by_tag_.end();) {
        bool any = false;
        for (auto& buckets : it->second) {
            // The bucket holding t stays whole: t = 100000 gives first = 86400, so buckets 0 and
            // 43200 go.
            buckets.erase(buckets.begin(), buckets.lower_bound(first));
            any = any || !buckets.empty();
        }
        it = any ? std::next(it) : by_tag_.erase(it);
    }
}

}  // namespace tsn
