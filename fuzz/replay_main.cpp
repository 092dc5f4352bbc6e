// Replays the inputs of a fuzz target without libFuzzer: every file named on
// the command line, and every regular file in every folder named (in name
// order), goes once through LLVMFuzzerTestOneInput. A failed property aborts
// the program, so the input that broke it is the last one named on standard
// error. Exits 1 when nothing was replayed: an empty or missing corpus is a
// mistake of the build, not a pass.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<char> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One input in a buffer of its exact size, as libFuzzer hands it over, so
// that AddressSanitizer sees a read one byte past the end.
void run_one(const fs::path& p) {
    const std::vector<char> bytes = read_bytes(p);
    std::fprintf(stderr, "replay %s (%zu bytes)\n", p.c_str(), bytes.size());
    const auto buf = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.get());
    LLVMFuzzerTestOneInput(buf.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            const fs::path arg(argv[i]);
            if (!fs::is_directory(arg)) {
                run_one(arg);
                ++count;
                continue;
            }
            std::vector<fs::path> files;
            for (const fs::directory_entry& e : fs::directory_iterator(arg)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
            std::sort(files.begin(), files.end());
            for (const fs::path& f : files) run_one(f);
            count += files.size();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "replay: %s\n", e.what());
        return 1;
    }
    std::printf("replayed %zu inputs\n", count);
    return count == 0 ? 1 : 0;
}
