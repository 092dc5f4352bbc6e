#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace tsn::platform {

namespace {

struct md_free {
    void operator()(EVP_MD* m) const noexcept { EVP_MD_free(m); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The MD5 implementation, looked up once: every time answer and upload
// session takes digests, and the lookup costs more than a short digest.
const EVP_MD* md5_algorithm() noexcept {
    static const std::unique_ptr<EVP_MD, md_free> alg(EVP_MD_fetch(nullptr, "MD5", nullptr));
    return alg.get();
}

}  // namespace

bool md5_digest_of(std::span<const std::uint8_t> bytes, std::span<std::uint8_t, MD5_DIGEST_SIZE> out) noexcept {
    // One context per thread, reset by each digest.
    thread_local const std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    const EVP_MD* alg = md5_algorithm();
    unsigned int len = 0;
    return ctx && alg != nullptr && EVP_DigestInit_ex2(ctx.get(), alg, nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == MD5_DIGEST_SIZE;
}

bool fill_random(std::span<std::uint8_t> out) noexcept {
    while (!out.empty()) {
        const std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
        out = out.subspan(n);
    }
    return true;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tsn::platform
