/*
 * Helpers for RSA operations: MGF1 masking, translation of the padding mode between OpenSSL's
 * numbers and names, and replacement of a held digest. The two mode functions read one table,
 * kPadNames, in opposite directions. No state is kept between calls; results go out through an
 * argument, and the returned bool says whether the call worked.
 */
#include "padding.h"

#include <algorithm>
#include <string>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "provider.h"
#include "token.h"

namespace zeph::prov {

bool mgf1_xor(const EVP_MD* md, const std::uint8_t* seed, std::size_t seed_len, std::uint8_t* out, std::size_t len) {
    const std::size_t h = static_cast<std::size_t>(EVP_MD_get_size(md));
    std::uint8_t d[EVP_MAX_MD_SIZE];
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    if (m == nullptr) return false;
    bool ok = true;
    // Each round hashes the seed and the counter as four big-endian bytes, and the last round uses
    // only what is left: 223 bytes with a 32-byte digest take seven rounds, the seventh giving 31.
    // After a failed digest, out may be partly masked.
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

namespace {

struct PadName {
    int mode;
    const char* name;
};
constexpr PadName kPadNames[] = {{RSA_PKCS1_PADDING, OSSL_PKEY_RSA_PAD_MODE_PKCSV15},
                                 {RSA_PKCS1_PSS_PADDING, OSSL_PKEY_RSA_PAD_MODE_PSS},
                                 {RSA_PKCS1_OAEP_PADDING, OSSL_PKEY_RSA_PAD_MODE_OAEP},
                                 {RSA_NO_PADDING, OSSL_PKEY_RSA_PAD_MODE_NONE}};

}  // namespace

bool pad_mode_from(const OSSL_PARAM* p, int& pad) {
    if (p->data_type != OSSL_PARAM_UTF8_STRING) return OSSL_PARAM_get_int(p, &pad) == 1;
    const char* v = nullptr;
    if (OSSL_PARAM_get_utf8_string_ptr(p, &v) != 1) return false;
    // A name not in the table leaves -1 and still counts as success, so callers must check the
    // mode itself.
    pad = -1;
    for (const PadName& n : kPadNames)
        if (std::string(v) == n.name) pad = n.mode;
    return true;
}

bool pad_mode_to(OSSL_PARAM* p, int pad) {
    if (p->data_type == OSSL_PARAM_INTEGER) return OSSL_PARAM_set_int(p, pad) == 1;
    for (const PadName& n : kPadNames)
        if (n.mode == pad) return OSSL_PARAM_set_utf8_string(p, n.name) == 1;
    return false;
}

bool fetch_md(EVP_MD*& slot, const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, kHostProps);
    if (md == nullptr) {
        raise_error(kErrUnsupported, "digest %s is not available", name);
        return false;
    }
    // The old digest is released only after the fetch worked, so a failed fetch leaves slot as it
    // was.
    EVP_MD_free(slot);
    slot = md;
    return true;
}

}  // namespace zeph::prov
