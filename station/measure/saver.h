// One upload's measurement block and its conversion to data-file text. The
// block's layout, summary value indices and sample words are those of
// proto/measure_block.h.
//
// Threads: each saver belongs to the upload worker that fills it; several
// workers may convert their own savers at once. The stop flag a conversion is
// given may be set from any thread and is read once per sample line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/measure_block.h"

namespace tsn {

// Acceleration scale in m/s^2 per count: the double product 9.8 * 0.004
// (0.004 g per count), one unit in the last place above the double nearest
// to 0.0392. The exact bits matter for byte-identical data files.
inline constexpr std::uint64_t ACC_SCALE_BITS = 0x3FA41205BC01A36FULL;

// A full conversion cannot proceed (ODR of 0 makes the velocity step undefined).
class conversion_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a conversion returns: the node ID, the data file name and the CSV
// text (ASCII, every line ending in one line feed).
struct csv_result {
    std::string ID;
    std::string FileName;
    std::string text;
    bool complete = true;  // false: the stop flag ended the conversion, the text is cut short
};

class saver {
public:
    std::string ID;                               // node ID of the authenticated node
    double ts = 0.0;                              // sample time, seconds since the epoch
    std::string FileName;                         // local time of ts as "%Y%m%d%H%M%S.csv"
    std::array<double, SUMMARY_COUNT> dbldata{};  // summary values, index order
    std::vector<std::uint32_t> bdata;             // sample words, block order

    // Stores ID and ts and derives FileName from ts in the station's time zone.
    void set_identity(std::string id, double sample_time);

    // Splits a block of 448 + 4k bytes into dbldata and bdata (unpack_block).
    // Throws std::invalid_argument for any other length.
    void set_data(std::span<const std::uint8_t> block);

    // Builds the data-file text: the 39 summary lines, and unless summary is
    // set, one line per sample with the filtered acceleration and velocity.
    // Throws conversion_error for a full conversion with ODR 0. Uses the
    // filter library, which must load. Leaves the saver unchanged. Once
    // *stop is set (shutdown), no further sample line is added and the
    // result says it is not complete.
    csv_result main(bool summary = false, const std::atomic<bool>* stop = nullptr) const;
};

}  // namespace tsn
