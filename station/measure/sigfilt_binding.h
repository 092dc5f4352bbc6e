// The station's way into the native filter library libsigfilt.so.
//
// load_filter_library() finds the library by its plain name, so the loader's
// usual search applies (the station's RUNPATH points at ../lib beside the
// program), and binds the exports EEMA and HPF. The station calls it once at
// start-up; the wrappers call it too, so a tool or test that never called it
// still gets the library on first use. After loading, the bound functions are
// only read: any number of threads may filter at once, each its own array.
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

inline constexpr const char* SIGFILT_LIBRARY_NAME = "libsigfilt.so";

// Loads and binds the library once; later calls return at once. Throws
// filter_library_error when the library or an export cannot be found.
void load_filter_library();

namespace detail {
enum class filter_kind { eema, hpf };
// Runs the library function over x in place.
void run_filter(filter_kind kind, std::vector<double>& x, double a, double b, double ini);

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
    detail::run_filter(detail::filter_kind::eema, out, a, b, ini);
    return out;
}
inline std::vector<double> EEMA(std::vector<double>&& x, double a, double b, double ini) {
    detail::run_filter(detail::filter_kind::eema, x, a, b, ini);
    return std::move(x);
}

// First-order high-pass: out[i] = x[i] - s, then s = a*x[i] + b*s.
template <class Seq>
std::vector<double> HPF(const Seq& x, double a, double b, double ini) {
    auto out = detail::to_doubles(x);
    detail::run_filter(detail::filter_kind::hpf, out, a, b, ini);
    return out;
}
inline std::vector<double> HPF(std::vector<double>&& x, double a, double b, double ini) {
    detail::run_filter(detail::filter_kind::hpf, x, a, b, ini);
    return std::move(x);
}

}  // namespace tsn
