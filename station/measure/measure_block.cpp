/*
 * Takes a measurement block apart into the values saver::main turns into data-file text. set_data
 * splits the bytes into the leading summary doubles and the sample words after them, and parse
 * unpacks one such word into three axis counts. set_identity supplies the node ID and file name
 * separately, so a saver needs both setters before its conversion.
 */
#include "measure/saver.h"

#include <bit>
#include <cstring>

#include "common/time_text.h"

namespace tsn {

const std::array<const char*, sv::NAMED_COUNT> SUMMARY_NAMES = {
    "Vdd3V3",   "AccAveX",  "AccAveY",  "AccAveZ",  "AccAveT",  "AccPkXP",  "AccPkXN",
    "AccPkYP",  "AccPkYN",  "AccPkZP",  "AccPkZN",  "AccPkT",   "AccRmsX",  "AccRmsY",
    "AccRmsZ",  "AccRmsT",  "VelPkXP",  "VelPkXN",  "VelPkYP",  "VelPkYN",  "VelPkZP",
    "VelPkZN",  "VelPkT",   "VelRmsX",  "VelRmsY",  "VelRmsZ",  "VelRmsT",  "IIR_K1",
    "IIR_K2",   "IIRiniX0", "IIRiniX1", "IIRiniX2", "IIRiniXV", "IIRiniY0", "IIRiniY1",
    "IIRiniY2", "IIRiniYV", "IIRiniZ0", "IIRiniZ1", "IIRiniZ2", "IIRiniZV", "ODR",
    "ACT_STIME", "AccRPkXP", "AccRPkXN", "AccRPkYP", "AccRPkYN", "AccRPkZP", "AccRPkZN",
    "AP_RSSI",  "Dev_Tmp",  "Versions"};

namespace detail {

// Bit 9 is the sign: 0x1FF stays 511, 0x200 becomes -512 and 0x3FF becomes -1. The field must
// already be masked to 10 bits.
inline std::int32_t sign_extend_10(std::uint32_t field) noexcept {
    const auto v = static_cast<std::int32_t>(field);
    return (field & 0x200U) != 0 ? v - 1024 : v;
}

template <class T>
T load_le(const std::uint8_t* p) noexcept {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    U u = 0;
    // Building the value by shifts makes it independent of the host's byte order and of p's
    // alignment.
    for (std::size_t i = 0; i < sizeof(U); ++i) u |= static_cast<U>(p[i]) << (8 * i);
    return std::bit_cast<T>(u);
}

}  // namespace detail

// The top two bits give a common scale of 1, 2, 4 or 8: 0x40000003 has scale 2, so x is 6 and y
// and z are 0.
axis_counts parse(std::uint32_t word) noexcept {
    const std::int32_t scale = std::int32_t{1} << (word >> 30);
    return {detail::sign_extend_10(word & 0x3FFU) * scale,
            detail::sign_extend_10((word & 0xFFC00U) >> 10) * scale,
            detail::sign_extend_10((word & 0x3FF00000U) >> 20) * scale};
}

void saver::set_identity(std::string id, double sample_time) {
    FileName = local_time_text(sample_time, "%Y%m%d%H%M%S.csv");
    ID = std::move(id);
    ts = sample_time;
}

void saver::set_data(std::span<const std::uint8_t> block) {
    // The length test comes first, as the unsigned subtraction would wrap for a shorter block.
    if (block.size() < SUMMARY_BYTES || (block.size() - SUMMARY_BYTES) % 4 != 0) {
        throw std::invalid_argument("measurement block of " + std::to_string(block.size()) +
                                    " bytes is not 448 bytes plus whole sample words");
    }
    const std::uint8_t* p = block.data();
    for (std::size_t i = 0; i < SUMMARY_COUNT; ++i) {
        dbldata[i] = detail::load_le<double>(p + 8 * i);
    }
    const std::size_t words = (block.size() - SUMMARY_BYTES) / 4;
    bdata.resize(words);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (words == 0) return;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bdata.data(), p + SUMMARY_BYTES, words * 4);
    } else {
        for (std::size_t i = 0; i < words; ++i) {
            bdata[i] = detail::load_le<std::uint32_t>(p + SUMMARY_BYTES + 4 * i);
        }
    }
}

}  // namespace tsn
