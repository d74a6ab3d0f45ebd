// Sizes at the edges: SM4 messages of any length in one part or several,
// against OpenSSL, and an RSA signature over no bytes at all.
#include <openssl/evp.h>

#include "p11_fixture.h"

namespace zeph::test::p11 {
namespace {

using P11Limits = P11Test;

Bytes openssl_sm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    Bytes out(in.size() + 16);
    int l1 = 0, l2 = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_CipherUpdate(c, out.data(), &l1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(c, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<std::size_t>(l1 + l2));
    return out;
}

TEST_F(P11Limits, Sm4TakesMessagesOfAnySizeInOneCallOrMany) {
    const Bytes value = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    const CK_OBJECT_HANDLE key = sm4_key(value);
    Bytes iv(16, 0x3C);

    for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{4096}, std::size_t{4112}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        Bytes msg(size);
        for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
        for (bool cbc : {false, true}) {
            SCOPED_TRACE(cbc ? "CBC" : "ECB");
            CK_MECHANISM mech{cbc ? CKM_ZEPH_SM4_CBC : CKM_ZEPH_SM4_ECB, cbc ? iv.data() : nullptr, cbc ? 16ul : 0ul};
            const Bytes ref = openssl_sm4(cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), value, cbc ? iv : Bytes{}, msg, true);
            ASSERT_EQ(f->C_EncryptInit(session, &mech, key), CKR_OK);
            Bytes ct(size + 16);
            CK_ULONG n = ct.size();
            ASSERT_EQ(f->C_Encrypt(session, msg.data(), msg.size(), ct.data(), &n), CKR_OK);
            ct.resize(n);
            EXPECT_TRUE(ct == ref);
            ASSERT_EQ(f->C_DecryptInit(session, &mech, key), CKR_OK);
            Bytes pt(size + 16);
            n = pt.size();
            ASSERT_EQ(f->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n), CKR_OK);
            pt.resize(n);
            EXPECT_TRUE(pt == msg);
        }
        // The MAC: the last CBC block from a zero IV, in one call and in uneven parts.
        CK_MECHANISM mac{CKM_ZEPH_SM4_MAC, nullptr, 0};
        ASSERT_EQ(f->C_SignInit(session, &mac, key), CKR_OK);
        Bytes tag(16);
        CK_ULONG n = tag.size();
        if (size == 0) {
            EXPECT_EQ(f->C_Sign(session, msg.data(), 0, tag.data(), &n), CKR_DATA_LEN_RANGE);
            continue;
        }
        ASSERT_EQ(f->C_Sign(session, msg.data(), msg.size(), tag.data(), &n), CKR_OK);
        const Bytes chain = openssl_sm4(EVP_sm4_cbc(), value, Bytes(16, 0), msg, true);
        EXPECT_EQ(tag, Bytes(chain.end() - 16, chain.end()));
        ASSERT_EQ(f->C_SignInit(session, &mac, key), CKR_OK);
        for (std::size_t at = 0; at < size;) {
            const std::size_t part = std::min<std::size_t>(size - at, 3000 + at % 7);
            ASSERT_EQ(f->C_SignUpdate(session, msg.data() + at, part), CKR_OK);
            at += part;
        }
        Bytes streamed(16);
        n = streamed.size();
        ASSERT_EQ(f->C_SignFinal(session, streamed.data(), &n), CKR_OK);
        EXPECT_EQ(streamed, tag);
        ASSERT_EQ(f->C_VerifyInit(session, &mac, key), CKR_OK);
        for (std::size_t at = 0; at < size; at += 5000)
            ASSERT_EQ(f->C_VerifyUpdate(session, msg.data() + at, std::min<std::size_t>(5000, size - at)), CKR_OK);
        EXPECT_EQ(f->C_VerifyFinal(session, tag.data(), tag.size()), CKR_OK);
    }
    // Whole blocks still: a ragged end is refused, also after a long message.
    Bytes ragged((std::size_t{1} << 16) + 5, 0x11);
    CK_MECHANISM mac{CKM_ZEPH_SM4_MAC, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(session, &mac, key), CKR_OK);
    Bytes tag(16);
    CK_ULONG n = tag.size();
    EXPECT_EQ(f->C_Sign(session, ragged.data(), ragged.size(), tag.data(), &n), CKR_DATA_LEN_RANGE);
}

TEST_F(P11Limits, RsaSignsAnEmptyMessage) {
    const auto [pub, priv] = generate("rsa", "empty-message");
    const Bytes nothing;
    const Bytes sig = sign(CKM_RSA_PKCS, priv, nothing);
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, nothing, sig), CKR_OK);
    Bytes bad = sig;
    bad[100] ^= 1;
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, nothing, bad), CKR_SIGNATURE_INVALID);
    // Nor does a signature of one byte pass for the empty message's.
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, nothing, sign(CKM_RSA_PKCS, priv, Bytes{0})), CKR_SIGNATURE_INVALID);
}

}  // namespace
}  // namespace zeph::test::p11
