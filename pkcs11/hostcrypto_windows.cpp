// The host's digests and random bytes from the system's CNG. Windows has no
// SM3 of its own: the SM3 mechanisms are then refused as invalid.
#include <windows.h>
#include <bcrypt.h>

#include "hostcrypto.h"

namespace zeph::p11 {
namespace {

// Owns one algorithm provider and one hash on it. Both handles stay null until opened, so ok() and
// the destructor can tell how far the constructor got.
class CngHash final : public Hash {
public:
    explicit CngHash(LPCWSTR alg) {
        if (BCryptOpenAlgorithmProvider(&alg_, alg, nullptr, 0) != 0) {
            alg_ = nullptr;
            return;
        }
        if (BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) hash_ = nullptr;
        DWORD got = 0;
        // Asks the provider for the digest length, which final uses to size its buffer.
        BCryptGetProperty(alg_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size_), sizeof size_, &got, 0);
    }
    ~CngHash() override {
        // The hash goes first because it was created on the provider that is closed after it.
        if (hash_) BCryptDestroyHash(hash_);
        if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
    }
    bool ok() const { return hash_ != nullptr; }
    void update(const std::uint8_t* data, std::size_t n) override {
        // BCryptHashData takes a non-const pointer but only reads the input, hence the cast.
        BCryptHashData(hash_, const_cast<PUCHAR>(data), static_cast<ULONG>(n), 0);
    }
    std::vector<std::uint8_t> final() override {
        std::vector<std::uint8_t> out(size_);
        BCryptFinishHash(hash_, out.data(), static_cast<ULONG>(out.size()), 0);
        return out;
    }

private:
    BCRYPT_ALG_HANDLE alg_ = nullptr;
    BCRYPT_HASH_HANDLE hash_ = nullptr;
    DWORD size_ = 0;
};

}  // namespace

std::unique_ptr<Hash> Hash::make(HashKind kind) {
    if (kind == HashKind::sm3) return nullptr;
    // SHA-256 is the starting choice, so HashKind::sha256 needs no line of its own.
    LPCWSTR alg = BCRYPT_SHA256_ALGORITHM;
    if (kind == HashKind::sha1) alg = BCRYPT_SHA1_ALGORITHM;
    if (kind == HashKind::sha384) alg = BCRYPT_SHA384_ALGORITHM;
    if (kind == HashKind::sha512) alg = BCRYPT_SHA512_ALGORITHM;
    auto h = std::make_unique<CngHash>(alg);
    if (!h->ok()) return nullptr;
    return h;
}

bool host_random(std::uint8_t* out, std::size_t n) {
    // The null algorithm handle is allowed only together with the system-preferred flag. Success
    // is status 0, the reverse of a true result.
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

// SecureZeroMemory is not optimised away, even when the memory is never read again.
void wipe(void* p, std::size_t n) { SecureZeroMemory(p, n); }

}  // namespace zeph::p11
