// OpenSSL's side of the SM2 and P-192 tests: keys made and structures
// filled here, and every result of the key checked here on its own. Shared
// by the in-process and the vkeyd suites.
#pragma once

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zephskf/skf.h"

namespace zeph::test::sm2 {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline constexpr const char* kSm2 = "SM2";
inline constexpr const char* kP192 = "prime192v1";

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    return b;
}
inline std::size_t value_len(const char* group) { return std::string(group) == kSm2 ? 32 : 24; }

// A key as big-endian values.
struct EcKey {
    const char* group = kSm2;
    Bytes d, x, y;
};

inline Pkey to_pkey(const EcKey& k) {
    const Bytes point = [&] {
        Bytes p;
        // Reserved first: GCC 12 at -O3 warns falsely of inserts into a one-byte vector.
        p.reserve(1 + k.x.size() + k.y.size());
        p.push_back(0x04);
        p.insert(p.end(), k.x.begin(), k.x.end());
        p.insert(p.end(), k.y.begin(), k.y.end());
        return p;
    }();
    OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, k.group, 0);
    OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    BIGNUM* d = nullptr;
    if (!k.d.empty()) {
        d = BN_bin2bn(k.d.data(), static_cast<int>(k.d.size()), nullptr);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, std::string(k.group) == kSm2 ? "SM2" : "EC", nullptr));
    EVP_PKEY* out = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &out, k.d.empty() ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(b);
    BN_clear_free(d);
    return Pkey(out);
}

inline EcKey generate(const char* group) {
    EVP_PKEY* raw = std::string(group) == kSm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                                               : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
    Pkey k(raw);
    EcKey out;
    out.group = group;
    const std::size_t n = value_len(group);
    BIGNUM* d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    out.d.resize(n);
    BN_bn2binpad(d, out.d.data(), static_cast<int>(n));
    BN_clear_free(d);
    Bytes point(2 * n + 1);
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len), 1);
    EXPECT_EQ(len, 2 * n + 1);
    out.x.assign(point.begin() + 1, point.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    out.y.assign(point.begin() + 1 + static_cast<std::ptrdiff_t>(n), point.end());
    return out;
}

// Values sit at the end of their 64-byte fields (for SM2 that is bytes 32..63).
inline ECCPUBLICKEYBLOB pub_blob(const EcKey& k) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = static_cast<ULONG>(k.x.size() * 8);
    std::memcpy(b.XCoordinate + 64 - k.x.size(), k.x.data(), k.x.size());
    std::memcpy(b.YCoordinate + 64 - k.y.size(), k.y.data(), k.y.size());
    return b;
}
inline ECCPRIVATEKEYBLOB pri_blob(const EcKey& k) {
    ECCPRIVATEKEYBLOB b{};
    b.BitLen = static_cast<ULONG>(k.d.size() * 8);
    std::memcpy(b.PrivateKey + 64 - k.d.size(), k.d.data(), k.d.size());
    return b;
}
inline EcKey from_blobs(const char* group, const ECCPUBLICKEYBLOB& pub, const ECCPRIVATEKEYBLOB* pri = nullptr) {
    EcKey k;
    k.group = group;
    const std::size_t n = value_len(group);
    k.x.assign(pub.XCoordinate + 64 - n, pub.XCoordinate + 64);
    k.y.assign(pub.YCoordinate + 64 - n, pub.YCoordinate + 64);
    if (pri != nullptr) k.d.assign(pri->PrivateKey + 64 - n, pri->PrivateKey + 64);
    return k;
}

// r || s <-> DER.
inline Bytes der_signature(const Bytes& rs) {
    const int n = static_cast<int>(rs.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), n, nullptr), BN_bin2bn(rs.data() + n, n, nullptr));
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}
inline Bytes raw_signature(const Bytes& der, std::size_t n) {
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(sig, nullptr);
    Bytes out(2 * n);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(n));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + n, static_cast<int>(n));
    ECDSA_SIG_free(sig);
    return out;
}
inline Bytes raw_signature(const ECCSIGNATUREBLOB& s, std::size_t n) {
    Bytes out(s.r + 64 - n, s.r + 64);
    out.insert(out.end(), s.s + 64 - n, s.s + 64);
    return out;
}
inline ECCSIGNATUREBLOB signature_blob(const Bytes& rs) {
    ECCSIGNATUREBLOB b{};
    const std::size_t n = rs.size() / 2;
    std::memcpy(b.r + 64 - n, rs.data(), n);
    std::memcpy(b.s + 64 - n, rs.data() + n, n);
    return b;
}

// SM2 over a message with an identity: OpenSSL computes Z and e itself.
inline Bytes sm2_sign_message(const EcKey& k, const Bytes& id, const Bytes& msg) {
    Pkey pk = to_pkey(k);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Ctx pctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()), 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, pk.get()), 1);
    std::size_t len = 0;
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()), 1);
    Bytes der(len);
    EXPECT_EQ(EVP_DigestSign(md.get(), der.data(), &len, msg.data(), msg.size()), 1);
    der.resize(len);
    return raw_signature(der, 32);
}
inline bool sm2_verifies_message(const EcKey& k, const Bytes& id, const Bytes& msg, const Bytes& rs) {
    Pkey pk = to_pkey(k);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Ctx pctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()), 1);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EXPECT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pk.get()), 1);
    const Bytes der = der_signature(rs);
    return EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// ECDSA over a digest as given.
inline Bytes ecdsa_sign(const EcKey& k, const Bytes& digest) {
    Pkey pk = to_pkey(k);
    Ctx ctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
    Bytes der(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()), 1);
    der.resize(len);
    return raw_signature(der, value_len(k.group));
}
inline bool ecdsa_verifies(const EcKey& k, const Bytes& digest, const Bytes& rs) {
    Pkey pk = to_pkey(k);
    Ctx ctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
    const Bytes der = der_signature(rs);
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) == 1;
}

// An ECCCIPHERBLOB with room for its cipher.
struct CipherBlob {
    std::vector<std::uint8_t> mem;
    explicit CipherBlob(std::size_t cipher_len) : mem(sizeof(ECCCIPHERBLOB) + cipher_len, 0) {}
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(mem.data()); }
    // The blob as it travels in wrapped data: the fields, then the cipher.
    Bytes bytes() { return Bytes(mem.begin(), mem.begin() + 164 + static_cast<std::ptrdiff_t>(get()->CipherLen)); }
};

// OpenSSL's SM2 cipher (SEQUENCE of x, y, C3, C2) to and from the blob.
inline CipherBlob sm2_encrypt(const EcKey& k, const Bytes& msg) {
    Pkey pk = to_pkey(k);
    Ctx ctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size()), 1);
    Bytes der(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), der.data(), &len, msg.data(), msg.size()), 1);
    const unsigned char* p = der.data();
    STACK_OF(ASN1_TYPE)* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(len));
    CipherBlob out(msg.size());
    if (seq == nullptr || sk_ASN1_TYPE_num(seq) != 4) {
        ADD_FAILURE() << "OpenSSL's SM2 cipher is not a sequence of four";
        return out;
    }
    BIGNUM* x = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, 0)->value.integer, nullptr);
    BIGNUM* y = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, 1)->value.integer, nullptr);
    const ASN1_OCTET_STRING* h = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    const ASN1_OCTET_STRING* c = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    ECCCIPHERBLOB* b = out.get();
    BN_bn2binpad(x, b->XCoordinate + 32, 32);
    BN_bn2binpad(y, b->YCoordinate + 32, 32);
    std::memcpy(b->HASH, ASN1_STRING_get0_data(h), 32);
    b->CipherLen = static_cast<ULONG>(ASN1_STRING_length(c));
    std::memcpy(b->Cipher, ASN1_STRING_get0_data(c), b->CipherLen);
    BN_free(x);
    BN_free(y);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

inline Bytes sm2_decrypt(const EcKey& k, const ECCCIPHERBLOB& b) {
    STACK_OF(ASN1_TYPE)* seq = sk_ASN1_TYPE_new_null();
    auto integer = [&](const BYTE* field) {
        BIGNUM* v = BN_bin2bn(field + 32, 32, nullptr);
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(v, nullptr));
        BN_free(v);
        sk_ASN1_TYPE_push(seq, t);
    };
    auto octets = [&](const BYTE* p, std::size_t n) {
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, p, static_cast<int>(n));
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
        sk_ASN1_TYPE_push(seq, t);
    };
    integer(b.XCoordinate);
    integer(b.YCoordinate);
    octets(b.HASH, 32);
    octets(b.Cipher, b.CipherLen);
    unsigned char* der = nullptr;
    const int der_len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    Pkey pk = to_pkey(k);
    Ctx ctx(EVP_PKEY_CTX_new(pk.get(), nullptr));
    Bytes out(b.CipherLen + 16);
    std::size_t len = out.size();
    const bool ok = EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der, static_cast<std::size_t>(der_len)) == 1;
    OPENSSL_free(der);
    if (!ok) return {};
    out.resize(len);
    return out;
}

// SM4-ECB without padding.
inline Bytes sm4_ecb(const Bytes& key, const Bytes& in, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_get_cipherbyname("SM4-ECB"), nullptr, key.data(), nullptr, encrypt), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// An enveloped encryption pair for a container whose signature public key
// is sign_pub: the session key SM2-encrypted under it, the private key's
// 64-byte field SM4-ECB encrypted under the session key.
struct Envelope {
    std::vector<std::uint8_t> mem;
    ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(mem.data()); }
};
inline Envelope make_envelope(const EcKey& sign_pub, const EcKey& enc) {
    const Bytes session = random_bytes(16);
    CipherBlob wrapped = sm2_encrypt(sign_pub, session);
    Envelope e;
    e.mem.assign(sizeof(ENVELOPEDKEYBLOB) + wrapped.get()->CipherLen, 0);
    ENVELOPEDKEYBLOB* b = e.get();
    b->Version = 1;
    b->ulSymmAlgID = SGD_SM4_ECB;
    b->ulBits = 256;
    Bytes field(64, 0);
    std::memcpy(field.data() + 32, enc.d.data(), 32);
    const Bytes sealed = sm4_ecb(session, field, true);
    std::memcpy(b->cbEncryptedPriKey, sealed.data(), 64);
    b->PubKey = pub_blob(enc);
    std::memcpy(&b->ECCCipherBlob, wrapped.mem.data(), 164 + wrapped.get()->CipherLen);
    return e;
}

// X || Y of d * Q on the named curve, computed here.
inline Bytes shared_point(const char* group, const Bytes& d, const EcKey& q) {
    const int nid = std::string(group) == kSm2 ? NID_sm2 : NID_X9_62_prime192v1;
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    BN_CTX* bn = BN_CTX_new();
    EC_POINT* p = EC_POINT_new(g);
    EC_POINT* r = EC_POINT_new(g);
    BIGNUM* x = BN_bin2bn(q.x.data(), static_cast<int>(q.x.size()), nullptr);
    BIGNUM* y = BN_bin2bn(q.y.data(), static_cast<int>(q.y.size()), nullptr);
    BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EXPECT_EQ(EC_POINT_set_affine_coordinates(g, p, x, y, bn), 1);
    EXPECT_EQ(EC_POINT_mul(g, r, nullptr, p, k, bn), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(g, r, x, y, bn), 1);
    const std::size_t n = q.x.size();
    Bytes out(2 * n);
    BN_bn2binpad(x, out.data(), static_cast<int>(n));
    BN_bn2binpad(y, out.data() + n, static_cast<int>(n));
    BN_free(x);
    BN_free(y);
    BN_clear_free(k);
    EC_POINT_free(p);
    EC_POINT_free(r);
    BN_CTX_free(bn);
    EC_GROUP_free(g);
    return out;
}

// The P-192 48-byte scheme decrypted here: the message XOR the X9.63
// SHA-256 KDF of the x-coordinate of d * R.
inline Bytes p192_decrypt(const EcKey& k, const Bytes& r_and_c) {
    EcKey r;
    r.group = kP192;
    r.x.assign(r_and_c.begin(), r_and_c.begin() + 24);
    r.y.assign(r_and_c.begin() + 24, r_and_c.begin() + 48);
    const Bytes s = shared_point(kP192, k.d, r);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    Bytes z(s.begin(), s.begin() + 24);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()),
                           OSSL_PARAM_construct_end()};
    Bytes stream(48);
    EXPECT_EQ(EVP_KDF_derive(kctx, stream.data(), stream.size(), params), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    Bytes out(48);
    for (std::size_t i = 0; i < 48; ++i) out[i] = static_cast<std::uint8_t>(r_and_c[48 + i] ^ stream[i]);
    return out;
}

}  // namespace zeph::test::sm2
