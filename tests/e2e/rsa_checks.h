// OpenSSL's side of the RSA tests: keys made and blobs filled here, and every
// result of the key checked here on its own. Shared by the in-process and
// the vkeyd suites.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zephskf/skf.h"

namespace zeph::test::rsa {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline Pkey generate(unsigned bits) { return Pkey(EVP_RSA_gen(bits)); }

inline Bytes bn_param(EVP_PKEY* k, const char* name, std::size_t len) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
    Bytes out(len);
    EXPECT_GE(BN_bn2binpad(bn, out.data(), static_cast<int>(len)), 0) << name;
    BN_clear_free(bn);
    return out;
}

// Each number at the end of its field, as the standard's blobs hold them.
inline RSAPRIVATEKEYBLOB private_blob(EVP_PKEY* k, ULONG bits) {
    RSAPRIVATEKEYBLOB b{};
    b.AlgID = SGD_RSA;
    b.BitLen = bits;
    const std::size_t n = bits / 8, h = bits / 16;
    auto put = [&](BYTE* field, std::size_t width, const char* name, std::size_t len) {
        const Bytes v = bn_param(k, name, len);
        std::memcpy(field + width - len, v.data(), len);
    };
    put(b.Modulus, 256, OSSL_PKEY_PARAM_RSA_N, n);
    put(b.PublicExponent, 4, OSSL_PKEY_PARAM_RSA_E, 4);
    put(b.PrivateExponent, 256, OSSL_PKEY_PARAM_RSA_D, n);
    put(b.Prime1, 128, OSSL_PKEY_PARAM_RSA_FACTOR1, h);
    put(b.Prime2, 128, OSSL_PKEY_PARAM_RSA_FACTOR2, h);
    put(b.Prime1Exponent, 128, OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
    put(b.Prime2Exponent, 128, OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
    put(b.Coefficient, 128, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
    return b;
}

inline RSAPUBLICKEYBLOB public_blob(EVP_PKEY* k, ULONG bits) {
    const RSAPRIVATEKEYBLOB pri = private_blob(k, bits);
    RSAPUBLICKEYBLOB pub{};
    std::memcpy(&pub, &pri, sizeof pub);
    return pub;
}

// An OpenSSL public key from a blob the library filled.
inline Pkey from_public_blob(const RSAPUBLICKEYBLOB& b) {
    const std::size_t n = b.BitLen / 8;
    BIGNUM* nn = BN_bin2bn(b.Modulus + 256 - n, static_cast<int>(n), nullptr);
    BIGNUM* e = BN_bin2bn(b.PublicExponent, 4, nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, nn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params), 1);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(nn);
    BN_free(e);
    return Pkey(k);
}

// The SHA-256 DigestInfo of a message: what a PKCS#1 v1.5 signature covers.
inline Bytes sha256_digest_info(const std::string& message) {
    Bytes out = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    unsigned char md[32];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), md, &n, EVP_sha256(), nullptr), 1);
    out.insert(out.end(), md, md + 32);
    return out;
}

inline Bytes sha256(const std::string& message) {
    const Bytes info = sha256_digest_info(message);
    return Bytes(info.end() - 32, info.end());
}

// A PKCS#1 v1.5 signature of the SHA-256 of message, checked by OpenSSL.
inline bool verifies(EVP_PKEY* k, const std::string& message, const Bytes& sig) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    const Bytes md = sha256(message);
    const bool ok = EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), md.data(), md.size()) == 1;
    ERR_clear_error();
    return ok;
}

inline Bytes encrypt_pkcs1(EVP_PKEY* k, const Bytes& in) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    std::size_t n = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in.data(), in.size()), 1);
    Bytes out(n);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size()), 1);
    out.resize(n);
    return out;
}

inline Bytes decrypt_pkcs1(EVP_PKEY* k, const Bytes& in) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    std::size_t n = 0;
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()), 1);
    Bytes out(n);
    EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()), 1);
    out.resize(n);
    return out;
}

// SM4-ECB, with or without PKCS#7 padding.
inline Bytes sm4_ecb(const Bytes& key, const Bytes& in, bool encrypt, bool pad) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_get_cipherbyname("SM4-ECB"), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m), 1);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

// The enveloped key pair of SKF_ImportRSAKeyPair as the virtual key takes
// it: the private-key blob, PKCS#7-padded, SM4-ECB under the session key.
inline Bytes envelope(const RSAPRIVATEKEYBLOB& blob, const Bytes& session_key) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&blob);
    return sm4_ecb(session_key, Bytes(p, p + sizeof blob), true, true);
}

// A self-signed DER certificate for the key.
inline Bytes self_signed_der(EVP_PKEY* k) {
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, k);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zephskf test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    EXPECT_GT(X509_sign(x, k, EVP_sha256()), 0);
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

}  // namespace zeph::test::rsa
