// The bytes a node uploads as its measurement block, through the block codec
// (unpack_block, pack_block), the saver (set_data, the sample-word decoding)
// and the data-file conversion.
//
// Properties: only 448 + 4k bytes are a block, and a block packs back to its
// bytes; the summary values and sample words are the block's little-endian
// fields bit for bit; every sample word decodes to counts that pack back
// into the same word (pack_word); the summary text and
// (for blocks of up to FULL_CHECK_WORDS words) the full text are those of the
// plain snprintf reference builder, byte for byte; a longer full text still
// has one line per sample and nothing but text; ODR 0 fails the full
// conversion with its own error.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "csv_reference.h"
#include "fuzz_check.h"
#include "measure/saver.h"

namespace {

// Above this many samples only the shape of the full text is checked: the
// reference builder writes every number with snprintf, which would make the
// fuzzer spend its time there instead of on new inputs.
constexpr std::size_t FULL_CHECK_WORDS = 256;

template <class T>
T load_le(const std::uint8_t* p) {
    using U = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) u |= static_cast<U>(p[i]) << (8 * i);
    return std::bit_cast<T>(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tsn;
    const bool valid = size >= SUMMARY_BYTES && (size - SUMMARY_BYTES) % 4 == 0;
    const std::span<const std::uint8_t> in(data, size);
    const auto block = unpack_block(in);
    FUZZ_CHECK(block.has_value() == valid);
    if (block) {
        const std::vector<std::uint8_t> again = pack_block(*block);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin(), in.end()));
    }

    saver s;
    try {
        s.set_data(in);
        FUZZ_CHECK(valid);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!valid);
        return 0;
    }

    for (std::size_t i = 0; i < SUMMARY_COUNT; ++i) {
        FUZZ_CHECK(std::bit_cast<std::uint64_t>(s.dbldata[i]) == load_le<std::uint64_t>(data + 8 * i));
    }
    const std::size_t n = (size - SUMMARY_BYTES) / 4;
    FUZZ_CHECK(s.bdata.size() == n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t word = load_le<std::uint32_t>(data + SUMMARY_BYTES + 4 * i);
        FUZZ_CHECK(s.bdata[i] == word);
        const axis_counts c = parse(word);
        const unsigned shift = word >> 30;
        std::uint32_t again = shift << 30;
        int slot = 0;
        for (const std::int32_t v : {c.x, c.y, c.z}) {
            FUZZ_CHECK(v >= -4096 && v <= 4088);
            FUZZ_CHECK(v % (1 << shift) == 0);
            again |= (static_cast<std::uint32_t>(v / (1 << shift)) & 0x3FFU) << (10 * slot++);
        }
        FUZZ_CHECK(again == word);
        FUZZ_CHECK(pack_word(c.x, c.y, c.z, shift) == word);
    }

    const csv_result summary = s.main(true);
    FUZZ_CHECK(summary.text == testing::reference_csv(s, true));

    if (s.dbldata[sv::ODR] == 0.0) {
        bool refused = false;
        try {
            (void)s.main(false);
        } catch (const conversion_error&) {
            refused = true;
        }
        FUZZ_CHECK(refused);
        return 0;
    }
    const csv_result full = s.main(false);
    FUZZ_CHECK(full.text.starts_with(summary.text));
    if (n <= FULL_CHECK_WORDS) {
        FUZZ_CHECK(full.text == testing::reference_csv(s, false));
    } else {
        FUZZ_CHECK(static_cast<std::size_t>(std::count(full.text.begin(), full.text.end(), '\n')) == 39 + n);
        FUZZ_CHECK(static_cast<std::size_t>(std::count(full.text.begin(), full.text.end(), ',')) ==
                   39 + 10 * n);
        FUZZ_CHECK(full.text.find('\0') == std::string::npos);
    }
    return 0;
}
