#include "measure/sigfilt_binding.h"

#include <limits>
#include <mutex>

#include "platform/library.h"

namespace tsn {
namespace detail {

using native_filter = double* (*)(std::uint32_t, double*, double, double, double);

// Written once under LOAD_ONCE, read-only afterwards; call_once orders the
// writes before every later read.
std::once_flag LOAD_ONCE;
native_filter BOUND_EEMA = nullptr;
native_filter BOUND_HPF = nullptr;

std::string loader_message() {
    std::string msg = platform::library_error();
    return !msg.empty() ? msg : "unknown loader error";
}

native_filter bind_export(platform::library_handle handle, const char* name) {
    void* sym = platform::library_symbol(handle, name);
    if (sym == nullptr) {
        throw filter_library_error(std::string(SIGFILT_LIBRARY_NAME) + ": export '" + name +
                                   "' not found: " + loader_message());
    }
    return reinterpret_cast<native_filter>(sym);
}

void load_once() {
    // Never closed: the library stays for the life of the process.
    const platform::library_handle handle = platform::open_library(SIGFILT_LIBRARY_NAME);
    if (handle == nullptr) {
        throw filter_library_error(std::string(SIGFILT_LIBRARY_NAME) +
                                   " cannot be loaded: " + loader_message());
    }
    const native_filter eema = bind_export(handle, "EEMA");
    const native_filter hpf = bind_export(handle, "HPF");
    BOUND_EEMA = eema;
    BOUND_HPF = hpf;
}

void run_filter(filter_kind kind, std::vector<double>& x, double a, double b, double ini) {
    load_filter_library();
    if (x.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("filter input longer than 2^32 - 1 samples");
    }
    const native_filter fn = kind == filter_kind::eema ? BOUND_EEMA : BOUND_HPF;
    fn(static_cast<std::uint32_t>(x.size()), x.data(), a, b, ini);
}

}  // namespace detail

void load_filter_library() { std::call_once(detail::LOAD_ONCE, detail::load_once); }

}  // namespace tsn
