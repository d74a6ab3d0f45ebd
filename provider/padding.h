// The mask generation function both RSA encodings made here use.
#pragma once

#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

namespace zeph::prov {

// XORs MGF1(seed) (RFC 8017, B.2.1) into out[0..len).
bool mgf1_xor(const EVP_MD* md, const std::uint8_t* seed, std::size_t seed_len, std::uint8_t* out, std::size_t len);

}  // namespace zeph::prov
