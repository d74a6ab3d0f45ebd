#include "padding.h"

#include <algorithm>

namespace zeph::prov {

bool mgf1_xor(const EVP_MD* md, const std::uint8_t* seed, std::size_t seed_len, std::uint8_t* out, std::size_t len) {
    const std::size_t h = static_cast<std::size_t>(EVP_MD_get_size(md));
    std::uint8_t d[EVP_MAX_MD_SIZE];
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    if (m == nullptr) return false;
    bool ok = true;
    for (std::uint32_t counter = 0, done = 0; ok && done < len; ++counter) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        ok = EVP_DigestInit_ex(m, md, nullptr) == 1 && EVP_DigestUpdate(m, seed, seed_len) == 1 &&
             EVP_DigestUpdate(m, c, 4) == 1 && EVP_DigestFinal_ex(m, d, nullptr) == 1;
        const std::size_t take = std::min(h, len - done);
        for (std::size_t i = 0; ok && i < take; ++i) out[done + i] ^= d[i];
        done += static_cast<std::uint32_t>(take);
    }
    EVP_MD_CTX_free(m);
    return ok;
}

}  // namespace zeph::prov
