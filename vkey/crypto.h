// The key's cryptography, on OpenSSL's libcrypto. The library has its own SM4
// and SHA-1; the key never shares them, so each side checks the other.
// Every function throws CryptoError when libcrypto fails; the frame answers
// such a command with Sw::failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "vkey/bytes.h"

namespace vkey::crypto {

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SM4-ECB over whole blocks (n a multiple of 16), in place.
void sm4_ecb(const Block16& key, bool encrypt, std::uint8_t* data, std::size_t n);
Block16 sm4_encrypt_block(const Block16& key, const Block16& in);
// CBC over whole blocks (n a multiple of 16) from iv; returns the final state.
Block16 sm4_cbc_chain(const Block16& key, const Block16& iv, const std::uint8_t* data, std::size_t n);

std::array<std::uint8_t, 20> sha1(const std::uint8_t* p, std::size_t n);
std::array<std::uint8_t, 32> sm3(const std::uint8_t* p, std::size_t n);

// The PIN hash: the first 16 bytes of SHA-1 of the PIN zero-padded to 16 bytes.
Block16 pin_hash(const Block16& padded_pin);
// The same from the PIN's text (at most 16 characters; longer throws).
Block16 pin_hash(std::string_view pin);

void random_bytes(std::uint8_t* p, std::size_t n);

// Comparison whose time does not depend on where the inputs differ.
bool equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
// Overwrites memory that held a secret.
void cleanse(void* p, std::size_t n);

}  // namespace vkey::crypto
