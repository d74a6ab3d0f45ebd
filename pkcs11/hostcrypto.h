// The host's own cryptography: the digests the module makes before a key
// signs (SHA-1, SHA-2, SM3), and random padding bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zeph::p11 {

enum class HashKind { sha1, sha256, sha384, sha512, sm3 };

class Hash {
public:
    // Nothing when the host has no such digest.
    static std::unique_ptr<Hash> make(HashKind kind);
    static std::size_t size(HashKind kind) {
        switch (kind) {
        case HashKind::sha1: return 20;
        case HashKind::sha384: return 48;
        case HashKind::sha512: return 64;
        default: return 32;
        }
    }
    virtual ~Hash() = default;
    virtual void update(const std::uint8_t* data, std::size_t n) = 0;
    virtual std::vector<std::uint8_t> final() = 0;
};

std::vector<std::uint8_t> digest(HashKind kind, const std::uint8_t* data, std::size_t n);
bool host_random(std::uint8_t* out, std::size_t n);
// Overwrites memory the compiler may not elide.
void wipe(void* p, std::size_t n);

}  // namespace zeph::p11
