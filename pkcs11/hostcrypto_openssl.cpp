/*
 * Implements the host digests, random bytes and memory wiping with OpenSSL. Hash::make picks the
 * algorithm and returns an EvpHash only if its context was set up, so update and final can rely on
 * a live context.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "hostcrypto.h"

namespace zeph::p11 {
namespace {

class EvpHash final : public Hash {
public:
    explicit EvpHash(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
        // A constructor cannot return failure, so a failed setup leaves ctx_ null for ok() to
        // report.
        if (ctx_ && EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    // EVP_MD_CTX_free accepts null, so a failed setup needs no test here.
    ~EvpHash() override { EVP_MD_CTX_free(ctx_); }
    bool ok() const { return ctx_ != nullptr; }
    void update(const std::uint8_t* data, std::size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
    std::vector<std::uint8_t> final() override {
        // Sized for the largest digest, then cut to the length OpenSSL reports.
        std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &n);
        out.resize(n);
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

std::unique_ptr<Hash> Hash::make(HashKind kind) {
    const EVP_MD* md = nullptr;
    switch (kind) {
    case HashKind::sha1: md = EVP_sha1(); break;
    case HashKind::sha256: md = EVP_sha256(); break;
    case HashKind::sha384: md = EVP_sha384(); break;
    case HashKind::sha512: md = EVP_sha512(); break;
    case HashKind::sm3: md = EVP_sm3(); break;
    }
    if (md == nullptr) return nullptr;
    auto h = std::make_unique<EvpHash>(md);
    if (!h->ok()) return nullptr;
    return h;
}

// RAND_bytes returns 1 only on success; 0 and -1 both become false.
bool host_random(std::uint8_t* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace zeph::p11
