// What the RSA operations made on the host share: the mask generation
// function, the padding-mode parameter, and digests from the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/core.h>
#include <openssl/evp.h>

namespace zeph::prov {

// XORs MGF1(seed) (RFC 8017, B.2.1) into out[0..len).
bool mgf1_xor(const EVP_MD* md, const std::uint8_t* seed, std::size_t seed_len, std::uint8_t* out, std::size_t len);

// A padding mode given as OpenSSL's number or its name; -1 for a name unknown.
bool pad_mode_from(const OSSL_PARAM* p, int& pad);
// Answers the mode as the caller asks for it, number or name.
bool pad_mode_to(OSSL_PARAM* p, int pad);

// The host's digest of that name into slot; an error raised when there is none.
bool fetch_md(EVP_MD*& slot, const char* name);

}  // namespace zeph::prov
