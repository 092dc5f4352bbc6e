// One upload's measurement block and its conversion to data-file text.
//
// Block layout (all little-endian), exactly MEASURE_BLOCK_SIZE bytes:
//   offset 0    448 bytes     56 summary values, IEEE double, index 0..55
//   offset 448  128000 bytes  32000 sample words, unsigned 32-bit, in recording order
// A sample word holds one sample of all three axes:
//   bits 0-9 X, 10-19 Y, 20-29 Z (10-bit two's complement each),
//   bits 30-31 a shift e common to the three axes; count = field * 2^e.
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

namespace tsn {

inline constexpr std::size_t SUMMARY_COUNT = 56;
inline constexpr std::size_t SUMMARY_BYTES = SUMMARY_COUNT * 8;  // 448
inline constexpr std::size_t SAMPLE_COUNT = 32000;
inline constexpr std::size_t MEASURE_BLOCK_SIZE = SUMMARY_BYTES + SAMPLE_COUNT * 4;  // 128448

// Indices of the named summary values; 52 to 55 carry no name and are not read.
namespace sv {
enum : std::size_t {
    Vdd3V3, AccAveX, AccAveY, AccAveZ, AccAveT,
    AccPkXP, AccPkXN, AccPkYP, AccPkYN, AccPkZP, AccPkZN, AccPkT,
    AccRmsX, AccRmsY, AccRmsZ, AccRmsT,
    VelPkXP, VelPkXN, VelPkYP, VelPkYN, VelPkZP, VelPkZN, VelPkT,
    VelRmsX, VelRmsY, VelRmsZ, VelRmsT,
    IIR_K1, IIR_K2,
    IIRiniX0, IIRiniX1, IIRiniX2, IIRiniXV,
    IIRiniY0, IIRiniY1, IIRiniY2, IIRiniYV,
    IIRiniZ0, IIRiniZ1, IIRiniZ2, IIRiniZV,
    ODR, ACT_STIME,
    AccRPkXP, AccRPkXN, AccRPkYP, AccRPkYN, AccRPkZP, AccRPkZN,
    AP_RSSI, Dev_Tmp, Versions,
    NAMED_COUNT
};
}  // namespace sv

// The names of the summary values in index order (values 0 to 51).
extern const std::array<const char*, sv::NAMED_COUNT> SUMMARY_NAMES;

// Acceleration scale in m/s^2 per count: the double product 9.8 * 0.004
// (0.004 g per count), one unit in the last place above the double nearest
// to 0.0392. The exact bits matter for byte-identical data files.
inline constexpr std::uint64_t ACC_SCALE_BITS = 0x3FA41205BC01A36FULL;

struct axis_counts {
    std::int32_t x, y, z;
    friend bool operator==(const axis_counts&, const axis_counts&) = default;
};

// Decodes one sample word into its three counts (-4096 to 4088). Never fails.
axis_counts parse(std::uint32_t word) noexcept;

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

    // Splits a block of 448 + 4k bytes into dbldata and bdata.
    // Throws std::invalid_argument for any other length.
    void set_data(std::span<const std::uint8_t> block);

    // Builds the data-file text: the 39 summary lines, and unless summary is
    // set, one line per sample with the filtered acceleration and velocity.
    // Throws conversion_error for a full conversion with ODR 0. Uses the
    // filter library, which must load. Leaves the saver unchanged. Once
    // *stop is set (shutdown), no further sample line is added.
    csv_result main(bool summary = false, const std::atomic<bool>* stop = nullptr) const;
};

}  // namespace tsn
