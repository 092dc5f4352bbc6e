// The fleet page's sparklines kept in memory: per tag, the sums and counts
// of two values (battery volts, three-axis velocity RMS) in twelve-hour
// buckets over the last month, so that the page's series of a thousand nodes
// is a copy of a few thousand numbers instead of a month of rows read from
// the database. Buckets start at whole multiples of SPARK_BUCKET_S since the
// epoch (bucket_start), as web/history_routes' bucket_means counts them.
//
// Plain values; the owner guards it (history_writer).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stored_uploads.h"
#include "history/history_db.h"
#include "history/upload_row.h"

namespace tsn {

inline constexpr long long SPARK_BUCKET_S = 43200;      // twelve hours
inline constexpr long long SPARK_SPAN_S = 30 * 86400;   // the fleet page's month

// The history columns kept, in this order.
inline constexpr std::array<std::string_view, 2> SPARK_FIELDS = {"battery_volts", "VelRms3D"};

class spark_buckets {
public:
    // Counts the row's values in their bucket (a value the row lacks, such
    // as the battery of a hardware error, is left out).
    void add(const upload_row& r);
    // Counts a value of field SPARK_FIELDS[field] of tag at time t.
    void add(std::string_view tag, long long t, std::size_t field, double value);

    // The series of field (a name of SPARK_FIELDS) from the bucket holding
    // `from` on; none for another field. Every tag with a value in the span.
    std::optional<spark_series> series(std::string_view field, long long from) const;

    // Forgets the buckets that end before t.
    void drop_before(long long t);

    void swap(spark_buckets& other) noexcept { by_tag_.swap(other.by_tag_); }

private:
    struct sum {
        double total = 0;
        unsigned count = 0;
    };
    // tag -> per field: bucket start -> sum
    std::map<std::string, std::array<std::map<long long, sum>, SPARK_FIELDS.size()>, std::less<>> by_tag_;
};

}  // namespace tsn
