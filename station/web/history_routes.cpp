/*
 * Turns a tag and a query string into a complete answer with status, type and body. Parameters are
 * parsed and judged first; then a read-only database connection is opened inside a try block, so a
 * std::system_error from it becomes a 503 instead of leaving the function. Rows come back as one
 * flat run of cells, which the formatters walk by row and column. Sparklines reduce such rows to
 * bucket means or take ready series from the sink, and the cache in front keeps answers that
 * needed the database. Downloads look the name up in the history before touching the disk.
 */
#include "web/history_routes.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_env.h"
#include "common/text.h"
#include "common/text_file.h"
#include "history/spark_buckets.h"
#include "platform/files.h"
#include "web/request_rules.h"

namespace tsn::web {

namespace {

constexpr std::string_view TEXT = "text/plain; charset=utf-8";
constexpr std::string_view JSON = "application/json";
constexpr std::size_t LAST_MAX = 1000;

answer plain(int status, std::string_view text) { return {status, std::string(TEXT), std::string(text) + "\n", {}}; }

answer not_built() { return plain(503, "the history is not built for this platform"); }
answer unreadable() { return plain(503, "the history cannot be read now"); }

// A number parameter of the query: whether it is there, and whether it is a
// finite number (a badly escaped one counts as not there).
struct number_param {
    bool given = false;
    bool valid = true;
    double value = 0;
};
// A parameter that is there but empty is given and not valid, so the callers refuse it instead of
// taking the default.
number_param number_of(std::string_view target, std::string_view name) {
    number_param p;
    const std::optional<std::string> text = query_value(target, name);
    if (!text) return p;
    p.given = true;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, p.value);
    // The whole text must be used up: "12x" stops at the x and is refused, while "1e3" gives 1000.
    // from_chars also reads "inf" and "nan", which isfinite turns away, so later casts and
    // comparisons never see them.
    p.valid = ec == std::errc() && at == end && std::isfinite(p.value);
    return p;
}

// Rounds down, so 10.7 gives 10 and -0.5 gives -1. The limits are tested first because casting a
// double outside the range of long long is undefined. LLONG_MAX as a double rounds up to 2^63, one
// past the largest value, hence >= and not >.
long long whole_seconds(double t) {
    if (t <= static_cast<double>(LLONG_MIN)) return LLONG_MIN;
    if (t >= static_cast<double>(LLONG_MAX)) return LLONG_MAX;
    return static_cast<long long>(std::floor(t));
}

// The fields asked for, none when one of them is not a column.
std::optional<std::vector<std::string>> fields_of(std::string_view target) {
    const std::optional<std::string> text = query_value(target, "fields");
    if (!text || text->empty()) return history_fields();
    std::vector<std::string> out;
    std::string_view rest = *text;
    for (;;) {
        // Without a further comma find gives npos, which min cuts to the length of the rest, so
        // the last name is taken like the others. An empty name, as in "a,,b" or after a trailing
        // comma, is looked up too. A name given twice is kept twice.
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::string_view f = rest.substr(0, comma);
        const auto& known = history_fields();
        if (std::find(known.begin(), known.end(), f) == known.end()) return std::nullopt;
        out.emplace_back(f);
        if (comma == rest.size()) break;
        rest = rest.substr(comma + 1);
    }
    return out;
}

std::string json_text(std::string_view s) {
    // With the replace handler a byte that is not valid UTF-8 becomes U+FFFD. The default handler
    // would throw an exception that is no std::system_error and so would pass the catch blocks of
    // the answers below.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A number's text; none for NULL, a text or a real that is not finite.
std::optional<std::string> number_text(const history_cell& c) {
    if (const auto* w = std::get_if<long long>(&c)) return std::to_string(*w);
    if (const auto* d = std::get_if<double>(&c); d && std::isfinite(*d)) return fmt::format("{}", *d);
    return std::nullopt;
}

void append_json(std::string& out, const history_cell& c) {
    if (const auto* s = std::get_if<std::string>(&c)) {
        out += json_text(*s);
    } else {
        // JSON has no notation for infinity or NaN, so such a real is written as null, like a
        // NULL.
        out += number_text(c).value_or("null");
    }
}

// A text with a comma, a quote or a line break is quoted, its quotes doubled.
void append_csv(std::string& out, const history_cell& c) {
    const auto* s = std::get_if<std::string>(&c);
    if (s == nullptr) {
        // NULL gives an empty field, the same as an empty text does; only the JSON form tells the
        // two apart.
        out += number_text(c).value_or("");
    } else if (s->find_first_of(",\"\r\n") == std::string::npos) {
        out += *s;
    } else {
        out += '"';
        for (const char ch : *s) {
            if (ch == '"') out += '"';
            out += ch;
        }
        out += '"';
    }
}

// The rows are arrays in the order of "fields", not objects, so the names are sent once. Without
// rows the result still is valid JSON, with "rows":[].
std::string rows_json(std::string_view tag, const history_rows& rows) {
    std::string out = "{\"tag\":" + json_text(tag) + ",\"fields\":[";
    for (std::size_t i = 0; i < rows.fields.size(); ++i) out += (i ? "," : "") + json_text(rows.fields[i]);
    out += "],\"rows\":[";
    const std::size_t width = rows.fields.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += r ? ",[" : "[";
        for (std::size_t f = 0; f < width; ++f) {
            if (f) out += ',';
            append_json(out, rows.at(r, f));
        }
        out += ']';
    }
    return out + "]}";
}

// The header names go out without the quoting of append_csv, so a column name must not hold a
// comma, a quote or a line break. Without rows the header line alone is sent.
std::string rows_csv(const history_rows& rows) {
    std::string out;
    for (std::size_t i = 0; i < rows.fields.size(); ++i) out += (i ? "," : "") + rows.fields[i];
    out += "\r\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t f = 0; f < rows.fields.size(); ++f) {
            if (f) out += ',';
            append_csv(out, rows.at(r, f));
        }
        out += "\r\n";
    }
    return out;
}

// The newest n rows, oldest first.
history_rows oldest_first(history_rows rows) {
    const std::size_t width = rows.fields.size();
    // Reverses whole rows in place within the flat cells, from both ends towards the middle. With
    // 3 rows of 2 cells, cells 0-1 change places with cells 4-5; then a is 1 and b is 2, and the
    // middle row stays. With no row or one the loop does not run.
    for (std::size_t a = 0, b = rows.size(); a + 1 < b; ++a, --b) {
        std::swap_ranges(rows.cells.begin() + static_cast<std::ptrdiff_t>(a * width),
                         rows.cells.begin() + static_cast<std::ptrdiff_t>((a + 1) * width),
                         rows.cells.begin() + static_cast<std::ptrdiff_t>((b - 1) * width));
    }
    return rows;
}

}  // namespace

answer history_answer(const history_source& src, std::string_view tag, std::string_view target) {
    if (!history_built()) return not_built();
    // The tag is judged before the parameters, so a request wrong in both gets the 404.
    if (src.ids.find(std::string(tag)) == src.ids.end()) return plain(404, "no node of that tag is registered");
    const number_param from = number_of(target, "from");
    const number_param to = number_of(target, "to");
    const number_param last = number_of(target, "last");
    const std::optional<std::vector<std::string>> fields = fields_of(target);
    const std::string format = query_value(target, "format").value_or("json");
    if (!from.valid || !to.valid || !last.valid) return plain(400, "from, to and last are numbers");
    // The range and the whole-number test come before the cast to size_t below, which would be
    // undefined for a negative value and would cut 2.5 to 2.
    if (last.given && (last.value < 1 || last.value > LAST_MAX || last.value != std::floor(last.value))) {
        return plain(400, "last is a whole number from 1 to 1000");
    }
    if (!fields) return plain(400, "fields: names of the history's columns, separated by commas");
    if (format != "json" && format != "csv") return plain(400, "format is json or csv");
    history_rows rows;
    try {
        history_db db(src.db, history_db::mode::read);
        // last wins over from and to, which are then ignored, though a malformed one has already
        // been refused. The newest rows have to be turned round to match the oldest-first order of
        // a span.
        rows = last.given ? oldest_first(db.last(tag, static_cast<std::size_t>(last.value), *fields))
                          : db.rows(tag, from.given ? whole_seconds(from.value) : LLONG_MIN,
                                    to.given ? whole_seconds(to.value) : LLONG_MAX, *fields);
    } catch (const std::system_error&) {
        return unreadable();
    }
    if (format == "csv") return {200, "text/csv; charset=utf-8", rows_csv(rows), {}};
    return {200, std::string(JSON), rows_json(tag, rows), {}};
}

bool numeric_field(std::string_view field) {
    // The columns that hold text. A new text column has to be added here too, or it would pass as
    // numeric and its name would be accepted for sparklines.
    static constexpr std::string_view texts[] = {"tag", "node_id", "hw_error", "file_name", "file_type"};
    const auto& known = history_fields();
    return std::find(known.begin(), known.end(), field) != known.end() &&
           std::find(std::begin(texts), std::end(texts), field) == std::end(texts);
}

// Expects the time in column 0 and the value in column 1. With a width of 43200, values 2 and 4 at
// times 43200 and 50000 and 9 at 90000 give (43200, 3) and (86400, 9).
std::vector<std::pair<long long, double>> bucket_means(const history_rows& rows, long long width) {
    std::vector<std::pair<long long, double>> out;
    double sum = 0;
    long long count = 0;
    long long bucket = 0;
    const auto flush = [&] {
        if (count > 0) out.emplace_back(bucket, sum / static_cast<double>(count));
        sum = 0;
        count = 0;
    };
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto* t = std::get_if<long long>(&rows.at(r, 0));
        const std::optional<double> value = cell_number(rows.at(r, 1));
        // A skipped row touches neither sum nor count, so a bucket with nothing but such rows
        // yields no point, not a zero.
        if (t == nullptr || !value || !std::isfinite(*value)) continue;
        const long long b = bucket_start(*t, width);
        // A bucket is closed as soon as a row of another one arrives, which is why the rows must
        // be in time order: otherwise one bucket could come out twice. The count test keeps the
        // first row from closing a bucket that was never begun.
        if (count > 0 && b != bucket) flush();
        bucket = b;
        sum += *value;
        ++count;
    }
    // No later row closes the last bucket, so it is closed here; without values this adds nothing.
    flush();
    return out;
}

namespace {

// What a sparklines query asks for: a numeric field over the last days.
struct spark_query {
    std::string field;
    long long days = 30;
    long long width() const { return days * 86400 / 60; }  // 60 points at most: 12 hours for 30 days
};

// The query of target, or the refusal of a bad one.
std::variant<spark_query, answer> spark_query_of(std::string_view target) {
    // A missing field becomes the empty text, which numeric_field refuses since it is not a
    // column.
    spark_query q{query_value(target, "field").value_or(""), 30};
    const number_param days = number_of(target, "days");
    if (!numeric_field(q.field)) return plain(400, "field: a numeric column of the history");
    if (!days.valid || (days.given && (days.value < 1 || days.value > 366 || days.value != std::floor(days.value)))) {
        return plain(400, "days is a whole number from 1 to 366");
    }
    if (days.given) q.days = static_cast<long long>(days.value);
    return q;
}

// Whether the history keeps the series of q in its memory.
bool kept_in_memory(const history_source& src, const spark_query& q) {
    // A width is 1440 seconds for each day asked for, so comparing it with SPARK_BUCKET_S admits a
    // single number of days.
    return src.sink != nullptr && q.width() == SPARK_BUCKET_S &&
           std::find(SPARK_FIELDS.begin(), SPARK_FIELDS.end(), q.field) != SPARK_FIELDS.end();
}

}  // namespace

answer sparklines_answer(const history_source& src, std::string_view target, double now) {
    if (!history_built()) return not_built();
    const std::variant<spark_query, answer> parsed = spark_query_of(target);
    if (const auto* refused = std::get_if<answer>(&parsed)) return *refused;
    const spark_query& q = std::get<spark_query>(parsed);
    const std::string& field = q.field;
    const long long width = q.width();
    const long long end = whole_seconds(now);
    std::string out = "{\"field\":" + json_text(field) + ",\"days\":" + std::to_string(q.days) +
                      ",\"bucket_seconds\":" + std::to_string(width) + ",\"series\":{";
    const long long from = end - q.days * 86400;
    // The sink may still have no series to give; the result is then empty and the database is read
    // instead.
    const std::optional<spark_series> kept =
        kept_in_memory(src, q) ? src.sink->sparklines(field, from) : std::nullopt;
    try {
        std::optional<history_db> db;
        if (!kept) db.emplace(src.db, history_db::mode::read);
        bool first = true;
        // Goes through the registered tags, not the series found, so a node without points still
        // appears, with an empty list.
        for (const auto& [tag, id] : src.ids) {
            out += (first ? "" : ",") + json_text(tag) + ":[";
            first = false;
            bool first_point = true;
            std::vector<std::pair<long long, double>> points;
            if (kept) {
                if (const auto it = kept->find(tag); it != kept->end()) points = it->second;
            } else {
                // The order of the two columns matters: bucket_means reads the time from the first
                // and the value from the second.
                points = bucket_means(db->rows(tag, from, end, {"sample_time", field}), width);
            }
            for (const auto& [t, v] : points) {
                // Five significant digits: more than a sparkline shows, a third of the text.
                out += fmt::format("{}[{},{:.5g}]", first_point ? "" : ",", t, v);
                first_point = false;
            }
            out += ']';
        }
    } catch (const std::system_error&) {
        return unreadable();
    }
    return {200, std::string(JSON), out + "}}", {}};
}

answer sparkline_cache::get(const history_source& src, std::string_view target, double now) {
    // Kept in the history's memory: answered afresh, it costs a copy.
    const std::variant<spark_query, answer> parsed = spark_query_of(target);
    if (const auto* q = std::get_if<spark_query>(&parsed); q && kept_in_memory(src, *q)) {
        return sparklines_answer(src, target, now);
    }
    // The key is the raw text from the "?" on, so the same parameters in another order make a
    // second entry. The path is not part of it, so one cache can serve one route only.
    const std::string_view query = target.substr(std::min(target.find('?'), target.size()));
    // Drops what is 300 seconds old or more, and also what seems to come from the future after the
    // clock was set back; such an entry would otherwise stay too long.
    std::erase_if(kept_, [&](const kept& k) { return !(now - k.made < KEEP_S && now >= k.made); });
    for (const kept& k : kept_) {
        if (k.query == query) return k.a;
    }
    answer a = sparklines_answer(src, target, now);
    // Refusals and failures are not kept, so a 503 is tried afresh at the next request.
    if (a.status != 200) return a;
    // Entries are added at the end, so the first is the oldest, and the list never grows past
    // KEPT_MAX.
    if (kept_.size() >= KEPT_MAX) kept_.erase(kept_.begin());
    kept_.push_back({std::string(query), now, a});
    return a;
}

namespace {

// A name a data file may have to be served: letters, digits, ".", "-" and
// "_", not starting with a dot (no "..", no separator, nothing to quote).
bool plain_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || !safe_path_part(name)) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

}  // namespace

answer data_file_answer(file_env& files, const history_source& src, std::string_view tag, std::string_view name) {
    if (!history_built()) return not_built();
    // One and the same answer for an unknown tag, a bad name, a file the history does not list and
    // one gone from the disk, so the reply does not tell which it was.
    const answer none = plain(404, "no such data file");
    if (src.ids.find(std::string(tag)) == src.ids.end() || !safe_path_part(tag) || !plain_file_name(name)) return none;
    try {
        history_db db(src.db, history_db::mode::read);
        const std::vector<std::string> known = db.file_names(tag);
        // The name must equal a listed one exactly; a file that merely lies in the folder is not
        // served.
        if (std::find(known.begin(), known.end(), name) == known.end()) return none;
    } catch (const std::system_error&) {
        return unreadable();
    }
    // The registered tag and the plain name join to a path inside the tag's folder.
    const std::filesystem::path path = src.data_root / platform::path_of_text(tag) / platform::path_of_text(name);
    std::string bytes;
    try {
        const std::optional<file_info> info = files.stat(path);
        // A directory or other special file under a listed name is refused before it is read.
        if (!info || info->type != std::filesystem::file_type::regular) return none;
        bytes = read_file_bytes(files, path);
    } catch (const std::system_error&) {
        // The file can vanish between stat and read, which counts as not there.
        return none;
    }
    // The ending is compared with case, so "a.CSV" is sent as plain bytes.
    const bool csv = name.size() > 4 && name.substr(name.size() - 4) == ".csv";
    return {200, csv ? "text/csv; charset=utf-8" : "application/octet-stream", std::move(bytes),
            "attachment; filename=\"" + std::string(name) + "\""};
}

}  // namespace tsn::web
