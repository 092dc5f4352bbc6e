/*
 * Turns the text of a station data file into one float sequence per wanted column. The
 * read_full_csv forms all end in the one taking env, which loads the whole file into the caller's
 * buffer and passes it to parse_full_csv. There a single line_reader serves the header and then
 * the sample table, so read_summary has to run first, and line numbers in messages count from the
 * top of the file. stamp_of_header takes a shorter way: it loads at most 4096 bytes and stops at
 * the end of the header.
 */
#include "plot/full_csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "common/file_env.h"

namespace tsn::plot {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view END_SUMMARY = "END_Summary";

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

// Walks the text line by line, counting lines from 1; a carriage return
// before the line feed is dropped, so a file that passed through a Windows
// editor still reads.
class line_reader {
public:
    explicit line_reader(std::string_view text) : rest_(text) {}

    // The line handed out is a view into the text and lives as long as that does. A last line
    // without a line feed still counts, while a final line feed adds no empty line: "a\r\nb" gives
    // "a" and "b", "a\n" gives just "a".
    bool next(std::string_view& line) {
        if (rest_.empty()) return false;
        const std::size_t end = rest_.find('\n');
        line = rest_.substr(0, end);
        rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++number_;
        return true;
    }
    std::size_t number() const { return number_; }

private:
    std::string_view rest_;
    std::size_t number_ = 0;
};

[[noreturn]] void fail(const std::string& name, std::size_t line, std::string_view reason) {
    throw input_error(fmt::format("{}:{}: {}", name, line, reason));
}

// The number has to fill the whole text: "100" passes, while "100 ", "+100" and a value out of
// double's range are refused.
bool parse_number(std::string_view text, double& value) {
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && p == end;
}

// Reads the header up to its "END_Summary" line into out: the node, the
// file name and the sample rate. Returns the sample count N_Samples claims
// (0 when it claims none that makes sense).
std::size_t read_summary(line_reader& lines, const std::string& name, csv_traces& out) {
    std::string_view line;
    std::size_t declared = 0;
    bool header_done = false;
    // Keys may come in any order before END_Summary, unknown ones are skipped, and a repeated key
    // overwrites the earlier value.
    while (!header_done && lines.next(line)) {
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) {
            fail(name, lines.number(), fmt::format("header line without a comma: \"{}\"", line.substr(0, 60)));
        }
        const std::string_view key = line.substr(0, comma);
        const std::string_view value = line.substr(comma + 1);
        if (key == "Ident") {
            out.ident = value;
        } else if (key == "Tag") {
            out.tag = value;
        } else if (key == "FileName") {
            out.file_name = value;
        } else if (key == "ODR") {
            // from_chars also accepts "inf" and "nan", hence the finite test; NaN would slip past
            // the comparison with 0.
            if (!parse_number(value, out.odr) || !std::isfinite(out.odr) || out.odr <= 0.0) {
                fail(name, lines.number(), fmt::format("sample rate \"{}\" is not a positive number", value));
            }
        } else if (key == "N_Samples") {
            double n = 0.0;
            // The count is a hint for reserving memory, so a bad one leaves 0 instead of failing.
            // The bounds keep the cast in range, and NaN fails them.
            if (parse_number(value, n) && n >= 0.0 && n < 1e9) declared = static_cast<std::size_t>(n);
        } else if (key == END_SUMMARY) {
            header_done = true;
        }
    }
    if (!header_done) {
        fail(name, lines.number(), "no \"END_Summary\" line: not a station data file, or cut short");
    }
    // odr starts at 0 and a value read above is positive, so 0 here means the line was absent.
    if (out.odr <= 0.0) fail(name, lines.number(), "no \"ODR\" line: the sample rate is unknown");
    return declared;
}

// The eleven comma-separated numbers of sample line `number` into values.
void read_sample_line(std::string_view line, std::size_t number, const std::string& name,
                      std::array<double, SAMPLE_FIELDS>& values) {
    const char* p = line.data();
    const char* const end = p + line.size();
    std::size_t field = 0;
    while (true) {
        // Tested before the number is stored, so a twelfth value cannot be written past the array.
        // A comma after the eleventh value also ends up here.
        if (field == SAMPLE_FIELDS) {
            fail(name, number, fmt::format("a sample line has {} values, this one more", SAMPLE_FIELDS));
        }
        const auto [q, ec] = std::from_chars(p, end, values[field]);
        // A number must be followed by a comma or the line's end: "1.5x" stops at the x and is
        // refused, and so is an empty field as in "1,,2".
        if (ec != std::errc{} || (q != end && *q != ',')) {
            const char* stop = std::find(p, end, ',');
            fail(name, number,
                 fmt::format("value {} \"{}\" is not a number", field + 1,
                             std::string_view(p, static_cast<std::size_t>(stop - p)).substr(0, 40)));
        }
        ++field;
        if (q == end) break;
        p = q + 1;
    }
    if (field != SAMPLE_FIELDS) {
        fail(name, number, fmt::format("a sample line has {} values, this one {}", SAMPLE_FIELDS, field));
    }
}

}  // namespace

std::optional<std::size_t> column_index(std::string_view name) {
    for (std::size_t i = 0; i < SAMPLE_COLUMNS.size(); ++i) {
        if (same_ignoring_case(SAMPLE_COLUMNS[i].name, name)) return i;
    }
    return std::nullopt;
}

// The entries of wanted must be below SAMPLE_FIELDS, as those from column_index are, because they
// index the values without a check. An entry listed twice fills two columns.
csv_traces parse_full_csv(std::string_view text, const std::string& name, const std::vector<std::size_t>& wanted) {
    if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
    csv_traces out;
    line_reader lines(text);
    const std::size_t declared = read_summary(lines, name, out);

    // Kept now because the reader moves on: a file without samples is then reported at its
    // END_Summary line.
    const std::size_t header_lines = lines.number();
    // Room for the declared samples, but never more than the text can hold
    // (a sample line has at least 22 bytes), whatever N_Samples claims.
    const std::size_t room = std::min(declared, text.size() / 22 + 1);
    out.columns.assign(wanted.size(), {});
    for (auto& c : out.columns) c.reserve(room);

    std::array<double, SAMPLE_FIELDS> values{};
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty()) {
            // The text ends with a line feed; an empty line anywhere else is damage.
            std::string_view after;
            if (!lines.next(after)) break;
            fail(name, lines.number() - 1, "empty line inside the sample table");
        }
        // All eleven values are parsed even when few are wanted, so damage in a column nobody
        // asked for still rejects the file.
        read_sample_line(line, lines.number(), name, values);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            out.columns[i].push_back(static_cast<float>(values[wanted[i]]));
        }
        ++out.samples;
    }
    if (out.samples == 0) {
        fail(name, header_lines, "no sample lines after \"END_Summary\" (a summary CSV file?)");
    }
    return out;
}

csv_traces read_full_csv(file_env& env, const std::filesystem::path& path, const std::vector<std::size_t>& wanted,
                         std::string& buffer) {
    try {
        // Into a buffer sized once from the file's length and kept by the
        // caller: a run over many files of the same size then neither grows
        // nor faults in fresh memory for each.
        const auto info = env.stat(path);
        fd_guard fd(env, env.open(path, open_as::read, std::filesystem::perms::none), path);
        const std::size_t expected = info ? static_cast<std::size_t>(info->size) : 0;
        // The extra byte leaves room for the read that reports the end: a 1000-byte file gets 1001
        // bytes, and the last read finds one free byte and returns 0 without growing the buffer. A
        // larger buffer from an earlier file is kept, so got, not the buffer's size, bounds the
        // text.
        if (buffer.size() < expected + 1) buffer.resize(expected + 1);
        std::size_t got = 0;
        for (;;) {
            // A full buffer must grow before the next read: a read into no space would return 0
            // and pass for the end of the file.
            if (got == buffer.size()) buffer.resize(2 * buffer.size() + 65536);  // the file grew since stat
            const std::size_t n = env.read(fd.get(), std::span<char>(buffer.data() + got, buffer.size() - got), path);
            if (n == 0) break;
            got += n;
        }
        // release() takes the descriptor from the guard, which would otherwise close it a second
        // time.
        env.close(fd.release(), path);
        // The result holds copies and no views, so the caller may reuse the buffer for the next
        // file.
        return parse_full_csv(std::string_view(buffer.data(), got), path.string(), wanted);
    } catch (const std::system_error& e) {
        // Failures of the parser are input_error, which is no system_error, so they pass this
        // handler with their line number intact.
        throw input_error(fmt::format("{}: cannot read: {}", path.string(), e.code().message()));
    }
}

csv_traces read_full_csv(const std::filesystem::path& path, const std::vector<std::size_t>& wanted,
                         std::string& buffer) {
    file_env env;
    return read_full_csv(env, path, wanted, buffer);
}

csv_traces read_full_csv(const std::filesystem::path& path, const std::vector<std::size_t>& wanted) {
    std::string buffer;
    return read_full_csv(path, wanted, buffer);
}

// Checks the form, not the calendar: fourteen digits and ".csv" in either case.
// "99999999999999.CSV" therefore gives a stamp, "2024.csv" none.
std::optional<std::string> stamp_of_name(std::string_view file_name) {
    constexpr std::size_t digits = 14;
    if (file_name.size() != digits + 4 || !same_ignoring_case(file_name.substr(digits), ".csv")) return std::nullopt;
    const std::string_view stamp = file_name.substr(0, digits);
    if (!std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::string(stamp);
}

std::optional<std::string> stamp_of_header(const std::filesystem::path& path) {
    file_env env;
    return stamp_of_header(env, path);
}

std::optional<std::string> stamp_of_header(file_env& env, const std::filesystem::path& path) {
    // The "FileName," line is the fourth line of a data file; its first
    // kilobytes are enough.
    std::string head(4096, '\0');
    try {
        fd_guard fd(env, env.open(path, open_as::read, std::filesystem::perms::none), path);
        std::size_t got = 0;
        // One read may return fewer bytes than asked for, so it repeats until the buffer is full
        // or the file ends.
        while (got < head.size()) {
            const std::size_t n = env.read(fd.get(), std::span<char>(head.data() + got, head.size() - got), path);
            if (n == 0) break;
            got += n;
        }
        // Cuts off the unread rest, whose NUL characters would otherwise be taken for text.
        head.resize(got);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    line_reader lines(head);
    std::string_view line;
    while (lines.next(line)) {
        if (line.substr(0, BOM.size()) == BOM) line.remove_prefix(BOM.size());
        // The first such line decides, even when its value is no stamp name and the result is
        // therefore nothing.
        if (line.substr(0, 9) == "FileName,") return stamp_of_name(line.substr(9));
        // Stops before the sample table, which can share these first bytes when the header is
        // short.
        if (line.substr(0, END_SUMMARY.size()) == END_SUMMARY) break;
    }
    return std::nullopt;
}

}  // namespace tsn::plot
