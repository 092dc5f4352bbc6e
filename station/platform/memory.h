// The allocator's keeping of memory: how many heaps it makes and when large
// buffers come from them, and giving the pages of freed memory back to the
// system.
//
// Threads: tune_allocator before any other thread starts; return_free_memory
// from any thread.
#pragma once

namespace tsn::platform {

// Every upload converts a block into several megabytes of text. With the
// allocator's defaults each of those buffers is mapped fresh from the system
// and handed back at once, so every conversion pays a page fault per 4 kB
// (measured: about three quarters of a full-CSV upload's time). Large
// buffers are kept in the allocator's own heaps instead, so the next upload
// reuses the pages; the heaps are few (by default glibc makes up to eight
// per core, each keeping its largest conversion's pages: 200 full-CSV
// uploads at once left 1.59 GB resident on a 15-core machine; with four,
// about 185 MB). Nothing where the allocator has no such settings.
void tune_allocator() noexcept;

// Gives the pages of freed memory in every heap back to the system (after a
// burst of uploads the heaps keep their largest size otherwise).
void return_free_memory() noexcept;

}  // namespace tsn::platform
