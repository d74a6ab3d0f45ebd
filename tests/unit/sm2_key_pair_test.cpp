// SM2 and 192-bit curve key pairs on the scripted key: generation, public
// key export and enveloped import, the value placements by curve, and the
// answers the library refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "frame/process.h"
#include "sm2_fixture.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::test::sm2 {
namespace {

TEST_F(Sm2Test, GenerateKeyPairPlacesXAndYByCurve) {
    struct Case {
        ULONG alg;
        const char* command;
        std::size_t answer_len, n;
    };
    const Case cases[] = {
        {SGD_SM2_1, "8070000006004000" "010002000001", 64, 32},
        // Le 52: four answer bytes beyond X and Y are not used.
        {ZEPH_ECC192, "8070000106003400" "01000200c000", 52, 24},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        answer(seq(c.answer_len, 0x01));
        ECCPUBLICKEYBLOB blob;
        std::memset(&blob, 0xEE, sizeof blob);
        ASSERT_EQ(SKF_GenECCKeyPair(container, c.alg, &blob), 0u);
        EXPECT_EQ(sent(0), c.command);
        EXPECT_EQ(blob.BitLen, c.n * 8);
        EXPECT_TRUE(all_zero(blob.XCoordinate, 64 - c.n));
        EXPECT_TRUE(all_zero(blob.YCoordinate, 64 - c.n));
        EXPECT_EQ(hx(blob.XCoordinate + 64 - c.n, c.n), to_hex(seq(c.n, 0x01)));
        EXPECT_EQ(hx(blob.YCoordinate + 64 - c.n, c.n), to_hex(seq(c.n, static_cast<std::uint8_t>(0x01 + c.n))));
    }
}

TEST_F(Sm2Test, GenerateRefusesOtherAlgorithmsUnsent) {
    for (ULONG alg : {ULONG{SGD_SM2_2}, ULONG{SGD_SM2_3}, ULONG{SGD_RSA}, ULONG{0}}) {
        ECCPUBLICKEYBLOB pub;
        ECCPRIVATEKEYBLOB pri;
        std::memset(&pub, 0xEE, sizeof pub);
        EXPECT_EQ(SKF_GenECCKeyPair(container, alg, &pub), 0xFFFFFFFFu);
        EXPECT_EQ(SKF_GenExtECCKeyPair(dev, alg, &pub, &pri), 0xFFFFFFFFu);
        EXPECT_EQ(pub.BitLen, 0xEEEEEEEEu);
    }
    EXPECT_EQ(count(), 0u);
}

TEST_F(Sm2Test, GenerateExternalKeyPairGivesBothHalvesRightAligned) {
    struct Case {
        ULONG alg;
        const char* command;
        std::size_t n;
    };
    const Case cases[] = {{SGD_SM2_1, "807080000200c0000001", 32}, {ZEPH_ECC192, "8070800102004800c000", 24}};
    for (const Case& c : cases) {
        fake.bus->written.clear();
        answer(seq(3 * c.n, 0x01));
        ECCPUBLICKEYBLOB pub;
        ECCPRIVATEKEYBLOB pri;
        ASSERT_EQ(SKF_GenExtECCKeyPair(dev, c.alg, &pub, &pri), 0u);
        EXPECT_EQ(sent(0), c.command);
        EXPECT_EQ(pri.BitLen, c.n * 8);
        EXPECT_TRUE(all_zero(pri.PrivateKey, 64 - c.n));
        EXPECT_EQ(hx(pri.PrivateKey + 64 - c.n, c.n), to_hex(seq(c.n, static_cast<std::uint8_t>(0x01 + 2 * c.n))));
        EXPECT_EQ(hx(pub.YCoordinate + 64 - c.n, c.n), to_hex(seq(c.n, static_cast<std::uint8_t>(0x01 + c.n))));
    }
    // An answer short of the private key is refused, nothing written.
    answer(seq(95, 0x01));
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    EXPECT_EQ(SKF_GenExtECCKeyPair(dev, SGD_SM2_1, &pub, &pri), kBadAnswer);
    EXPECT_EQ(pub.BitLen, 0u);
}

TEST_F(Sm2Test, ExportPublicKeySizeQuerySendsOnlyTheTypeQuery) {
    const std::pair<std::uint8_t, ULONG> cases[] = {{2, 132}, {1, 268}, {3, 268}};
    for (const auto& [type, size] : cases) {
        fake.bus->written.clear();
        type_answer(type);
        ULONG len = 0;
        ASSERT_EQ(SKF_ExportPublicKey(container, TRUE, nullptr, &len), 0u);
        EXPECT_EQ(len, size);
        ASSERT_EQ(count(), 1u);
        EXPECT_EQ(sent(0), "80e600000400070001000200");
    }
}

TEST_F(Sm2Test, ExportPublicKeyByContainerType) {
    // RSA 2048: modulus at 8..263, exponent at 264..267, AlgID 0.
    type_answer(1);
    answer(cat({hex("0008"), seq(256, 0x00), hex("00010001")}));
    std::vector<BYTE> out(268, 0xEE);
    ULONG len = 268;
    ASSERT_EQ(SKF_ExportPublicKey(container, TRUE, out.data(), &len), 0u);
    EXPECT_EQ(sent(1), "808801000400" "0c01" "01000200");
    EXPECT_EQ(len, 268u);
    RSAPUBLICKEYBLOB rsa;
    std::memcpy(&rsa, out.data(), sizeof rsa);
    EXPECT_EQ(rsa.AlgID, 0u);
    EXPECT_EQ(rsa.BitLen, 2048u);
    EXPECT_EQ(hx(rsa.Modulus, 256), to_hex(seq(256, 0x00)));
    EXPECT_EQ(hx(rsa.PublicExponent, 4), "00010001");

    // The 192-bit curve: right-aligned, 132 bytes, encryption pair (P1 0).
    fake.bus->written.clear();
    type_answer(3);
    answer(cat({hex("c000"), seq(48, 0x01)}));
    std::fill(out.begin(), out.end(), 0xEE);
    ASSERT_EQ(SKF_ExportPublicKey(container, FALSE, out.data(), &len), 0u);
    EXPECT_EQ(sent(1), "808800000400" "0c01" "01000200");
    EXPECT_EQ(len, 132u);
    ECCPUBLICKEYBLOB ec;
    std::memcpy(&ec, out.data(), sizeof ec);
    EXPECT_EQ(ec.BitLen, 192u);
    EXPECT_TRUE(all_zero(ec.XCoordinate, 40));
    EXPECT_EQ(hx(ec.XCoordinate + 40, 24), to_hex(seq(24, 0x01)));
    EXPECT_EQ(hx(ec.YCoordinate + 40, 24), to_hex(seq(24, 0x19)));
    EXPECT_EQ(out[132], 0xEE);

    // A refused export still reports the size.
    type_answer(2);
    refuse_with(0x001B);
    len = 268;
    EXPECT_EQ(SKF_ExportPublicKey(container, TRUE, out.data(), &len), 0x0A00001Bu);
    EXPECT_EQ(len, 132u);
}

// The size query of a 192-bit container says 268, but the export writes a
// 132-byte blob: a buffer of that size is enough, one byte less is not.
TEST_F(Sm2Test, ExportPublicKeyOfThe192BitCurveFitsItsBlob) {
    struct Case {
        ULONG stated;
        ULONG rc;
    };
    for (const Case c : {Case{132, 0}, Case{131, 0x0A000020}}) {
        fake.bus->written.clear();
        type_answer(3);
        answer(cat({hex("c000"), seq(48, 0x01)}));
        std::vector<BYTE> out(c.stated, 0xEE);
        ULONG len = c.stated;
        EXPECT_EQ(SKF_ExportPublicKey(container, FALSE, out.data(), &len), c.rc) << c.stated;
        EXPECT_EQ(len, 132u) << c.stated;
        if (c.rc != 0) {
            EXPECT_EQ(out, std::vector<BYTE>(c.stated, 0xEE));
        }
    }
}

TEST_F(Sm2Test, ExportPublicKeyRefusesAnswersThatDoNotFitTheBlob) {
    struct Case {
        std::uint8_t type;
        Bytes answer;
    };
    const Case cases[] = {
        {2, cat({hex("0002"), seq(128, 0)})},        // 512-bit SM2 value: past byte 63
        {2, cat({hex("0001"), seq(63, 0)})},         // one byte short of Y
        {1, cat({hex("0010"), seq(600, 0)})},        // 4096-bit modulus
        {1, cat({hex("0800"), seq(5, 0)})},          // 8 bits: no room for any padding
        {1, cat({hex("0708"), seq(260, 0)})},        // 2055 bits, rounded down to 256 bytes
        {1, cat({hex("0006"), seq(196, 0)})},        // 1536 bits: not a size the key makes
        {3, Bytes{0x00}},                            // no bit length
    };
    for (const Case& c : cases) {
        type_answer(c.type);
        answer(c.answer);
        std::vector<BYTE> out(268, 0xEE);
        EXPECT_EQ(SKF_ExportPublicKey(container, TRUE, out.data(), nullptr), kBadAnswer) << int(c.type);
        EXPECT_EQ(out, std::vector<BYTE>(268, 0xEE));
    }
}

// An enveloped blob with cipher bytes c0.., X 01.., Y 41.. in the given placement.
struct EnvelopeBuf {
    std::vector<std::uint8_t> mem;
    explicit EnvelopeBuf(ULONG bits, ULONG cipher_len, bool sm2_placement)
        : mem(sizeof(ENVELOPEDKEYBLOB) + cipher_len, 0) {
        ENVELOPEDKEYBLOB* b = get();
        b->Version = 1;
        b->ulSymmAlgID = SGD_SM4_ECB;
        b->ulBits = bits;
        const Bytes pri = seq(64, 0x90);
        std::memcpy(b->cbEncryptedPriKey, pri.data(), 64);
        const std::size_t n = bits / 8;
        const std::size_t at = sm2_placement ? 32 : 64 - n;
        if (n > 0 && n <= 32) {
            const Bytes x = seq(n, 0x01), y = seq(n, 0x41);
            std::memcpy(b->PubKey.XCoordinate + at, x.data(), n);
            std::memcpy(b->PubKey.YCoordinate + at, y.data(), n);
            std::memcpy(b->ECCCipherBlob.XCoordinate + at, x.data(), n);
            std::memcpy(b->ECCCipherBlob.YCoordinate + at, y.data(), n);
        }
        const Bytes h = seq(32, 0xA0);
        std::memcpy(b->ECCCipherBlob.HASH, h.data(), 32);
        b->ECCCipherBlob.CipherLen = cipher_len;
        const Bytes c = seq(cipher_len, 0xC0);
        if (cipher_len) std::memcpy(b->ECCCipherBlob.Cipher, c.data(), cipher_len);
    }
    ENVELOPEDKEYBLOB* get() { return reinterpret_cast<ENVELOPEDKEYBLOB*>(mem.data()); }
};

TEST_F(Sm2Test, ImportEncryptionPairUnwrapsImportsAndReleases) {
    // SM2 container, 32-byte session-key cipher.
    EnvelopeBuf env(256, 32, true);
    type_answer(2);
    answer(hex("0700"));  // the unwrapped session key
    answer({});
    answer({});
    ASSERT_EQ(SKF_ImportECCKeyPair(container, env.get()), 0u);
    ASSERT_EQ(count(), 4u);
    EXPECT_EQ(sent(1), "80a00100" "8800" "0200" "01000200" "01040000" + to_hex(seq(32, 0x01)) +
                           to_hex(seq(32, 0x41)) + to_hex(seq(32, 0xA0)) + to_hex(seq(32, 0xC0)));
    EXPECT_EQ(sent(2), "80720000" "9000" "0000" "01000200" "01000000" "01040000" "0700" "0001" +
                           to_hex(seq(64, 0x90)) + to_hex(seq(32, 0x01)) + to_hex(seq(32, 0x41)));
    EXPECT_EQ(sent(3), "80c40000020000000700");

    // The 192-bit curve's container: right-aligned, no HASH, P2 1.
    fake.bus->written.clear();
    EnvelopeBuf env192(192, 48, false);
    type_answer(3);
    answer(hex("0800"));
    refuse_with(0x002D);  // the import fails: the key is still released
    answer({});
    EXPECT_EQ(SKF_ImportECCKeyPair(container, env192.get()), 0x0A00002Du);
    ASSERT_EQ(count(), 4u);
    EXPECT_EQ(sent(1).substr(0, 28), "80a00100" "6800" "0200" "01000200" "0104");
    EXPECT_EQ(sent(1).substr(28), "0000" + to_hex(seq(24, 0x01)) + to_hex(seq(24, 0x41)) + to_hex(seq(48, 0xC0)));
    EXPECT_EQ(sent(2).substr(0, 12), "807200018000");
    EXPECT_EQ(sent(2).substr(sent(2).size() - 96), to_hex(seq(24, 0x01)) + to_hex(seq(24, 0x41)));
    EXPECT_EQ(sent(3), "80c40000020000000800");
}

TEST_F(Sm2Test, ImportStopsAtAFailedUnwrapAndRefusesBadWidths) {
    EnvelopeBuf env(256, 32, true);
    type_answer(2);
    refuse_with(0x001B);
    EXPECT_EQ(SKF_ImportECCKeyPair(container, env.get()), 0x0A00001Bu);
    EXPECT_EQ(count(), 2u);  // no import, nothing to release

    fake.bus->written.clear();
    for (ULONG bits : {ULONG{512}, ULONG{0}, ULONG{264}}) {
        EnvelopeBuf bad(bits, 32, true);
        EXPECT_EQ(SKF_ImportECCKeyPair(container, bad.get()), kBadParam) << bits;
    }
    // A cipher that would not fit the unwrap command: refused after the type query.
    EnvelopeBuf big(256, 2037 - 8 - 64 - 32 + 1, true);
    type_answer(2);
    EXPECT_EQ(SKF_ImportECCKeyPair(container, big.get()), kBadParam);
    EXPECT_EQ(count(), 1u);
}

}  // namespace
}  // namespace zeph::test::sm2
