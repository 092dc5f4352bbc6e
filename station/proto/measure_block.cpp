// The measurement block's bytes in and out.
#include "proto/measure_block.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace tsn {

// The order must follow the enumerators of sv, since a name is found by its index alone. The
// compiler refuses a name too many, but a missing one would leave a null pointer at the end.
const std::array<const char*, sv::NAMED_COUNT> SUMMARY_NAMES = {
    "Vdd3V3",   "AccAveX",  "AccAveY",  "AccAveZ",  "AccAveT",  "AccPkXP",  "AccPkXN",
    "AccPkYP",  "AccPkYN",  "AccPkZP",  "AccPkZN",  "AccPkT",   "AccRmsX",  "AccRmsY",
    "AccRmsZ",  "AccRmsT",  "VelPkXP",  "VelPkXN",  "VelPkYP",  "VelPkYN",  "VelPkZP",
    "VelPkZN",  "VelPkT",   "VelRmsX",  "VelRmsY",  "VelRmsZ",  "VelRmsT",  "IIR_K1",
    "IIR_K2",   "IIRiniX0", "IIRiniX1", "IIRiniX2", "IIRiniXV", "IIRiniY0", "IIRiniY1",
    "IIRiniY2", "IIRiniYV", "IIRiniZ0", "IIRiniZ1", "IIRiniZ2", "IIRiniZV", "ODR",
    "ACT_STIME", "AccRPkXP", "AccRPkXN", "AccRPkYP", "AccRPkYN", "AccRPkZP", "AccRPkZN",
    "AP_RSSI",  "Dev_Tmp",  "Versions"};

namespace {

// Bit 9 is the sign, worth -512 instead of +512, hence the 1024 taken off: 0x1FF stays 511, 0x200
// becomes -512 and 0x3FF becomes -1.
std::int32_t sign_extend_10(std::uint32_t field) noexcept {
    const auto v = static_cast<std::int32_t>(field);
    return (field & 0x200U) != 0 ? v - 1024 : v;
}

// Builds the value by shifts, so the host's byte order plays no part. T must be 4 or 8 bytes wide,
// or bit_cast does not compile.
template <class T>
T load_le(const std::uint8_t* p) noexcept {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    // Each byte is widened to U before its shift; as a plain int it could not be shifted by 32 or
    // more.
    U u = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) u |= static_cast<U>(p[i]) << (8 * i);
    return std::bit_cast<T>(u);
}

}  // namespace

// The shift is 0 to 3, so scale is 1, 2, 4 or 8. Word 0x400003FF has shift 1 and an X field of -1,
// giving x = -2, y = 0, z = 0.
axis_counts parse(std::uint32_t word) noexcept {
    const std::int32_t scale = std::int32_t{1} << (word >> 30);
    return {sign_extend_10(word & 0x3FFU) * scale,
            sign_extend_10((word & 0xFFC00U) >> 10) * scale,
            sign_extend_10((word & 0x3FF00000U) >> 20) * scale};
}

// Nothing is checked here. The right shift rounds down, so -3 with shift 1 is stored as -2 and
// parses as -4; the mask drops high bits, so 512 with shift 0 parses as -512.
std::uint32_t pack_word(int x, int y, int z, unsigned shift) noexcept {
    auto field = [shift](int v) {
        return static_cast<std::uint32_t>(v >> shift) & 0x3FFU;
    };
    return field(x) | (field(y) << 10) | (field(z) << 20) | (shift << 30);
}

std::vector<std::uint8_t> pack_block(const measure_block& b) {
    std::vector<std::uint8_t> out;
    out.reserve(SUMMARY_BYTES + 4 * b.words.size());
    for (const double v : b.summary) {
        const auto u = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    for (const std::uint32_t w : b.words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return out;
}

std::optional<measure_block> unpack_block(std::span<const std::uint8_t> bytes) {
    // This check keeps the subtraction below from wrapping and the summary loads inside the
    // buffer.
    if (!block_length_ok(bytes.size())) return std::nullopt;
    measure_block b;
    const std::uint8_t* p = bytes.data();
    for (std::size_t i = 0; i < SUMMARY_COUNT; ++i) b.summary[i] = load_le<double>(p + 8 * i);
    const std::size_t words = (bytes.size() - SUMMARY_BYTES) / 4;
    b.words.resize(words);
    // Without words the vector's data() may be null, which memcpy must not be given even for zero
    // bytes.
    if (words == 0) return b;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(b.words.data(), p + SUMMARY_BYTES, words * 4);
    } else {
        for (std::size_t i = 0; i < words; ++i) b.words[i] = load_le<std::uint32_t>(p + SUMMARY_BYTES + 4 * i);
    }
    return b;
}

}  // namespace tsn
