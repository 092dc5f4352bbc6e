/*
 * Turns the text of an upload or of a stored data file into a history row, and a row into the
 * latest values of its tag. read_data_file_head cuts id, tag and summary block out of a file's
 * first bytes; make_row takes such a block through parse_summary and the sample time from the file
 * name; latest_of picks its values from the finished row. Input that is incomplete or malformed
 * gives nullopt, not a partial result.
 */
#include "history/upload_row.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "common/num_format.h"
#include "platform/local_time.h"

namespace tsn {

namespace {

constexpr std::string_view END_LINE = "END_Summary,0\n";
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// The next line of text from pos (without its line feed); pos moves past it.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const std::size_t end = text.find('\n', pos);
    // The head of a file may end in mid-line, and half a number would still parse as a number.
    if (end == std::string_view::npos) return std::nullopt;  // a line cut short is no line
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

// The whole text must be one number: "3.1x", " 3.1" and an empty value give none. "nan" and "inf"
// do parse, so a result need not be finite.
std::optional<double> number_of(std::string_view s) {
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The value after "key," when line is that key's line.
std::optional<std::string_view> value_after(std::string_view line, std::string_view key) {
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ',') return std::nullopt;
    return line.substr(key.size() + 1);
}

}  // namespace

// Every name in SUMMARY_KEYS, the three device values and FileName must occur, else there is no
// result. A key that is not known is passed over if its value is a number; a line without a comma
// or with any other value refuses the whole block. Of a repeated key the last value counts.
std::optional<summary_values> parse_summary(std::string_view text) {
    summary_values out;
    std::array<bool, SUMMARY_KEYS.size()> seen{};
    bool battery = false, temperature = false, rssi = false, name = false;
    std::size_t pos = 0;
    std::size_t next = 0;  // the key expected next
    while (const auto line = next_line(text, pos)) {
        if (*line == END_LINE.substr(0, END_LINE.size() - 1)) break;
        const std::size_t comma = line->find(',');
        if (comma == std::string_view::npos) return std::nullopt;
        const std::string_view key = line->substr(0, comma);
        const std::string_view value = line->substr(comma + 1);
        // Handled before the number check, which its text value would fail.
        if (key == "FileName") {
            out.file_name = std::string(value);
            name = true;
            continue;
        }
        const std::optional<double> v = number_of(value);
        if (!v) return std::nullopt;
        if (key == "Vdd3V3") {
            out.battery = *v, battery = true;
        } else if (key == "Dev_Tmp") {
            out.temperature = *v, temperature = true;
        } else if (key == "AP_RSSI") {
            out.rssi = *v, rssi = true;
        }
        // The block lists the keys in column order: the one after the last found first.
        for (std::size_t k = 0; k < SUMMARY_KEYS.size(); ++k) {
            // The search starts at the expected key and wraps round, so keys in order match at the
            // first comparison and others are still found. After the last key next equals the
            // array's size, and the remainder brings it back to 0.
            const std::size_t i = (next + k) % SUMMARY_KEYS.size();
            if (key == SUMMARY_KEYS[i]) {
                out.values[i] = *v, seen[i] = true;
                next = i + 1;
                break;
            }
        }
    }
    for (const bool s : seen) {
        if (!s) return std::nullopt;
    }
    if (!(battery && temperature && rssi && name)) return std::nullopt;
    return out;
}

std::optional<long long> file_name_time(std::string_view name) {
    // "%Y%m%d%H%M%S.<ext>" in the station's time zone.
    if (name.size() < 15 || name[14] != '.') return std::nullopt;
    int f[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
        const auto [p, ec] = std::from_chars(name.data() + at, name.data() + at + widths[i], f[i]);
        // Each field must be digits over its full width; a shorter match would shift the fields
        // after it.
        if (ec != std::errc() || p != name.data() + at + widths[i]) return std::nullopt;
        at += static_cast<std::size_t>(widths[i]);
    }
    // "20240305143000.csv" gives 2024, 3, 5, 14, 30, 0, so tm_year is 124 and tm_mon, counted from
    // 0, is 2.
    std::tm tm{};
    tm.tm_year = f[0] - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    // Negative means not known whether daylight saving time applies, as the name does not tell.
    tm.tm_isdst = -1;
    const auto t = platform::time_of_local(tm);
    if (!t) return std::nullopt;
    return static_cast<long long>(*t);
}

// The row's file name and time come from the file_name argument; the FileName inside the block
// must be there but is not used. A name that holds no time makes no row.
std::optional<upload_row> make_row(std::string_view tag, std::string_view id, std::string_view file_name,
                                   std::string_view file_type, std::string_view summary_text,
                                   const std::optional<session_facts>& session) {
    const auto s = parse_summary(summary_text);
    if (!s) return std::nullopt;
    upload_row r;
    r.tag = std::string(tag);
    r.node_id = std::string(id);
    r.file_name = std::string(file_name);
    r.file_type = std::string(file_type);
    const auto t = file_name_time(r.file_name);
    if (!t) return std::nullopt;
    r.sample_time = *t;
    r.session = session;
    // A reading below zero is no voltage but an error value: it is kept as text in hw_error, and
    // battery_volts stays empty.
    if (s->battery >= 0) {
        r.battery_volts = s->battery;
    } else {
        r.hw_error = fixed_text(s->battery, 3);
    }
    r.temperature = s->temperature;
    r.rssi = s->rssi;
    r.summary = s->values;
    return r;
}

namespace {

constexpr std::size_t key_index(std::string_view key) {
    for (std::size_t i = 0; i < SUMMARY_KEYS.size(); ++i) {
        if (SUMMARY_KEYS[i] == key) return i;
    }
    throw "no such summary key";  // at compile time only
}
// Indexes into summary, worked out at compile time: a name missing from SUMMARY_KEYS stops the
// build. Both tables keep the order X, Y, Z, 3D, so one index serves both in latest_of.
constexpr std::array<std::size_t, AXES> VEL_RMS = {key_index("VelRmsX"), key_index("VelRmsY"), key_index("VelRmsZ"),
                                                   key_index("VelRms3D")};
constexpr std::array<std::size_t, AXES> ACC_RMS = {key_index("HAccRmsX"), key_index("HAccRmsY"),
                                                   key_index("HAccRmsZ"), key_index("HAccRms3D")};
constexpr double MM_PER_M = 1000.0;

}  // namespace

latest_values latest_of(const upload_row& r) {
    latest_values v;
    v.sample_time = r.sample_time;
    v.temperature = r.temperature;
    v.rssi = r.rssi;
    for (std::size_t a = 0; a < AXES; ++a) {
        // The row holds mm/s and the latest values m/s: 2.5 becomes 0.0025.
        v.velocity_rms[a] = r.summary[VEL_RMS[a]] / MM_PER_M;
        v.acceleration_rms[a] = r.summary[ACC_RMS[a]];  // m/s² already
    }
    return v;
}

std::optional<data_file_head> read_data_file_head(std::string_view head) {
    if (head.starts_with(BOM)) head.remove_prefix(BOM.size());
    data_file_head out;
    std::size_t pos = 0;
    const auto ident = next_line(head, pos);
    const auto tag = next_line(head, pos);
    if (!ident || !tag) return std::nullopt;
    const auto id_value = value_after(*ident, "Ident");
    const auto tag_value = value_after(*tag, "Tag");
    if (!id_value || !tag_value) return std::nullopt;
    // Searched from behind the Ident and Tag lines, so pos is where the block begins. When the end
    // line is not within head, the block may be cut short and nothing is returned.
    const std::size_t end = head.find(END_LINE, pos);
    if (end == std::string_view::npos) return std::nullopt;
    out.id = std::string(*id_value);
    out.tag = std::string(*tag_value);
    out.summary = std::string(head.substr(pos, end + END_LINE.size() - pos));
    // True only if bytes follow the block. With the 14-character end line found at 500, head must
    // be longer than 514.
    out.full = head.size() > end + END_LINE.size();
    return out;
}

}  // namespace tsn
