// SM2 and 192-bit curve signatures, encryption and session key export on
// the scripted key: the exact commands, the value placements by curve, and
// the answers the library refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/process.h"
#include "sm2_fixture.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::test::sm2 {
namespace {

TEST_F(Sm2Test, VerifyLoadsThePublicKeyThenSendsDataAndSignature) {
    struct Case {
        ULONG bits;
        const char* load_head;
        const char* verify_head;
        std::size_t n;
    };
    const Case cases[] = {
        {256, "807280004400000000010000", "8076000060000000", 32},
        {192, "8072800134000000c0000000", "8076000050000000", 24},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        ECCPUBLICKEYBLOB k = pub_key(c.bits);
        ECCSIGNATUREBLOB sig{};
        const Bytes r = seq(c.n, 0xB0), s = seq(c.n, 0xD0);
        std::memcpy(sig.r + 64 - c.n, r.data(), c.n);
        std::memcpy(sig.s + 64 - c.n, s.data(), c.n);
        Bytes data = seq(32, 0x10);
        answer({});
        refuse_with(0x001A);  // the key rejects the signature
        EXPECT_EQ(SKF_ECCVerify(dev, &k, data.data(), 32, &sig), 0x0A00001Au);
        EXPECT_EQ(sent(0), c.load_head + to_hex(seq(c.n, 0x01)) + to_hex(seq(c.n, 0x41)));
        EXPECT_EQ(sent(1).substr(0, 16), c.verify_head);
        EXPECT_EQ(sent(1).substr(16), to_hex(data) + to_hex(r) + to_hex(s));
    }
    // The second name is the same function, debug message included.
    ECCPUBLICKEYBLOB k = pub_key(256);
    EXPECT_EQ(SKF_ExtECCVerify(dev, &k, nullptr, 0, nullptr), kBadParam);
    EXPECT_EQ(fake.debug->lines.back(), "SKF_ECCVerify, warning!! input pointer parameter is NULL, return!! \n");
}

TEST_F(Sm2Test, PrivateKeyLoadByCurve) {
    struct Case {
        ULONG bits;
        const char* expected;
    };
    const Case cases[] = {
        {256, "80728000240000000001" "4000"},
        {192, "8072800124000000c000" "4000"},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        ECCPRIVATEKEYBLOB k = pri_key(c.bits);
        ECCSIGNATUREBLOB sig;
        Bytes data = seq(32, 0);
        answer({});
        answer(seq(2 * c.bits / 8, 0x01));
        ASSERT_EQ(SKF_ExtECCSign(dev, &k, data.data(), 32, &sig), 0u);
        const std::size_t n = c.bits / 8;
        EXPECT_EQ(sent(0), c.expected + to_hex(seq(n, 0x81)) + std::string(2 * (32 - n), '0'));
        EXPECT_EQ(sent(1), "807e000020004000" + to_hex(data));
        EXPECT_EQ(hx(sig.r + 64 - n, n), to_hex(seq(n, 0x01)));
        EXPECT_TRUE(all_zero(sig.s, 64 - n));
    }
}

TEST_F(Sm2Test, SignDataPlacesRAndSByContainerType) {
    Bytes digest = seq(32, 0x20);
    type_answer(2);
    answer(seq(64, 0x01));
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xEE, sizeof sig);
    ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), 0u);
    EXPECT_EQ(sent(1), "807400002400440001000200" + to_hex(digest));
    EXPECT_TRUE(all_zero(sig.r, 32));
    EXPECT_TRUE(all_zero(sig.s, 32));
    EXPECT_EQ(hx(sig.r + 32, 32), to_hex(seq(32, 0x01)));
    EXPECT_EQ(hx(sig.s + 32, 32), to_hex(seq(32, 0x21)));

    type_answer(3);
    answer(seq(68, 0x01));
    ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), 0u);
    EXPECT_TRUE(all_zero(sig.r, 40));
    EXPECT_EQ(hx(sig.r + 40, 24), to_hex(seq(24, 0x01)));
    EXPECT_EQ(hx(sig.s + 40, 24), to_hex(seq(24, 0x19)));

    // An answer short of s is refused and nothing is written.
    type_answer(2);
    answer(seq(63, 0x01));
    std::memset(&sig, 0xEE, sizeof sig);
    EXPECT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), kBadAnswer);
    EXPECT_EQ(sig.r[0], 0xEE);
}

TEST_F(Sm2Test, LengthLimitsAreCheckedBeforeAnythingIsSent) {
    Bytes big(4000, 0x5A);
    ECCSIGNATUREBLOB sig{};
    ECCPUBLICKEYBLOB pub256 = pub_key(256), pub192 = pub_key(192);
    ECCPRIVATEKEYBLOB pri256 = pri_key(256);
    CipherBuf out(4000);
    struct Case {
        const char* what;
        std::function<ULONG()> call;
        ULONG rc;
    };
    const std::vector<Case> cases = {
        {"sign digest 509", [&] { return SKF_ECCSignData(container, big.data(), 509, &sig); }, kBadParam},
        {"verify data beyond one command", [&] { return SKF_ECCVerify(dev, &pub256, big.data(), 2037 - 63, &sig); }, kBadParam},
        {"encrypt 3901", [&] { return SKF_ExtECCEncrypt(dev, &pub256, big.data(), 3901, out.get()); }, kBadParam},
        {"encrypt 3900 (beyond one answer)", [&] { return SKF_ExtECCEncrypt(dev, &pub256, big.data(), 3900, out.get()); }, kBadParam},
        {"encrypt 1944", [&] { return SKF_ExtECCEncrypt(dev, &pub256, big.data(), 1944, out.get()); }, kBadParam},
        {"encrypt 192-bit 47", [&] { return SKF_ExtECCEncrypt(dev, &pub192, big.data(), 47, out.get()); }, kBadParam},
        {"encrypt 192-bit 49", [&] { return SKF_ExtECCEncrypt(dev, &pub192, big.data(), 49, out.get()); }, kBadParam},
        {"ext sign 3801", [&] { return SKF_ExtECCSign(dev, &pri256, big.data(), 3801, &sig); }, kBadParam},
        {"ext sign 3800 (beyond one command)", [&] { return SKF_ExtECCSign(dev, &pri256, big.data(), 3800, &sig); }, kBadParam},
        {"ext sign 2038", [&] { return SKF_ExtECCSign(dev, &pri256, big.data(), 2038, &sig); }, kBadParam},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.rc) << c.what;
        EXPECT_EQ(count(), 0u) << c.what;
    }
    // The largest accepted sizes go out whole.
    type_answer(2);
    answer(seq(64, 0));
    EXPECT_EQ(SKF_ECCSignData(container, big.data(), 508, &sig), 0u);
    EXPECT_EQ(sent(1).substr(0, 12), "807400000002");
    answer({});
    answer(seq(64, 0));
    EXPECT_EQ(SKF_ExtECCSign(dev, &pri256, big.data(), 2037, &sig), 0u);
    EXPECT_EQ(sent(3).substr(0, 12), "807e0000f507");
    answer({});
    answer(seq(1943 + 97, 0));
    EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub256, big.data(), 1943, out.get()), 0u);
    EXPECT_EQ(sent(5).substr(0, 16), "807a00009707f807");
}

TEST_F(Sm2Test, KeyStructuresOfOtherWidthsAreRefusedUnsent) {
    Bytes data = seq(48, 0);
    ECCSIGNATUREBLOB sig{};
    CipherBuf out(64);
    HANDLE h = nullptr;
    for (ULONG bits : {ULONG{0}, ULONG{128}, ULONG{255}, ULONG{512}, ULONG{1024}}) {
        ECCPUBLICKEYBLOB pub = pub_key(bits);
        ECCPRIVATEKEYBLOB pri = pri_key(bits);
        EXPECT_EQ(SKF_ECCVerify(dev, &pub, data.data(), 32, &sig), kBadParam) << bits;
        EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub, data.data(), 48, out.get()), kBadParam) << bits;
        EXPECT_EQ(SKF_ExtECCDecrypt(dev, &pri, out.get(), data.data(), nullptr), kBadParam) << bits;
        EXPECT_EQ(SKF_ExtECCSign(dev, &pri, data.data(), 32, &sig), kBadParam) << bits;
        EXPECT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub, out.get(), &h), kBadParam) << bits;
    }
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(count(), 0u);
}

TEST_F(Sm2Test, ExternalEncryptLayouts) {
    // SM2, 16 bytes: Lc 16, Le 113; answer = unused byte, X, Y, HASH, cipher.
    ECCPUBLICKEYBLOB pub = pub_key(256);
    Bytes plain = seq(16, 0x70);
    CipherBuf out(16);
    answer({});
    answer(cat({Bytes{0x04}, seq(64, 0x01), seq(32, 0xA0), seq(16, 0xC0)}));
    ASSERT_EQ(SKF_ExtECCEncrypt(dev, &pub, plain.data(), 16, out.get()), 0u);
    EXPECT_EQ(sent(1), "807a000010007100" + to_hex(plain));
    ECCCIPHERBLOB* c = out.get();
    EXPECT_TRUE(all_zero(c->XCoordinate, 32));
    EXPECT_EQ(hx(c->XCoordinate + 32, 32), to_hex(seq(32, 0x01)));
    EXPECT_EQ(hx(c->YCoordinate + 32, 32), to_hex(seq(32, 0x21)));
    EXPECT_EQ(hx(c->HASH, 32), to_hex(seq(32, 0xA0)));
    EXPECT_EQ(c->CipherLen, 16u);
    EXPECT_EQ(hx(c->Cipher, 16), to_hex(seq(16, 0xC0)));

    // The 192-bit curve: 48 bytes in, Le 96, X and Y right-aligned, HASH zero.
    fake.bus->written.clear();
    ECCPUBLICKEYBLOB pub192 = pub_key(192);
    Bytes plain48 = seq(48, 0x70);
    CipherBuf out48(48);
    answer({});
    answer(cat({seq(48, 0x01), seq(48, 0xC0)}));
    ASSERT_EQ(SKF_ExtECCEncrypt(dev, &pub192, plain48.data(), 48, out48.get()), 0u);
    EXPECT_EQ(sent(0).substr(0, 8), "80728001");
    EXPECT_EQ(sent(1), "807a000030006000" + to_hex(plain48));
    c = out48.get();
    EXPECT_TRUE(all_zero(c->XCoordinate, 40));
    EXPECT_EQ(hx(c->YCoordinate + 40, 24), to_hex(seq(24, 0x19)));
    EXPECT_TRUE(all_zero(c->HASH, 32));
    EXPECT_EQ(c->CipherLen, 48u);
    EXPECT_EQ(hx(c->Cipher, 48), to_hex(seq(48, 0xC0)));

    // A short answer is refused.
    answer({});
    answer(seq(96 + 15, 0));
    EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub, plain.data(), 16, out.get()), kBadAnswer);
}

TEST_F(Sm2Test, ExternalDecrypt) {
    ECCPRIVATEKEYBLOB pri = pri_key(256);
    CipherBuf in(20);
    ECCCIPHERBLOB* c = in.get();
    std::memset(in.mem.data(), 0, in.mem.size());
    const Bytes x = seq(32, 0x01), y = seq(32, 0x21), h = seq(32, 0xA0), ct = seq(20, 0xC0);
    std::memcpy(c->XCoordinate + 32, x.data(), 32);
    std::memcpy(c->YCoordinate + 32, y.data(), 32);
    std::memcpy(c->HASH, h.data(), 32);
    c->CipherLen = 20;
    std::memcpy(c->Cipher, ct.data(), 20);

    ULONG len = 0;
    ASSERT_EQ(SKF_ExtECCDecrypt(dev, &pri, c, nullptr, &len), 0u);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(count(), 0u);

    Bytes plain(20, 0xEE);
    answer({});
    answer(seq(20, 0x30));
    ASSERT_EQ(SKF_ExtECCDecrypt(dev, &pri, c, plain.data(), &len), 0u);
    EXPECT_EQ(sent(1), "807c000074001400" + to_hex(cat({x, y, h, ct})));
    EXPECT_EQ(plain, seq(20, 0x30));

    // An answer of any other length than CipherLen is refused.
    for (std::size_t n : {std::size_t{19}, std::size_t{21}}) {
        answer({});
        answer(seq(n, 0x30));
        plain.assign(20, 0xEE);
        EXPECT_EQ(SKF_ExtECCDecrypt(dev, &pri, c, plain.data(), &len), kBadAnswer) << n;
        EXPECT_EQ(plain, Bytes(20, 0xEE));
    }
    // A cipher that does not fit one command is refused unsent.
    fake.bus->written.clear();
    CipherBuf huge(2000);
    huge.get()->CipherLen = 2037 - 96 + 1;
    EXPECT_EQ(SKF_ExtECCDecrypt(dev, &pri, huge.get(), plain.data(), &len), kBadParam);
    EXPECT_EQ(count(), 0u);
}

TEST_F(Sm2Test, ExportSessionKey) {
    ECCPUBLICKEYBLOB pub = pub_key(256);
    CipherBuf out(32);
    HANDLE h = nullptr;
    answer({});
    answer(cat({hex("0900"), Bytes{0x04}, seq(64, 0x01), seq(32, 0xA0), seq(16, 0xC0)}));  // 115 bytes
    ASSERT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_CBC, &pub, out.get(), &h), 0u);
    EXPECT_EQ(sent(1), "8078000008008700" "01000200" "02040000");
    ECCCIPHERBLOB* c = out.get();
    EXPECT_EQ(c->CipherLen, 16u);
    EXPECT_EQ(hx(c->XCoordinate + 32, 32), to_hex(seq(32, 0x01)));
    EXPECT_EQ(hx(c->HASH, 32), to_hex(seq(32, 0xA0)));
    EXPECT_EQ(hx(c->Cipher, 16), to_hex(seq(16, 0xC0)));
    HandleRecord* r = record(h);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_id, 0x0009);
    EXPECT_EQ(r->alg_id, SGD_SM4_CBC);
    EXPECT_EQ(r->container_id, 0x0002);
    EXPECT_EQ(r->object_id, 0x0001);
    EXPECT_EQ(r->dev, dev);

    // The 192-bit curve: Le 136, X Y Cipher(48), HASH zero.
    fake.bus->written.clear();
    ECCPUBLICKEYBLOB pub192 = pub_key(192);
    CipherBuf out48(48);
    answer({});
    answer(cat({hex("0a00"), seq(48, 0x01), seq(48, 0xC0)}));
    ASSERT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub192, out48.get(), &h), 0u);
    EXPECT_EQ(sent(1).substr(0, 16), "8078000008008800");
    EXPECT_EQ(out48.get()->CipherLen, 48u);
    EXPECT_TRUE(all_zero(out48.get()->HASH, 32));
    EXPECT_EQ(hx(out48.get()->YCoordinate + 40, 24), to_hex(seq(24, 0x19)));
    EXPECT_EQ(hx(out48.get()->Cipher, 48), to_hex(seq(48, 0xC0)));

    // SM2 answers shorter than 99 bytes, or with more cipher than a 16-byte
    // session key makes, are refused: the blob is untouched, and the caller
    // gave no size for it.
    for (std::size_t n : {std::size_t{98}, std::size_t{116}, std::size_t{131}, std::size_t{136}}) {
        CipherBuf o(64);
        answer({});
        answer(seq(n, 0x01));
        HANDLE none = nullptr;
        EXPECT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub, o.get(), &none), kBadAnswer) << n;
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(o.get()->CipherLen, 0xCCCCCCCCu);
    }
}

}  // namespace
}  // namespace zeph::test::sm2
