#include "platform/library.h"

#include <dlfcn.h>

namespace tsn::platform {

std::string library_file(std::string_view name) { return "lib" + std::string(name) + ".so"; }

library_handle open_library(const char* path) noexcept { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(library_handle library, const char* name) noexcept {
    // A symbol may be null by value: only the cleared error text tells a
    // missing one apart, so an older failure must not be left in it.
    ::dlerror();
    return ::dlsym(library, name);
}

std::string library_error() {
    const char* msg = ::dlerror();
    return msg != nullptr ? msg : "";
}

}  // namespace tsn::platform
