/*
 * Opens the native filter library, resolves its two exports to function pointers and runs them on
 * the caller's buffer. A null from the loader becomes a filter_library_error, so a constructed
 * filter_library has both pointers set. Both filters enter native code through run.
 */
#include "measure/sigfilt_binding.h"

#include <limits>

#include "platform/library.h"

namespace tsn {
namespace {

std::string loader_message() {
    std::string msg = platform::library_error();
    return !msg.empty() ? msg : "unknown loader error";
}

platform::library_handle open_or_throw(const char* path) {
    const platform::library_handle handle = platform::open_library(path);
    if (handle == nullptr) {
        throw filter_library_error(std::string(path) + " cannot be loaded: " + loader_message());
    }
    return handle;
}

void* bind_export(platform::library_handle handle, const char* path, const char* name) {
    void* sym = platform::library_symbol(handle, name);
    if (sym == nullptr) {
        throw filter_library_error(std::string(path) + ": export '" + name + "' not found: " + loader_message());
    }
    return sym;
}

}  // namespace

filter_library::filter_library(const char* path) {
    // Never closed: the bound functions must outlive every filter_library.
    const platform::library_handle handle = open_or_throw(path);
    // The cast is unchecked: an export whose signature differs from native_filter would make the
    // later call undefined.
    eema_ = reinterpret_cast<native_filter>(bind_export(handle, path, "EEMA"));
    hpf_ = reinterpret_cast<native_filter>(bind_export(handle, path, "HPF"));
}

void filter_library::run(native_filter fn, std::vector<double>& x, double a, double b, double ini) {
    // The native count is 32 bits wide; without this test 2^32 samples would be passed as 0.
    if (x.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("filter input longer than 2^32 - 1 samples");
    }
    // The returned pointer is ignored because the result is read from x itself.
    fn(static_cast<std::uint32_t>(x.size()), x.data(), a, b, ini);
}

void filter_library::eema(std::vector<double>& x, double a, double b, double ini) const { run(eema_, x, a, b, ini); }
void filter_library::hpf(std::vector<double>& x, double a, double b, double ini) const { run(hpf_, x, a, b, ini); }

// Threads arriving during the first load wait for it to finish. The path is a temporary string,
// which is enough because the constructor does not keep the pointer.
const filter_library& load_filter_library() {
    // Made once, by the first caller, and never changed after; a load that
    // throws leaves it unmade for the next caller to try again.
    static const filter_library process_library(platform::library_file("sigfilt").c_str());
    return process_library;
}

}  // namespace tsn
