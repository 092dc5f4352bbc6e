// Cursors over the bytes of a wire layout: a reader that takes the fields of
// a message one after the other, and a writer that fills them in the same
// order, so that a layout is written once, as a sequence of fields, and no
// offset is spelt out by hand.
//
// Every field has a fixed width:
//   std::array<std::uint8_t, N>   N raw bytes (ID fields, nonces, digests,
//                                 images), byte for byte
//   std::uint32_t                 4 bytes, little-endian
//   double                        8 bytes, the IEEE 754 bits little-endian
// whatever the host's byte order. A message's fields are a struct that names
// them in order, once, in a static member template that works on any cursor:
//
//   struct hello_fields {
//       id_field id{};
//       std::uint32_t seq = 0;
//       template <class C, class M> static constexpr void layout(C& c, M& m) {
//           c.field(m.id);   // bytes 0-15
//           c.field(m.seq);  // 16-19
//           c.skip(4);       // 20-23, not read
//       }
//   };
//
// read_fields() runs the layout with a wire_reader on a (non-const) struct,
// write_fields() with a wire_writer from a (const) one, and wire_size<M>()
// measures it at compile time, so that a layout's total is checked against
// the message's length with a static_assert beside it.
//
// Bounds: a cursor never touches a byte outside its span. A read past the
// end gives zero bytes for what is missing, a write past the end writes
// nothing of that field; either way the cursor stays at the end and ok()
// turns false for good. The codecs check a message's length before they
// read it, so in them ok() stays true; nothing here throws.
//
// Threads: a cursor belongs to the thread that made it; the bytes it walks
// over must not change (reader) or be touched by others (writer) meanwhile.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tsn {

class wire_reader {
public:
    constexpr explicit wire_reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    // The next N bytes as they are.
    template <std::size_t N>
    constexpr void field(std::array<std::uint8_t, N>& out) noexcept {
        out = bytes<N>();
    }
    constexpr void field(std::uint32_t& out) noexcept { out = u32(); }
    constexpr void field(double& out) noexcept { out = f64(); }

    // Passes over n bytes that the reader does not need.
    constexpr void skip(std::size_t n) noexcept { (void)take(n); }

    template <std::size_t N>
    constexpr std::array<std::uint8_t, N> bytes() noexcept {
        std::array<std::uint8_t, N> a{};
        const auto s = take(N);
        std::copy(s.begin(), s.end(), a.begin());
        return a;
    }

    constexpr std::uint32_t u32() noexcept {
        const auto b = bytes<4>();
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }

    constexpr double f64() noexcept {
        const auto b = bytes<8>();
        std::uint64_t u = 0;
        for (std::size_t i = 8; i-- > 0;) u = (u << 8) | b[i];
        return std::bit_cast<double>(u);
    }

    // A view of the next n bytes (fewer when the span ends sooner), valid as
    // long as the bytes read.
    constexpr std::span<const std::uint8_t> take(std::size_t n) noexcept {
        if (n > bytes_.size() - at_) {
            ok_ = false;
            n = bytes_.size() - at_;
        }
        const auto s = bytes_.subspan(at_, n);
        at_ += n;
        return s;
    }

    constexpr std::size_t offset() const noexcept { return at_; }
    constexpr std::size_t left() const noexcept { return bytes_.size() - at_; }
    // No read went past the end.
    constexpr bool ok() const noexcept { return ok_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

class wire_writer {
public:
    constexpr explicit wire_writer(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    template <std::size_t N>
    constexpr void field(const std::array<std::uint8_t, N>& v) noexcept {
        put(std::span<const std::uint8_t>(v));
    }

    constexpr void field(std::uint32_t v) noexcept {
        std::array<std::uint8_t, 4> b{};
        for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        field(b);
    }

    constexpr void field(double v) noexcept {
        const auto u = std::bit_cast<std::uint64_t>(v);
        std::array<std::uint8_t, 8> b{};
        for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
        field(b);
    }

    // Passes over n bytes, leaving them as they are.
    constexpr void skip(std::size_t n) noexcept {
        if (n > left()) {
            ok_ = false;
            n = left();
        }
        at_ += n;
    }

    // The bytes of v as they are: a field whose width is v's.
    constexpr void put(std::span<const std::uint8_t> v) noexcept {
        if (v.size() > left()) {
            ok_ = false;
            at_ = bytes_.size();
            return;
        }
        std::copy(v.begin(), v.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ += v.size();
    }

    constexpr std::size_t offset() const noexcept { return at_; }
    constexpr std::size_t left() const noexcept { return bytes_.size() - at_; }
    // No write went past the end.
    constexpr bool ok() const noexcept { return ok_; }

private:
    std::span<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

namespace detail {

// Adds up the widths of the fields a layout names.
struct wire_measure {
    std::size_t size = 0;
    template <std::size_t N>
    constexpr void field(const std::array<std::uint8_t, N>&) noexcept {
        size += N;
    }
    constexpr void field(std::uint32_t) noexcept { size += 4; }
    constexpr void field(double) noexcept { size += 8; }
    constexpr void skip(std::size_t n) noexcept { size += n; }
};

}  // namespace detail

// The bytes the layout of M covers.
template <class M>
constexpr std::size_t wire_size() noexcept {
    detail::wire_measure c;
    const M m{};
    M::layout(c, m);
    return c.size;
}

// The fields of M from the start of bytes; false when bytes is shorter than
// the layout (what is missing reads as zero).
template <class M>
constexpr bool read_fields(std::span<const std::uint8_t> bytes, M& m) noexcept {
    wire_reader r{bytes};
    M::layout(r, m);
    return r.ok();
}

// The fields of m into the start of out; false when out is shorter than the
// layout (what does not fit is not written).
template <class M>
constexpr bool write_fields(std::span<std::uint8_t> out, const M& m) noexcept {
    wire_writer w{out};
    M::layout(w, m);
    return w.ok();
}

}  // namespace tsn
