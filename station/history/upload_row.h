// One stored upload as the history keeps it, and how such a row is made
// from the summary block of a data file. The same parser serves the live
// upload (the summary text its data file begins with) and the fill from the
// data files already stored, so that both give the same row.
//
// A summary block is the data file's head: "FileName,<name>", then one
// "<key>,<value>" line per summary value, up to "END_Summary,0". The keys
// the history keeps are SUMMARY_KEYS; a block that lacks one of them, or
// whose value is not a number, makes no row.
//
// Pure functions: no state, no file; any thread. Never throw on file text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/stored_uploads.h"

namespace tsn {

// The summary values of a data file the history keeps, in column order.
// Vdd3V3, AP_RSSI and Dev_Tmp have columns of their own (battery, RSSI,
// temperature) and are not repeated here.
inline constexpr std::array<std::string_view, 34> SUMMARY_KEYS = {
    "ODR",      "N_Samples", "Act_ms",   "RAccAveX", "RAccAveY", "RAccAveZ",  "RAccPkXP", "RAccPkXN", "RAccPkYP",
    "RAccPkYN", "RAccPkZP",  "RAccPkZN", "HAccPkXP", "HAccPkXN", "HAccPkYP",  "HAccPkYN", "HAccPkZP", "HAccPkZN",
    "HAccPk3D", "HAccRmsX",  "HAccRmsY", "HAccRmsZ", "HAccRms3D", "VelPkXP", "VelPkXN",  "VelPkYP",  "VelPkYN",
    "VelPkZP",  "VelPkZN",   "VelPk3D",  "VelRmsX",  "VelRmsY",  "VelRmsZ",   "VelRms3D"};

struct upload_row {
    std::string tag;
    std::string node_id;
    long long sample_time = 0;  // whole seconds since the epoch (the data file's name)
    std::optional<session_facts> session;
    std::optional<double> battery_volts;  // none when the value is a hardware error code
    std::optional<std::string> hw_error;  // the negative battery value as the node sent it
    double temperature = 0;               // degrees Celsius
    double rssi = 0;                      // dBm
    std::array<double, SUMMARY_KEYS.size()> summary{};
    std::string file_name;
    std::string file_type;  // "csv", "summary_csv" or "tsn": the kind of this data file

    bool operator==(const upload_row&) const = default;
};

// The summary values of a block, with the data file's name; none when a key
// is missing or a value is no number.
struct summary_values {
    std::string file_name;
    double battery = 0;
    double temperature = 0;
    double rssi = 0;
    std::array<double, SUMMARY_KEYS.size()> values{};
};
std::optional<summary_values> parse_summary(std::string_view text);

// The row of a stored upload from its summary block; none when the block
// makes none (parse_summary).
// The sample time is that of the file's name, file_type the kind of the
// data file ("csv", "summary_csv", "tsn").
std::optional<upload_row> make_row(std::string_view tag, std::string_view id, std::string_view file_name,
                                   std::string_view file_type, std::string_view summary_text,
                                   const std::optional<session_facts>& session);

// The values of a row the web service shows of a tag's latest upload, in
// base units (the velocity of the data file's mm/s in m/s).
latest_values latest_of(const upload_row& r);

// The time a data file's name "%Y%m%d%H%M%S.<ext>" gives in the station's
// time zone; none for another name.
std::optional<long long> file_name_time(std::string_view name);

// What a CSV data file's head tells: its node ID ("Ident," line), its tag
// ("Tag," line), its summary block, and whether sample lines follow the
// block (a full CSV file, else a summary CSV file). none when the head is
// not that of a data file. head may be cut anywhere after END_Summary.
struct data_file_head {
    std::string id;
    std::string tag;
    std::string summary;  // from "FileName," to "END_Summary,0\n"
    bool full = false;
};
std::optional<data_file_head> read_data_file_head(std::string_view head);

}  // namespace tsn
