// Windows CNG: MD5 through a provider opened once for the process, random
// bytes from the system's preferred generator. CNG has no constant-time
// comparison; the one here is the station's own.
#include "platform/crypto.h"

#include "platform/win32_headers.h"
#include <bcrypt.h>

#include <algorithm>

namespace tsn::platform {

namespace {

bool ok(NTSTATUS status) noexcept { return status >= 0; }

// ULONG-sized pieces: CNG takes lengths as ULONG.
constexpr std::size_t MAX_PIECE = 0x40000000;

// The MD5 provider; null when the system has none. Never closed: it lives
// as long as the process.
BCRYPT_ALG_HANDLE md5_provider() noexcept {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0)) ? h : nullptr;
    }();
    return provider;
}

}  // namespace

bool md5_digest_of(std::span<const std::uint8_t> bytes, std::span<std::uint8_t, MD5_DIGEST_SIZE> out) noexcept {
    const BCRYPT_ALG_HANDLE provider = md5_provider();
    if (provider == nullptr) return false;
    // The provider keeps the hash object's memory itself (no buffer given).
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!ok(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) return false;
    bool good = true;
    while (good && !bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), MAX_PIECE);
        // BCryptHashData only reads its input; its parameter is not const.
        good = ok(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(n), 0));
        bytes = bytes.subspan(n);
    }
    good = good && ok(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
    BCryptDestroyHash(hash);
    return good;
}

bool fill_random(std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
        const std::size_t n = std::min(out.size(), MAX_PIECE);
        if (!ok(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            return false;
        }
        out = out.subspan(n);
    }
    return true;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    // Every byte is read and folded in, whatever came before: the volatile
    // accumulator keeps the compiler from ending the loop at a difference.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

}  // namespace tsn::platform
