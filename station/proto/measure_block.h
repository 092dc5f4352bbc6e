// The measurement block a node uploads at the end of its session, as bytes:
// its layout, the names of its summary values, the sample word, and packing
// and unpacking, with nothing of the data-file text (measure/saver.h turns
// a block into CSV text).
//
// Block layout (all little-endian), exactly MEASURE_BLOCK_SIZE bytes:
//   offset 0    448 bytes     56 summary values, IEEE double, index 0..55
//   offset 448  128000 bytes  32000 sample words, unsigned 32-bit, in recording order
// A sample word holds one sample of all three axes:
//   bits 0-9 X, 10-19 Y, 20-29 Z (10-bit two's complement each),
//   bits 30-31 a shift e common to the three axes; count = field * 2^e.
// Blocks of 448 + 4k bytes (k sample words) unpack the same way; only the
// full size is an upload.
//
// Threads: pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

// The counts of one sample word.
struct axis_counts {
    std::int32_t x, y, z;
    friend bool operator==(const axis_counts&, const axis_counts&) = default;
};

// Decodes one sample word into its three counts (-4096 to 4088). Never fails.
axis_counts parse(std::uint32_t word) noexcept;

// Packs three counts into one sample word: each count divided by 2^shift
// (shift 0 to 3) into its 10-bit field, the shift in bits 30-31. Counts that
// are multiples of 2^shift within the field's range after the division come
// back from parse() unchanged.
std::uint32_t pack_word(int x, int y, int z, unsigned shift) noexcept;

// A block's values: summary values in index order, sample words in block order.
struct measure_block {
    std::array<double, SUMMARY_COUNT> summary{};
    std::vector<std::uint32_t> words;
};

// The block's bytes: 448 + 4 x words.size().
std::vector<std::uint8_t> pack_block(const measure_block& b);

// True for a length of 448 bytes plus whole sample words.
constexpr bool block_length_ok(std::size_t n) noexcept {
    return n >= SUMMARY_BYTES && (n - SUMMARY_BYTES) % 4 == 0;
}

// The values of a block's bytes, bit for bit; none for a length that
// block_length_ok refuses.
std::optional<measure_block> unpack_block(std::span<const std::uint8_t> bytes);

}  // namespace tsn
