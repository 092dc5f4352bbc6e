// The disk's floor for storing uploads: W plain writer threads on one folder,
// each storing files of B bytes as the station stores a data file (a fresh
// temporary file beside the target, written, fsync, closed, renamed into
// place), N files in all. Prints files per second. The load benchmark runs it
// with the number and the average size of the files the station just stored,
// in a folder on the same file system.
//
//   fsync_writers --dir D --files N [--bytes B | --full-csv | --container] [--writers 4] [--json]
//
// B defaults to the size of a summary CSV data file (SUMMARY_CSV_BYTES);
// --full-csv takes that of a full CSV file, --container that of a .tsn
// container. The files are removed at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Sizes of the station's data files of one upload, near enough for a disk
// benchmark: a summary CSV, a full CSV (all samples as text) and a container
// (the block with its header).
constexpr std::size_t SUMMARY_CSV_BYTES = 690;
constexpr std::size_t FULL_CSV_BYTES = 5383000;
constexpr std::size_t CONTAINER_BYTES = 128512;

struct options {
    std::filesystem::path dir;
    std::size_t files = 0;
    std::size_t bytes = SUMMARY_CSV_BYTES;
    unsigned writers = 4;
    bool json = false;
};

constexpr const char* USAGE =
    "Usage: fsync_writers --dir D --files N [--bytes B | --full-csv | --container] [--writers 4] [--json]\n";

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "fsync_writers: %s\n%s", why, USAGE);
    std::exit(2);
}

std::size_t whole(std::string_view text, std::size_t low) {
    std::size_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v < low) usage("bad number");
    return v;
}

options parse(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf("%s", USAGE);
            std::exit(0);
        }
        if (a == "--full-csv") {
            o.bytes = FULL_CSV_BYTES;
            continue;
        }
        if (a == "--container") {
            o.bytes = CONTAINER_BYTES;
            continue;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (i + 1 >= argc) usage("an option without its value");
        const std::string_view v = argv[++i];
        if (a == "--dir") {
            o.dir = std::string(v);
        } else if (a == "--files") {
            o.files = whole(v, 1);
        } else if (a == "--bytes") {
            o.bytes = whole(v, 0);
        } else if (a == "--writers") {
            o.writers = static_cast<unsigned>(whole(v, 1));
        } else {
            usage("unknown option");
        }
    }
    if (o.dir.empty() || o.files == 0) usage("--dir and --files are required");
    return o;
}

// Stores one file: a temporary name beside the target, written, flushed to
// the disk, closed and renamed into place. False (and a message) on failure.
bool store(const std::filesystem::path& dir, const std::string& name, const std::vector<char>& content) {
    const std::string target = (dir / name).string();
    const std::string temp = (dir / ("." + name + ".tmp")).string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd < 0) {
        std::fprintf(stderr, "fsync_writers: open %s: %s\n", temp.c_str(), std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "fsync_writers: write %s: %s\n", temp.c_str(), std::strerror(errno));
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    const bool ok = ::fsync(fd) == 0 && ::close(fd) == 0 && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) std::fprintf(stderr, "fsync_writers: storing %s: %s\n", target.c_str(), std::strerror(errno));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    std::error_code ec;
    const std::filesystem::path dir = o.dir / ("fsync_writers." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "fsync_writers: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    // Text-like content, different in every file (a first line of its own).
    std::vector<char> content(o.bytes);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = i % 64 == 63 ? '\n' : static_cast<char>('0' + i % 10);

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto writer = [&] {
        std::vector<char> mine = content;
        for (std::size_t k = next.fetch_add(1); k < o.files && !failed; k = next.fetch_add(1)) {
            const std::string name = "file" + std::to_string(k) + ".csv";
            char head[24];
            std::snprintf(head, sizeof head, "%015zu", k);
            std::memcpy(mine.data(), head, std::min<std::size_t>(mine.size(), 15));
            if (!store(dir, name, mine)) failed = true;
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < o.writers; ++i) pool.emplace_back(writer);
    for (auto& t : pool) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::filesystem::remove_all(dir, ec);
    if (failed) return 1;

    const double rate = s > 0 ? static_cast<double>(o.files) / s : 0.0;
    if (o.json) {
        std::printf("{\"files\": %zu, \"bytes\": %zu, \"writers\": %u, \"seconds\": %.6f, \"files_per_s\": %.3f}\n",
                    o.files, o.bytes, o.writers, s, rate);
    } else {
        std::printf("fsync_writers: %zu files of %zu bytes, %u writers, in %.3f s: %.1f files/s\n", o.files, o.bytes,
                    o.writers, s, rate);
    }
    return 0;
}
