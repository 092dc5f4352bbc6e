#include "common/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "common/byte_view.h"

namespace tsn {
namespace detail {

struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

}  // namespace detail

namespace {

struct md_free {
    void operator()(EVP_MD* m) const noexcept { EVP_MD_free(m); }
};

// The MD5 implementation, looked up once: every time answer and upload
// session takes digests, and the lookup costs more than a short digest.
const EVP_MD* md5_algorithm() {
    static const std::unique_ptr<EVP_MD, md_free> alg(EVP_MD_fetch(nullptr, "MD5", nullptr));
    if (!alg) throw std::runtime_error("MD5 digest failed: no implementation");
    return alg.get();
}

}  // namespace

md5_digest md5(std::span<const std::uint8_t> bytes) {
    // One context per thread, reset by each digest.
    thread_local const std::unique_ptr<EVP_MD_CTX, detail::md_ctx_free> ctx(EVP_MD_CTX_new());
    md5_digest out{};
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md5_algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != MD5_SIZE) {
        throw std::runtime_error("MD5 digest failed");
    }
    return out;
}

md5_digest md5(std::string_view bytes) {
    return md5(as_bytes(bytes));
}

std::string md5_bytes(std::string_view bytes) {
    const md5_digest d = md5(bytes);
    return std::string(as_chars(d));
}

void random_bytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
            throw std::runtime_error("no random bytes available");
        }
        out = out.subspan(n);
    }
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal_constant_time(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tsn
