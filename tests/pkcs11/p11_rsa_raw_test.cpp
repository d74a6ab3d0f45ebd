// RSA through the key's raw operation: PSS signatures over SHA-256/384/512
// (the mechanisms that hash and the one that takes the hash), PKCS#1 v1.5
// over SHA-384/512, and OAEP; each checked by OpenSSL and by the module.
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "p11_fixture.h"

namespace zeph::test::p11 {
namespace {

using P11 = P11Test;

// Returns true only when OpenSSL accepts the signature; the && chain stops at the first failing
// step, so a setup error reads as a rejection. The padding calls must follow EVP_DigestVerifyInit,
// which fills pctx. Without pss the context keeps its RSA default, PKCS#1 v1.5.
bool openssl_verifies(EVP_PKEY* key, const EVP_MD* md, bool pss, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1 &&
                    (!pss || (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1)) &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    // pctx belongs to ctx and is freed along with it, so it must not be freed separately.
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The buffer starts at the largest digest size OpenSSL has and is cut to what was written, 32
// bytes for SHA-256.
Bytes digest_of(const EVP_MD* md, const Bytes& msg) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

TEST_F(P11, RsaPssAndLongerDigestsSignThroughTheKey) {
    const auto [pub, priv] = generate("rsa", "pss");
    EVP_PKEY* key = public_key(attribute(pub, CKA_PUBLIC_KEY_INFO));
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'o', 'r', 'd', 'e', 'r', ' ', '4', '7', '1', '1'};
    // The hash and mgf fields go into the PSS parameters and stay 0 in the PKCS#1 v1.5 rows, where
    // the mechanism carries no parameter. With prehashed set, the module is handed the digest in
    // place of the message.
    struct Row {
        CK_MECHANISM_TYPE mech;
        const EVP_MD* md;
        CK_MECHANISM_TYPE hash, mgf;
        bool pss, prehashed;
    };
    const Row rows[] = {
        {CKM_SHA384_RSA_PKCS, EVP_sha384(), 0, 0, false, false},
        {CKM_SHA512_RSA_PKCS, EVP_sha512(), 0, 0, false, false},
        {CKM_SHA256_RSA_PKCS_PSS, EVP_sha256(), CKM_SHA256, CKG_MGF1_SHA256, true, false},
        {CKM_SHA384_RSA_PKCS_PSS, EVP_sha384(), CKM_SHA384, CKG_MGF1_SHA384, true, false},
        {CKM_SHA512_RSA_PKCS_PSS, EVP_sha512(), CKM_SHA512, CKG_MGF1_SHA512, true, false},
        {CKM_RSA_PKCS_PSS, EVP_sha256(), CKM_SHA256, CKG_MGF1_SHA256, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mech);
        // The salt is as long as the digest, 48 bytes for SHA-384, which is the length
        // openssl_verifies demands through RSA_PSS_SALTLEN_DIGEST. Changing one side alone makes
        // the PSS rows fail.
        CK_RSA_PKCS_PSS_PARAMS params{r.hash, r.mgf, static_cast<CK_ULONG>(EVP_MD_get_size(r.md))};
        CK_MECHANISM mech{r.mech, r.pss ? &params : nullptr, r.pss ? sizeof params : 0};
        // For CKM_RSA_PKCS_PSS the module gets the 32-byte SHA-256 digest, while OpenSSL below
        // still gets msg and hashes it itself. One signature must satisfy both views.
        const Bytes input = r.prehashed ? digest_of(r.md, msg) : msg;
        ASSERT_EQ(f->C_SignInit(session, &mech, priv), CKR_OK);
        // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key. C_Sign
        // reads n as the room available and writes back the length used.
        Bytes sig(256);
        CK_ULONG n = sig.size();
        ASSERT_EQ(f->C_Sign(session, const_cast<CK_BYTE*>(input.data()), input.size(), sig.data(), &n), CKR_OK);
        sig.resize(n);
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_TRUE(openssl_verifies(key, r.md, r.pss, msg, sig));
        ASSERT_EQ(f->C_VerifyInit(session, &mech, pub), CKR_OK);
        EXPECT_EQ(f->C_Verify(session, const_cast<CK_BYTE*>(input.data()), input.size(), sig.data(), sig.size()), CKR_OK);
        // One flipped bit must turn acceptance into CKR_SIGNATURE_INVALID. C_Verify ended the
        // previous operation, so a fresh C_VerifyInit comes first.
        sig[100] ^= 1;
        ASSERT_EQ(f->C_VerifyInit(session, &mech, pub), CKR_OK);
        EXPECT_EQ(f->C_Verify(session, const_cast<CK_BYTE*>(input.data()), input.size(), sig.data(), sig.size()),
                  CKR_SIGNATURE_INVALID);
    }
    // Parameters that do not fit the mechanism are refused at init.
    CK_RSA_PKCS_PSS_PARAMS wrong{CKM_SHA384, CKG_MGF1_SHA384, 48};
    // The parameters agree among themselves, SHA-384 throughout with a 48-byte salt, so the clash
    // with the SHA-256 named by the mechanism is the reason for refusal.
    CK_MECHANISM mismatch{CKM_SHA256_RSA_PKCS_PSS, &wrong, sizeof wrong};
    EXPECT_EQ(f->C_SignInit(session, &mismatch, priv), CKR_MECHANISM_PARAM_INVALID);
    // A PSS mechanism has no default parameters here: leaving them out is refused with the same
    // code as a mismatch.
    CK_MECHANISM none{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0};
    EXPECT_EQ(f->C_SignInit(session, &none, priv), CKR_MECHANISM_PARAM_INVALID);
    EVP_PKEY_free(key);
}

TEST_F(P11, RsaOaepDecryptsWhatOpenSslEncrypts) {
    const auto [pub, priv] = generate("rsa", "oaep");
    EVP_PKEY* key = public_key(attribute(pub, CKA_PUBLIC_KEY_INFO));
    ASSERT_NE(key, nullptr);
    const Bytes secret = {'a', ' ', 's', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    const Bytes label = {'l', 'b', 'l'};
    struct Row {
        CK_MECHANISM_TYPE hash, mgf;
        const EVP_MD* md;
        bool labelled;
    };
    // SHA-1 runs with the empty label and SHA-256 with "lbl", so both label paths are covered. The
    // 13-byte secret fits either way: with SHA-256 and a 256-byte modulus OAEP has room for 256 -
    // 2*32 - 2 = 190 bytes.
    for (const Row& r : {Row{CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1(), false}, Row{CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256(), true}}) {
        SCOPED_TRACE(r.hash);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, r.md), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, r.md), 1);
        if (r.labelled) {
            // The set0 call takes ownership of the label and OpenSSL frees it with the context, so
            // it needs its own OPENSSL_memdup copy. Passing label.data() would have OpenSSL free
            // memory the vector owns.
            auto* l = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
            ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, static_cast<int>(label.size())), 1);
        }
        Bytes cipher(256);
        size_t clen = cipher.size();
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &clen, secret.data(), secret.size()), 1);
        EVP_PKEY_CTX_free(ctx);
        // A null pointer with length 0 stands for the empty label, matching the OpenSSL side,
        // where no label is set in that row.
        CK_RSA_PKCS_OAEP_PARAMS params{r.hash, r.mgf, CKZ_DATA_SPECIFIED,
                                       r.labelled ? const_cast<CK_BYTE*>(label.data()) : nullptr,
                                       r.labelled ? label.size() : 0};
        CK_MECHANISM mech{CKM_RSA_PKCS_OAEP, &params, sizeof params};
        ASSERT_EQ(f->C_DecryptInit(session, &mech, priv), CKR_OK);
        // The buffer is a full modulus long, more than the plaintext needs; n comes back as 13 and
        // the resize trims the rest before comparing.
        Bytes plain(256);
        CK_ULONG n = plain.size();
        ASSERT_EQ(f->C_Decrypt(session, cipher.data(), clen, plain.data(), &n), CKR_OK);
        plain.resize(n);
        EXPECT_EQ(plain, secret);
        // The module's own encryption decrypts the same way.
        ASSERT_EQ(f->C_EncryptInit(session, &mech, pub), CKR_OK);
        Bytes again(256);
        CK_ULONG an = again.size();
        ASSERT_EQ(f->C_Encrypt(session, const_cast<CK_BYTE*>(secret.data()), secret.size(), again.data(), &an), CKR_OK);
        ASSERT_EQ(f->C_DecryptInit(session, &mech, priv), CKR_OK);
        // Taken before the resize, n is 13, the length of the plaintext just recovered, so this
        // call is told of exactly the room the secret needs.
        n = plain.size();
        plain.resize(256);
        ASSERT_EQ(f->C_Decrypt(session, again.data(), an, plain.data(), &n), CKR_OK);
        plain.resize(n);
        EXPECT_EQ(plain, secret);
        // A ciphertext with a wrong label is refused, not decrypted.
        if (r.labelled) {
            CK_RSA_PKCS_OAEP_PARAMS other = params;
            // Shortening the length to 2 turns the label "lbl" into "lb" while hash and mask
            // function stay the same. Init still succeeds, because a label can be checked only
            // against a ciphertext, so the refusal comes from C_Decrypt.
            other.ulSourceDataLen = 2;
            CK_MECHANISM wrong{CKM_RSA_PKCS_OAEP, &other, sizeof other};
            ASSERT_EQ(f->C_DecryptInit(session, &wrong, priv), CKR_OK);
            // The previous call left n at the plaintext length, so the room is stated afresh.
            n = 256;
            plain.resize(256);
            EXPECT_EQ(f->C_Decrypt(session, cipher.data(), clen, plain.data(), &n), CKR_ENCRYPTED_DATA_INVALID);
        }
    }
    EVP_PKEY_free(key);
}

}  // namespace
}  // namespace zeph::test::p11

namespace zeph::test::p11 {
namespace {

// Run with raw_fault.so preloaded (ZEPH_RAW_FAULT set): a key whose raw
// operation is not the private-key operation.
TEST_F(P11Test, AWrongRawResultIsCaughtAndPssAndOaepAreDeclinedFromThenOn) {
    // Only the presence of the variable counts, not its value. Without the preloaded library the
    // key would sign correctly and the failures expected below would not occur.
    if (std::getenv("ZEPH_RAW_FAULT") == nullptr) GTEST_SKIP() << "needs raw_fault.so preloaded";
    const auto [pub, priv] = generate("rsa", "faulty");
    // CKM_RSA_PKCS_PSS takes a finished hash, so the input must have the SHA-256 length of 32
    // bytes; its content does not matter.
    const Bytes digest(32, 0x11);
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM mech{CKM_RSA_PKCS_PSS, &pss, sizeof pss};
    ASSERT_EQ(f->C_SignInit(session, &mech, priv), CKR_OK);
    Bytes sig(256);
    CK_ULONG n = sig.size();
    // The first C_SignInit succeeds because nothing has been computed yet. The wrong result shows
    // up in C_Sign, which reports failure instead of handing out a bad signature.
    EXPECT_EQ(f->C_Sign(session, const_cast<CK_BYTE*>(digest.data()), digest.size(), sig.data(), &n),
              CKR_FUNCTION_FAILED);
    // From that one failure on, the same init is declined up front, so the order of these calls
    // matters.
    EXPECT_EQ(f->C_SignInit(session, &mech, priv), CKR_MECHANISM_INVALID);
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_MECHANISM dec{CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep};
    // OAEP has not been tried in this test, yet it is declined too: what was learnt from signing
    // also covers decryption.
    EXPECT_EQ(f->C_DecryptInit(session, &dec, priv), CKR_MECHANISM_INVALID);
    // The key's own padding goes on working.
    EXPECT_EQ(sign(CKM_SHA256_RSA_PKCS, priv, digest).size(), 256u);
}

}  // namespace
}  // namespace zeph::test::p11
