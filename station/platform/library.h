// Shared libraries loaded at run time: open one by path or plain name, find
// an exported symbol, and the system's text for the last failure.
//
// Paths are UTF-8. A path with a folder in it (".\sigfilt64.dll",
// "./libsigfilt.so") names exactly that file, relative to the working
// directory; Windows makes it absolute first, so that its loader's search
// order plays no part. A plain name (no folder) is searched the loader's
// usual way; on POSIX that includes the program's RUNPATH. On POSIX
// libraries are opened with every symbol bound at once and without making
// their symbols visible to later loads.
//
// Threads: any thread. The failure text belongs to the calling thread.
#pragma once

#include <string>
#include <string_view>

namespace tsn::platform {

// The file of one of the system's own libraries, by its name ("sigfilt"):
// on Windows the build of the program's own width in the working directory
// (".\sigfilt64.dll" for a 64-bit program, ".\sigfilt32.dll" for a 32-bit
// one), so a copy that lies only beside the program is not taken;
// elsewhere "libsigfilt.so", found by the loader's search.
std::string library_file(std::string_view name);

// The system's handle of an open library; null when it could not be opened.
using library_handle = void*;

// Opens the library; null on failure (library_error() says why).
library_handle open_library(const char* path) noexcept;

// The address of the exported symbol name in library; null when it has none
// (library_error() says why).
void* library_symbol(library_handle library, const char* name) noexcept;

// The system's text for the last failure of open_library or library_symbol
// in this thread, naming the library or symbol it was about; empty when
// there is none. Reading it clears it.
std::string library_error();

}  // namespace tsn::platform
