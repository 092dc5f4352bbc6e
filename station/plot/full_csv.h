// Reading the sample table of a full CSV data file, as the station stores
// it: a byte-order mark, the lines "Ident,<node ID>" and "Tag,<tag>", the
// summary header from "FileName,..." to "END_Summary,0", then one line per
// sample with eleven values and no time column (sample i lies at i / ODR
// seconds):
//
//   RAccX,RAccY,RAccZ        acceleration as measured, m/s^2
//   HAccX,HAccY,HAccZ        acceleration after the high-pass cascade, m/s^2
//   HAcc3D                   magnitude of the three above, m/s^2
//   VelX,VelY,VelZ           velocity integrated from it, mm/s
//   Vel3D                    magnitude of the three above, mm/s
//
// The names are this tool's, in the words of the header lines (HAccRmsX,
// VelPk3D, ...); the file itself names no sample column.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {
class file_env;
}

namespace tsn::plot {

inline constexpr std::size_t SAMPLE_FIELDS = 11;

struct sample_column {
    std::string_view name;
    std::string_view unit;
    std::string_view quantity;
};

inline constexpr std::array<sample_column, SAMPLE_FIELDS> SAMPLE_COLUMNS{{
    {"RAccX", "m/s²", "acceleration"},
    {"RAccY", "m/s²", "acceleration"},
    {"RAccZ", "m/s²", "acceleration"},
    {"HAccX", "m/s²", "acceleration, high-pass filtered"},
    {"HAccY", "m/s²", "acceleration, high-pass filtered"},
    {"HAccZ", "m/s²", "acceleration, high-pass filtered"},
    {"HAcc3D", "m/s²", "acceleration, high-pass filtered"},
    {"VelX", "mm/s", "velocity"},
    {"VelY", "mm/s", "velocity"},
    {"VelZ", "mm/s", "velocity"},
    {"Vel3D", "mm/s", "velocity"},
}};

// The index of a column name, case ignored; nothing for an unknown name.
std::optional<std::size_t> column_index(std::string_view name);

// A file that cannot be read or is not a full CSV file. what() names the
// file and, where there is one, the line: "<file>:<line>: <reason>".
class input_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one data file holds of interest here.
struct csv_traces {
    std::string ident;      // "Ident," line; empty when the file has none
    std::string tag;        // "Tag," line; empty when the file has none
    std::string file_name;  // "FileName," line (the sample time as "%Y%m%d%H%M%S.csv")
    double odr = 0.0;       // samples per second
    std::size_t samples = 0;
    // One sequence per wanted column, in the order asked for. Floats: a
    // picture needs far less than the file's six decimals, and a hundred
    // files of three columns stay below 40 MB.
    std::vector<std::vector<float>> columns;
};

// Parses the text of a full CSV file; name is what messages call it.
// wanted lists column indices (see SAMPLE_COLUMNS). Every sample line must
// hold eleven numbers ("nan" and "inf" included, as the station writes
// non-finite values); fewer sample lines than N_Samples is no error (a
// conversion cut short by the station's shutdown is stored so). Throws
// input_error.
csv_traces parse_full_csv(std::string_view text, const std::string& name, const std::vector<std::size_t>& wanted);

// Reads and parses the file at path. Throws input_error.
csv_traces read_full_csv(const std::filesystem::path& path, const std::vector<std::size_t>& wanted);
// The same, reading into buffer, which a caller reading many files keeps
// from one file to the next.
csv_traces read_full_csv(const std::filesystem::path& path, const std::vector<std::size_t>& wanted,
                         std::string& buffer);
// The same through env (the forms above read the real file system).
csv_traces read_full_csv(file_env& env, const std::filesystem::path& path, const std::vector<std::size_t>& wanted,
                         std::string& buffer);

// The sample time in a station file name ("20240301120000.csv" gives
// "20240301120000"); nothing for another name.
std::optional<std::string> stamp_of_name(std::string_view file_name);

// Reads only the header of the file at path and returns the sample time of
// its "FileName," line; nothing when the file cannot be read or has none.
std::optional<std::string> stamp_of_header(const std::filesystem::path& path);
std::optional<std::string> stamp_of_header(file_env& env, const std::filesystem::path& path);

}  // namespace tsn::plot
