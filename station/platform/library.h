// Shared libraries loaded at run time: open one by path or plain name, find
// an exported symbol, and the system's text for the last failure.
//
// A plain name (no folder) is searched the loader's usual way; on POSIX that
// includes the program's RUNPATH. Libraries are opened with every symbol
// bound at once and without making their symbols visible to later loads.
//
// Threads: any thread. The failure text belongs to the calling thread.
#pragma once

#include <string>

namespace tsn::platform {

// The system's handle of an open library; null when it could not be opened.
using library_handle = void*;

// Opens the library; null on failure (library_error() says why).
library_handle open_library(const char* path) noexcept;

// The address of the exported symbol name in library; null when it has none
// (library_error() says why).
void* library_symbol(library_handle library, const char* name) noexcept;

// The system's text for the last failure of open_library or library_symbol
// in this thread; empty when there is none. Reading it clears it.
std::string library_error();

}  // namespace tsn::platform
