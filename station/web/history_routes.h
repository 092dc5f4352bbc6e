// The web service's answers from the upload history and the data tree: a
// node's rows over a span (JSON or CSV), the short series of the fleet
// page's sparklines, and the download of a data file the history knows.
// Each answer opens the history read-only for itself (a connection of the
// HTTP thread, never the writer's) and closes it before it returns.
//
// Pure functions of a history_source and the request, so that tests build
// their own source on a temporary folder. Any one thread at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stored_uploads.h"
#include "history/history_db.h"
#include "web/answer.h"

namespace tsn {
class file_env;
}

namespace tsn::web {

// Where a station keeps its history and its data files, and who is registered.
struct history_source {
    std::filesystem::path db;               // history_path(TSRN_ROOT)
    std::filesystem::path data_root;        // a tag's data files lie in data_root/<tag>
    std::map<std::string, std::string> ids;  // tag -> ID of every registered node
    // The history's own series of the fleet page's sparklines, kept in
    // memory (history/spark_buckets.h); none: they are read from the database.
    const stored_upload_sink* sink = nullptr;
};

// GET /api/v1/nodes/<tag>/history?from=&to=&fields=&last=&format=
//   from, to: seconds since the epoch, both ends included (default: all);
//   fields: comma-separated names of history_fields() (default: all);
//   last=N (1 to 1000): the newest N uploads instead of a span;
//   format: json (default) or csv.
// JSON {"tag":..,"fields":[..],"rows":[[..],..]}, oldest first; CSV: a
// header line of the field names, then one line per upload. 503 when this
// build has no history (also for the two answers below), else 400 for a bad
// parameter or an unknown field, 404 for a tag not registered, 503 when the
// history cannot be read.
answer history_answer(const history_source& src, std::string_view tag, std::string_view target);

// GET /api/v1/sparklines?field=<field>&days=<1..366, default 30>
// {"field":..,"days":..,"bucket_seconds":..,"series":{"<tag>":[[t,v],..],..}}:
// per registered tag the mean of the field in each bucket of the span (twelve
// hours for 30 days: 60 points at most), t the bucket's start; a tag without
// uploads in the span has an empty series. field: a numeric column. The
// fleet page's two (battery_volts and VelRms3D over 30 days) come from the
// history's memory when src.sink keeps them, their first bucket whole; any
// other from the database.
answer sparklines_answer(const history_source& src, std::string_view target, double now);

// The sparklines' answers of the last five minutes, by query, for those read
// from the database: for a fleet of a thousand nodes with a month of uploads
// each such an answer takes seconds to reckon. Owned by the web service,
// used on its one thread.
class sparkline_cache {
public:
    static constexpr double KEEP_S = 300;
    static constexpr std::size_t KEPT_MAX = 8;
    // The kept answer to the same query, else sparklines_answer's (kept when 200).
    answer get(const history_source& src, std::string_view target, double now);

private:
    struct kept {
        std::string query;
        double made = 0;
        answer a;
    };
    std::vector<kept> kept_;  // oldest first
};

// GET /data/<tag>/<file>: the data file, as a download, when the tag is
// registered, the history knows the file for that tag and the name is a
// plain file name; 404 otherwise (also when data management has moved it).
answer data_file_answer(file_env& files, const history_source& src, std::string_view tag, std::string_view name);

// The numeric fields a sparkline may show.
bool numeric_field(std::string_view field);

// The means of the values of (time, value) rows in buckets of width seconds
// counted from the epoch: (bucket start, mean) for each bucket with a value,
// oldest first. Rows must be in time order; a NULL value is left out.
std::vector<std::pair<long long, double>> bucket_means(const history_rows& rows, long long width);

}  // namespace tsn::web
