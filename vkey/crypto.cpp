/*
 * Wraps libcrypto's SM4, hashing, random and memory helpers for the rest of the key. The SM4
 * functions go through sm4_raw and the hashes through digest; both look the algorithm up by name
 * and use a new context per call, so no state survives between calls. A caller that splits CBC
 * data must therefore pass each returned block in as the next IV.
 */
#include "vkey/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace vkey::crypto {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// iv may be null for ECB, and in and out may be the same buffer, as sm4_ecb uses it. With padding
// off the update delivers all n bytes, so there is no final call.
void sm4_raw(const char* name, const Block16& key, const std::uint8_t* iv, bool encrypt,
             const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    if (n % 16 != 0) throw CryptoError("SM4: length is not a multiple of 16");
    if (n == 0) return;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(name);
    int len = 0;
    if (!ctx || cipher == nullptr ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
        throw CryptoError(std::string("SM4: ") + name + " failed");
    }
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const char* name, const std::uint8_t* p, std::size_t n) {
    std::array<std::uint8_t, N> out{};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const EVP_MD* md = EVP_get_digestbyname(name);
    unsigned int len = 0;
    // The size is compared with N before the final step writes into the N-byte array.
    if (!ctx || md == nullptr || EVP_MD_get_size(md) != static_cast<int>(N) ||
        EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), p, n) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != N) {
        throw CryptoError(std::string(name) + " failed");
    }
    return out;
}

}  // namespace

void sm4_ecb(const Block16& key, bool encrypt, std::uint8_t* data, std::size_t n) {
    sm4_raw("SM4-ECB", key, nullptr, encrypt, data, data, n);
}

Block16 sm4_encrypt_block(const Block16& key, const Block16& in) {
    Block16 out{};
    sm4_raw("SM4-ECB", key, nullptr, true, in.data(), out.data(), 16);
    return out;
}

Block16 sm4_cbc_chain(const Block16& key, const Block16& iv, const std::uint8_t* data, std::size_t n) {
    Block16 state = iv;
    // Returning early also keeps the offset of the last block below from going negative.
    if (n == 0) return state;
    Bytes out(n);
    sm4_raw("SM4-CBC", key, iv.data(), true, data, out.data(), n);
    // For 48 bytes of data the state is ciphertext bytes 32 to 47; the rest is discarded.
    std::memcpy(state.data(), out.data() + n - 16, 16);
    return state;
}

std::array<std::uint8_t, 20> sha1(const std::uint8_t* p, std::size_t n) { return digest<20>("SHA1", p, n); }
std::array<std::uint8_t, 32> sm3(const std::uint8_t* p, std::size_t n) { return digest<32>("SM3", p, n); }

// Keeps 16 of the 20 digest bytes and wipes the full digest.
Block16 pin_hash(const Block16& padded_pin) {
    auto d = sha1(padded_pin.data(), padded_pin.size());
    Block16 h{};
    std::memcpy(h.data(), d.data(), 16);
    cleanse(d.data(), d.size());
    return h;
}

Block16 pin_hash(std::string_view pin) {
    // Checked before the copy, which would otherwise run past the 16-byte block.
    if (pin.size() > 16) throw CryptoError("PIN longer than 16 characters");
    Block16 padded{};
    if (!pin.empty()) std::memcpy(padded.data(), pin.data(), pin.size());
    Block16 h = pin_hash(padded);
    cleanse(padded.data(), padded.size());
    return h;
}

void random_bytes(std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (RAND_bytes(p, static_cast<int>(n)) != 1) throw CryptoError("RAND_bytes failed");
}

bool equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    return CRYPTO_memcmp(a, b, n) == 0;
}

void cleanse(void* p, std::size_t n) {
    if (n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace vkey::crypto
