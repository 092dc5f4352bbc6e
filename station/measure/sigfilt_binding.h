// The station's way into the native filter library (libsigfilt.so; on
// Windows .\sigfilt64.dll or .\sigfilt32.dll from the working folder).
//
// A filter_library is the library opened and its exports EEMA and HPF bound;
// it never changes after that. The process has one, made at the first call
// of load_filter_library(), which opens the file the platform names for it
// (platform::library_file): on POSIX the plain name, so the loader's usual
// search applies (the station's RUNPATH points at ../lib beside the
// program); on Windows the DLL of the program's width in the working folder. The station calls it once at start-up; the wrappers
// call it too, so a tool or test that never called it still gets the library
// on first use. Any number of threads may filter at once, each its own array.
#pragma once

#include <cstdint>
#include <ranges>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsn {

// The library is missing, cannot be loaded, or lacks an export. The text names
// the library and carries the loader's message.
class filter_library_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class filter_library {
public:
    // Opens the library at path (a plain name: the loader's search) and
    // binds both exports. Throws filter_library_error when the library or an
    // export cannot be found. The library stays loaded for the life of the
    // process.
    explicit filter_library(const char* path);

    // Run the filter over x in place.
    void eema(std::vector<double>& x, double a, double b, double ini) const;
    void hpf(std::vector<double>& x, double a, double b, double ini) const;

private:
    using native_filter = double* (*)(std::uint32_t, double*, double, double, double);
    static void run(native_filter fn, std::vector<double>& x, double a, double b, double ini);

    native_filter eema_;
    native_filter hpf_;
};

// The process's filter library, loaded at the first call; later calls return
// it at once. A failed load throws filter_library_error and is tried again
// at the next call.
const filter_library& load_filter_library();

namespace detail {

template <class Seq>
std::vector<double> to_doubles(const Seq& x) {
    std::vector<double> out;
    if constexpr (std::ranges::sized_range<Seq>) out.reserve(std::ranges::size(x));
    for (const auto& v : x) out.push_back(static_cast<double>(v));
    return out;
}
}  // namespace detail

// Exponential moving average / leaky integrator: s = a*x[i] + b*s, out[i] = s.
// Returns a filtered copy; the caller's sequence is never changed. An rvalue
// vector of doubles is filtered in its own buffer instead of copied.
template <class Seq>
std::vector<double> EEMA(const Seq& x, double a, double b, double ini) {
    auto out = detail::to_doubles(x);
    load_filter_library().eema(out, a, b, ini);
    return out;
}
inline std::vector<double> EEMA(std::vector<double>&& x, double a, double b, double ini) {
    load_filter_library().eema(x, a, b, ini);
    return std::move(x);
}

// First-order high-pass: out[i] = x[i] - s, then s = a*x[i] + b*s.
template <class Seq>
std::vector<double> HPF(const Seq& x, double a, double b, double ini) {
    auto out = detail::to_doubles(x);
    load_filter_library().hpf(out, a, b, ini);
    return out;
}
inline std::vector<double> HPF(std::vector<double>&& x, double a, double b, double ini) {
    load_filter_library().hpf(x, a, b, ini);
    return std::move(x);
}

}  // namespace tsn
