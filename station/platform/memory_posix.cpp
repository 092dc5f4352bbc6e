/*
 * Asks glibc to serve buffers below 32 MiB from at most four heaps; without glibc both functions
 * do nothing.
 */
#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tsn::platform {

void tune_allocator() noexcept {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
    ::mallopt(M_ARENA_MAX, 4);
#endif
}

void return_free_memory() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace tsn::platform
