// The saver's identity and its block, taken apart by the block codec.
#include "measure/saver.h"

#include "common/time_text.h"

namespace tsn {

void saver::set_identity(std::string id, double sample_time) {
    FileName = local_time_text(sample_time, "%Y%m%d%H%M%S.csv");
    ID = std::move(id);
    ts = sample_time;
}

void saver::set_data(std::span<const std::uint8_t> block) {
    auto b = unpack_block(block);
    if (!b) {
        throw std::invalid_argument("measurement block of " + std::to_string(block.size()) +
                                    " bytes is not 448 bytes plus whole sample words");
    }
    dbldata = b->summary;
    bdata = std::move(b->words);
}

}  // namespace tsn
