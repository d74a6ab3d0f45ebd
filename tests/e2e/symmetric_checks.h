// Symmetric services through the exported functions, each result checked by
// OpenSSL on its own: SM4 in the four modes both ways, the digests, the
// CBC-MAC. Shared by the in-process and the vkeyd suites.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zephskf/skf.h"

namespace zeph::test::sym {

using Bytes = std::vector<std::uint8_t>;

// A xorshift generator gives the same bytes for the same seed, so a failure can be repeated. The
// state must not start at zero, or it would stay there. The odd factor times 1 to 256 never wraps
// to zero: seed 255 gives 0x3779B900.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    std::uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x);
    }
    return b;
}

// Any algorithm outside these four gives null, which callers must not turn into a string; the
// matrix below passes only these four.
inline const char* openssl_name(ULONG alg) {
    switch (alg) {
        case SGD_SM4_ECB: return "SM4-ECB";
        case SGD_SM4_CBC: return "SM4-CBC";
        case SGD_SM4_CFB: return "SM4-CFB";
        case SGD_SM4_OFB: return "SM4-OFB";
        default: return nullptr;
    }
}

// OpenSSL's SM4 over data that is already a whole number of blocks.
inline Bytes ossl_sm4(ULONG alg, const Bytes& key, const Bytes& iv, bool encrypt, const Bytes& in) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    const EVP_CIPHER* c = EVP_get_cipherbyname(openssl_name(alg));
    EXPECT_NE(c, nullptr);
    // The IV is passed in every mode; ECB has no use for it and OpenSSL ignores it there.
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
    // With padding off, OpenSSL neither adds nor strips bytes. Decryption therefore shows the
    // padding the key wrote, and the caller can compare it with pkcs7.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

inline Bytes ossl_digest(const char* name, const Bytes& in) {
    // The buffer has room for the longest digest and is cut to the real length afterwards, 20
    // bytes for SHA-1 and 32 for SM3 and SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr), 1);
    out.resize(n);
    return out;
}

inline Bytes pkcs7(const Bytes& in) {
    // k runs from 1 to 16 and is never 0: one byte gets 15 bytes of value 15, and 16 bytes get a
    // full extra block of value 16.
    const std::size_t k = 16 - in.size() % 16;
    // Made whole, then copied into: GCC 12 at -O3 warns falsely of growing
    // the copy of `in` (-Warray-bounds).
    Bytes out(in.size() + k, static_cast<std::uint8_t>(k));
    std::copy(in.begin(), in.end(), out.begin());
    return out;
}

inline BLOCKCIPHERPARAM cipher_param(const Bytes& iv, ULONG padding) {
    BLOCKCIPHERPARAM p{};
    // An empty vector may have a null data pointer, which memcpy must not be given. The IV must
    // fit the field in the parameter; callers here pass 16 bytes.
    if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding;
    p.FeedBitLen = 0;
    return p;
}

// Splits n bytes into uneven parts; whole blocks only when `blocks`.
inline std::vector<std::size_t> uneven_parts(std::size_t n, bool blocks) {
    // The sizes fall on both sides of block boundaries, so a part often ends inside a block. For n
    // = 100 the parts are 1, 15 and 84; for n = 0 there are none.
    const std::size_t sizes[] = {1, 15, 2033, 4097, 33, 7};
    std::vector<std::size_t> parts;
    std::size_t left = n;
    for (std::size_t i = 0; left != 0; ++i) {
        std::size_t s = sizes[i % 6];
        // Rounding up turns the sizes into 16, 16, 2048, 4112, 48 and 16. The last part is cut to
        // what is left, so it is whole only if n itself is a multiple of 16.
        if (blocks) s = (s + 15) / 16 * 16;
        s = std::min(s, left);
        parts.push_back(s);
        left -= s;
    }
    return parts;
}

using Update = ULONG (*)(HANDLE, BYTE*, ULONG, BYTE*, ULONG*);
using Final = ULONG (*)(HANDLE, BYTE*, ULONG*);

// Feeds `in` in the given parts and finishes; returns the output.
inline Bytes run_parts(HANDLE key, Update update, Final final, const Bytes& in, const std::vector<std::size_t>& parts) {
    // The spare 32 bytes leave room for the padding block that the final call can add.
    Bytes out(in.size() + 32);
    std::size_t ip = 0, op = 0;
    for (std::size_t n : parts) {
        // On entry got is the room left, on return the bytes produced. The output position moves
        // by got and not by n, since an update need not return as much as it was given.
        ULONG got = static_cast<ULONG>(out.size() - op);
        EXPECT_EQ(update(key, const_cast<BYTE*>(in.data()) + ip, static_cast<ULONG>(n), out.data() + op, &got), 0u);
        ip += n;
        op += got;
    }
    ULONG got = static_cast<ULONG>(out.size() - op);
    EXPECT_EQ(final(key, out.data() + op, &got), 0u);
    out.resize(op + got);
    return out;
}

// Every mode, length, padding and way of feeding, both directions.
inline void check_cipher_matrix(DEVHANDLE dev) {
    const Bytes key = pattern(16, 1), iv = pattern(16, 2);
    for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_CFB, SGD_SM4_OFB}) {
        HANDLE h = nullptr;
        // One handle serves every case of an algorithm, so each Init must start afresh whatever
        // the case before it left behind.
        ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), alg, &h), 0u);
        // The lengths are less than a block, exactly one block, and 6250 blocks.
        for (std::size_t len : {std::size_t{1}, std::size_t{16}, std::size_t{100000}}) {
            for (ULONG padding : {1u, 0u}) {
                // Without padding the input must be whole blocks, so length 1 runs only padded.
                // That leaves 10 cases for each algorithm, 40 in all.
                if (padding == 0 && len % 16 != 0) continue;
                for (bool one_call : {true, false}) {
                    const std::string what = std::string(openssl_name(alg)) + " len " + std::to_string(len) +
                                             (padding ? " padded" : " unpadded") + (one_call ? " one call" : " parts");
                    SCOPED_TRACE(what);
                    const Bytes plain = pattern(len, static_cast<std::uint8_t>(len + alg));
                    // Padding is expected in CFB and OFB too, although stream modes could do
                    // without it. With padding, 16 bytes become 32 on the wire and 100000 become
                    // 100016.
                    const Bytes wire = padding ? pkcs7(plain) : plain;

                    ASSERT_EQ(SKF_EncryptInit(h, cipher_param(iv, padding)), 0u);
                    Bytes cipher;
                    if (one_call) {
                        ULONG n = 0;
                        // The first call only asks for the length. The second resize cuts the
                        // buffer to what was really written, in case the announced length was
                        // larger.
                        ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(len), nullptr, &n), 0u);
                        cipher.resize(n);
                        ASSERT_EQ(SKF_Encrypt(h, const_cast<BYTE*>(plain.data()), static_cast<ULONG>(len), cipher.data(), &n), 0u);
                        cipher.resize(n);
                    } else {
                        // Unpadded encryption is fed whole blocks only; with padding the parts may
                        // end anywhere.
                        cipher = run_parts(h, SKF_EncryptUpdate, SKF_EncryptFinal, plain, uneven_parts(len, padding == 0));
                    }
                    ASSERT_EQ(cipher.size(), wire.size());
                    EXPECT_EQ(ossl_sm4(alg, key, iv, false, cipher), wire);

                    // The reverse: OpenSSL encrypts, the key decrypts.
                    const Bytes theirs = ossl_sm4(alg, key, iv, true, wire);
                    ASSERT_EQ(SKF_DecryptInit(h, cipher_param(iv, padding)), 0u);
                    Bytes back;
                    if (one_call) {
                        back.resize(theirs.size());
                        ULONG n = static_cast<ULONG>(back.size());
                        ASSERT_EQ(SKF_Decrypt(h, const_cast<BYTE*>(theirs.data()), static_cast<ULONG>(theirs.size()),
                                              back.data(), &n), 0u);
                        back.resize(n);
                    } else {
                        // Decryption is fed uneven parts even without padding, so an incomplete
                        // ciphertext block must be carried over to the next update.
                        back = run_parts(h, SKF_DecryptUpdate, SKF_DecryptFinal, theirs, uneven_parts(theirs.size(), false));
                    }
                    EXPECT_EQ(back, plain);
                }
            }
        }
        EXPECT_EQ(SKF_CloseHandle(h), 0u);
    }
}

inline Bytes key_digest(DEVHANDLE dev, ULONG alg, ECCPUBLICKEYBLOB* pub, const Bytes& id, const Bytes& msg,
                        bool in_pieces) {
    HANDLE h = nullptr;
    // An empty identity is passed as null with length 0, and a null public key goes with it for
    // the plain digests. With both present, SM3 takes in Z before the message.
    EXPECT_EQ(SKF_DigestInit(dev, alg, pub, id.empty() ? nullptr : const_cast<BYTE*>(id.data()),
                             static_cast<ULONG>(id.size()), &h), 0u);
    Bytes out(32);
    ULONG n = 32;
    if (in_pieces) {
        std::size_t pos = 0;
        for (std::size_t part : uneven_parts(msg.size(), false)) {
            EXPECT_EQ(SKF_DigestUpdate(h, const_cast<BYTE*>(msg.data()) + pos, static_cast<ULONG>(part)), 0u);
            pos += part;
        }
        EXPECT_EQ(SKF_DigestFinal(h, out.data(), &n), 0u);
    } else {
        EXPECT_EQ(SKF_Digest(h, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), out.data(), &n), 0u);
    }
    // The buffer fits the 32-byte digests; SHA-1 reports 20 and is cut here, so the comparison
    // covers the length too.
    out.resize(n);
    // The hash record goes; what the key answers to a release of a hash
    // handle (it names no session key) is not this check's business.
    (void)SKF_CloseHandle(h);
    return out;
}

inline void check_plain_digests(DEVHANDLE dev) {
    const Bytes abc = {'a', 'b', 'c'};
    EXPECT_EQ(key_digest(dev, SGD_SM3, nullptr, {}, abc, false),
              ossl_digest("SM3", abc));
    // In pieces, the 5000 bytes go in as 1, 15, 2033 and 2951. The digest must match that of the
    // single call, wherever the cuts fall.
    const Bytes msg = pattern(5000, 9);
    for (bool pieces : {false, true}) {
        EXPECT_EQ(key_digest(dev, SGD_SM3, nullptr, {}, msg, pieces), ossl_digest("SM3", msg));
        EXPECT_EQ(key_digest(dev, SGD_SHA1, nullptr, {}, msg, pieces), ossl_digest("SHA1", msg));
        EXPECT_EQ(key_digest(dev, SGD_SHA256, nullptr, {}, msg, pieces), ossl_digest("SHA256", msg));
    }
}

// SM3 with Z: OpenSSL signs the message with the signer's identity (Z worked
// in by OpenSSL itself), and the key's digest must verify as that signature's e.
inline void check_sm3_with_z(DEVHANDLE dev) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> gen(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
    ASSERT_EQ(EVP_PKEY_generate(gen.get(), &raw), 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> sm2(raw, EVP_PKEY_free);
    Bytes point(65);
    std::size_t plen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(sm2.get(), "pub", point.data(), point.size(), &plen), 1);
    ASSERT_EQ(plen, 65u);
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    // The exported point is one format byte, then x and y of 32 bytes each, which gives offsets 1
    // and 33. The blob's fields are 64 bytes wide and right-aligned, so each value starts at 32.
    std::memcpy(pub.XCoordinate + 32, point.data() + 1, 32);
    std::memcpy(pub.YCoordinate + 32, point.data() + 33, 32);

    const Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    for (const Bytes& msg : {Bytes{'a', 'b', 'c'}, pattern(5000, 4)}) {
        // The short message goes in one call and the 5000-byte one in pieces, so both ways of
        // feeding are checked with Z.
        const Bytes e = key_digest(dev, SGD_SM3, &pub, id, msg, msg.size() > 100);
        ASSERT_EQ(e.size(), 32u);
        // A key that ignored the public key and identity would return the plain SM3 digest; this
        // catches it directly.
        EXPECT_NE(e, ossl_digest("SM3", msg));

        // The MD context borrows the key context, so it goes first.
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new(sm2.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The identity is set and the context attached before the init call, so that OpenSSL signs
        // with this context and its identity.
        ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()), 1);
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, sm2.get()), 1);
        Bytes sig(128);
        // slen holds the room on entry and the real length on return. The signature is DER, whose
        // length varies, so sig is cut to it.
        std::size_t slen = sig.size();
        ASSERT_EQ(EVP_DigestSign(md.get(), sig.data(), &slen, msg.data(), msg.size()), 1);
        sig.resize(slen);

        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(sm2.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
        ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
        // This call takes a finished digest and adds no Z of its own. It succeeds only if the
        // key's e equals the one OpenSSL signed.
        EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), e.data(), e.size()), 1);
        Bytes wrong = e;
        wrong[0] ^= 1;
        // Failure may be 0 or a negative value, so the check is for anything other than 1.
        EXPECT_NE(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), wrong.data(), wrong.size()), 1);
    }
}

// The SM4 CBC-MAC: the last block of OpenSSL's SM4-CBC over the data.
inline void check_mac(DEVHANDLE dev) {
    const Bytes key = pattern(16, 5), iv = pattern(16, 6);
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(key.data()), SGD_SM4_CBC, &k), 0u);
    // The data is 4160 bytes, or 260 whole blocks, so the MAC needs no padding and the last
    // ciphertext block is the expected value.
    const Bytes data = pattern(4096 + 64, 7);
    const Bytes cbc = ossl_sm4(SGD_SM4_CBC, key, iv, true, data);
    const Bytes expect(cbc.end() - 16, cbc.end());

    BLOCKCIPHERPARAM p = cipher_param(iv, 0);
    HANDLE m = nullptr;
    ASSERT_EQ(SKF_MacInit(k, &p, &m), 0u);
    Bytes mac(16);
    ULONG n = 16;
    // One call over more than one command carries.
    ASSERT_EQ(SKF_Mac(m, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), mac.data(), &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(mac, expect);

    // Chained across updates of whole blocks.
    HANDLE m2 = nullptr;
    ASSERT_EQ(SKF_MacInit(k, &p, &m2), 0u);
    ASSERT_EQ(SKF_MacUpdate(m2, const_cast<BYTE*>(data.data()), 48), 0u);
    // An update of zero bytes must be accepted and must leave the chaining value alone. The next
    // update carries on at byte 48 with the remaining 4112 bytes.
    ASSERT_EQ(SKF_MacUpdate(m2, const_cast<BYTE*>(data.data()) + 48, 0), 0u);
    ASSERT_EQ(SKF_MacUpdate(m2, const_cast<BYTE*>(data.data()) + 48, static_cast<ULONG>(data.size() - 48)), 0u);
    Bytes mac2(16);
    ASSERT_EQ(SKF_MacFinal(m2, mac2.data(), &n), 0u);
    EXPECT_EQ(mac2, expect);
    // Closing the MAC handle releases the session key it was made with.
    EXPECT_EQ(SKF_CloseHandle(m2), 0u);
    // The key handle k no longer works once its session key has been released, so this check has
    // to come last.
    EXPECT_EQ(SKF_EncryptInit(k, cipher_param(iv, 0)), 0x0A00001Bu);
}

}  // namespace zeph::test::sym
