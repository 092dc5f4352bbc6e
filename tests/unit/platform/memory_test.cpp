// The allocator's settings as the station makes them: a large buffer of a
// conversion stays in the allocator's heap when freed (so the next upload
// reuses its pages), and is given back to the system on request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/memory.h"

namespace tsn::platform {
namespace {

// This process's resident memory in bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

char* volatile sink = nullptr;

// A sanitizer's allocator replaces the system's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST(allocator, a_freed_conversion_buffer_stays_for_reuse_until_it_is_given_back) {
    if (SANITIZED) GTEST_SKIP() << "a sanitizer's allocator replaces the system's";
    tune_allocator();
    constexpr std::size_t SIZE = 24 << 20;  // a full-CSV text is about 5.4 MB; several at once
    const std::size_t before = resident_bytes();
    auto buf = std::make_unique<char[]>(SIZE);
    std::memset(buf.get(), 1, SIZE);
    sink = buf.get();  // the buffer is used: the compiler may not leave it out
    buf.reset();
    const std::size_t kept = resident_bytes();
    EXPECT_GT(kept, before + SIZE / 2) << "the freed buffer went back to the system at once (mapped apart?)";
    return_free_memory();
    EXPECT_LT(resident_bytes(), kept - SIZE / 2) << "the freed buffer was not given back";
}

}  // namespace
}  // namespace tsn::platform
