#include "platform/memory.h"

#include "platform/win32_headers.h"

namespace tsn::platform {

// The C runtime's heap takes its large blocks from the system and gives them
// back as they are freed: nothing to set.
void tune_allocator() noexcept {}

void return_free_memory() noexcept { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace tsn::platform
