// SM2 key agreement and ECDH on the scripted key, and the argument checks
// every SM2 call makes before it sends anything.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/process.h"
#include "sm2_fixture.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::test::sm2 {
namespace {

// ------------------------------------------------------------ agreement

TEST_F(Sm2Test, AgreementStartLayoutAndHandle) {
    // The identity bytes run from 61 to 70. temp is filled with EE so that the zeros expected
    // later in the first half of X must have been written by the call.
    Bytes id = seq(16, 0x61);
    ECCPUBLICKEYBLOB temp;
    std::memset(&temp, 0xEE, sizeof temp);
    HANDLE ah = nullptr;
    // Numbers travel low byte first, so 0001 is a bit length of 256. X and Y (64 bytes), the four
    // agreement bytes and two further bytes follow: 2 + 64 + 4 + 2 = 72.
    answer(cat({hex("0001"), seq(64, 0x01), hex("deadbeef"), hex("0000")}));
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, id.data(), 16, &ah), 0u);
    // Lc 1c00 is 28: identifiers (4), algorithm (4), identity length (4) and the 16 identity
    // bytes. Le 4800 asks for the 72 bytes scripted above. The identifiers 1 and 2 turn up again
    // in the key record below.
    EXPECT_EQ(sent(0), "808200001c004800" "01000200" "01040000" "10000000" + to_hex(id));
    EXPECT_EQ(temp.BitLen, 256u);
    EXPECT_TRUE(all_zero(temp.XCoordinate, 32));
    EXPECT_EQ(hx(temp.XCoordinate + 32, 32), to_hex(seq(32, 0x01)));
    EXPECT_EQ(hx(temp.YCoordinate + 32, 32), to_hex(seq(32, 0x21)));

    // The sponsor's finish: the handle's identifiers and the agreement's
    // four bytes go back as they came.
    ECCPUBLICKEYBLOB rk = pub_key(256), rt = pub_key(256);
    HANDLE kh = nullptr;
    // Dropping the first command makes sent(0) below mean the finishing command.
    fake.bus->written.clear();
    answer(hex("0c00"));
    ASSERT_EQ(SKF_GenerateKeyWithECC(ah, &rk, &rt, id.data(), 16, &kh), 0u);
    const std::string wire = "0001" + to_hex(seq(32, 0x01)) + to_hex(seq(32, 0x41));
    // Lc a000 is 160: 4 identifier bytes, 4 agreement bytes, two keys of 2 + 64 bytes, a 4-byte
    // identity length and 16 identity bytes. Le is 4, yet the two-byte answer is accepted.
    EXPECT_EQ(sent(0), "80860000a0000400" "01000200" "deadbeef" + wire + wire + "10000000" + to_hex(id));
    HandleRecord* r = record(kh);
    ASSERT_NE(r, nullptr);
    // 0c00 read low byte first gives 0x000c. The finishing call takes no algorithm argument, so
    // the algorithm found here was carried over from the agreement handle.
    EXPECT_EQ(r->key_id, 0x000c);
    EXPECT_EQ(r->alg_id, SGD_SM4_ECB);
    EXPECT_EQ(r->object_id, 0x0001);
    EXPECT_EQ(r->container_id, 0x0002);

    // An agreement handle is not a session key nor a container.
    EXPECT_EQ(SKF_GenerateKeyWithECC(container, &rk, &rt, id.data(), 16, &kh), 0x0A000005u);
    // Both handles are live, so it is their kind that gets them refused. This call also passes kh
    // as input and output at once.
    EXPECT_EQ(SKF_GenerateKeyWithECC(kh, &rk, &rt, id.data(), 16, &kh), 0x0A000005u);
}

// A key-making call that fails hands out nothing, as every other one: the
// caller's cell keeps what it held.
TEST_F(Sm2Test, FailedSessionKeyAndAgreementCallsLeaveTheHandleCellUntouched) {
    Bytes id = seq(16, 0x61);
    ECCPUBLICKEYBLOB k = pub_key(256), temp{};
    HANDLE agreement = nullptr;
    // The last case needs a real agreement handle, so one is made first. This answer ends after
    // the four agreement bytes, 70 in all against the 72 asked for, and is still accepted.
    answer(cat({hex("0001"), seq(64, 0x01), hex("01000000")}));
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, id.data(), 16, &agreement), 0u);
    CipherBuf blob(16);
    // A made-up non-null value that is compared but never followed. It tells a cell left alone
    // from one set to null or to a new handle.
    HANDLE* const sentinel = reinterpret_cast<HANDLE*>(0x5A5A);
    struct Case {
        const char* name;
        std::function<ULONG(HANDLE*)> call;
    };
    const Case cases[] = {
        {"SKF_ECCExportSessionKey",
         [&](HANDLE* h) { return SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &k, blob.get(), h); }},
        {"SKF_GenerateAgreementDataWithECC",
         [&](HANDLE* h) { return SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, id.data(), 16, h); }},
        {"SKF_GenerateAgreementDataAndKeyWithECC",
         [&](HANDLE* h) {
             return SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &k, &k, &temp, id.data(), 16,
                                                           id.data(), 16, h);
         }},
        {"SKF_GenerateKeyWithECC", [&](HANDLE* h) { return SKF_GenerateKeyWithECC(agreement, &k, &k, id.data(), 16, h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = sentinel;
        // The calls differ in how many commands they send, so an answer left over from one case
        // would be taken by the next.
        fake.bus->script.clear();
        refuse_with(0x002D);
        // The key's status is added to 0x0A000000, so 0x002D comes back as 0x0A00002D. The
        // session-key export meets the refusal at its first command, the one that loads the public
        // key.
        EXPECT_EQ(c.call(&h), 0x0A00002Du);
        EXPECT_EQ(h, sentinel);
        // And an answer too short to use.
        h = sentinel;
        fake.bus->script.clear();
        // Two empty successes are queued because the session-key export needs no data back from
        // its key load and fails on the second answer. The agreement calls send one command and
        // fail on the first.
        answer({});
        answer({});
        EXPECT_EQ(c.call(&h), kBadAnswer);
        EXPECT_EQ(h, sentinel);
    }
}

// The SM2 placement reads bytes 32..63 of a field, where a 192-bit value
// takes bytes 40..63: its last 8 bytes would be lost and 8 zeros sent.
TEST_F(Sm2Test, KeysOtherThan256BitsAreRefusedUnsentWhereTheSm2PlacementApplies) {
    Bytes id = seq(16, 0x61);
    ECCPUBLICKEYBLOB k = pub_key(256), k192 = pub_key(192), temp{};
    HANDLE agreement = nullptr;
    // A live agreement handle is needed here so that the refusals of SKF_GenerateKeyWithECC below
    // are about the key width and not about the handle.
    answer(cat({hex("0001"), seq(64, 0x01), hex("01000000")}));
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, id.data(), 16, &agreement), 0u);
    fake.bus->written.clear();
    HANDLE h = nullptr;
    // Where a call takes two keys, the 192-bit one is tried in each position with a good 256-bit
    // key in the other, so a check that covers just one position would show.
    for (ECCPUBLICKEYBLOB* odd : {&k192}) {
        EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, odd, id.data(), 16, &h), kBadParam);
        EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, odd, &k, &temp, id.data(), 16,
                                                         id.data(), 16, &h),
                  kBadParam);
        EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &k, odd, &temp, id.data(), 16,
                                                         id.data(), 16, &h),
                  kBadParam);
        EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, odd, &k, id.data(), 16, &h), kBadParam);
        EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &k, odd, id.data(), 16, &h), kBadParam);
    }
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(h, nullptr);
    // Without an identity the key is not sent, so it is not looked at either.
    answer({});
    EXPECT_EQ(SKF_DigestInit(dev, SGD_SM3, &k192, nullptr, 0, &h), 0u);
}

TEST_F(Sm2Test, ResponderAgreementLayout) {
    // The two identities hold different bytes, 61.. and 71.., so a swap on the wire cannot go
    // unnoticed.
    Bytes id = seq(16, 0x61), sponsor_id = seq(16, 0x71);
    ECCPUBLICKEYBLOB sk = pub_key(256), st = pub_key(256), temp{};
    HANDLE kh = nullptr;
    answer(cat({hex("0001"), seq(64, 0x01), hex("0d00")}));
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_CBC, &sk, &st, &temp, id.data(), 16,
                                                     sponsor_id.data(), 16, &kh),
              0u);
    const std::string wire = "0001" + to_hex(seq(32, 0x01)) + to_hex(seq(32, 0x41));
    // Lc b400 is 180: 4 + 4, two keys of 66 bytes and two identities of 4 + 16. The sponsor's
    // identity goes out first, although the call takes the caller's own identity first.
    EXPECT_EQ(sent(0), "80840000b4004800" "01000200" "02040000" + wire + wire + "10000000" + to_hex(sponsor_id) +
                           "10000000" + to_hex(id));
    EXPECT_EQ(hx(temp.YCoordinate + 32, 32), to_hex(seq(32, 0x21)));
    HandleRecord* r = record(kh);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_id, 0x000d);
    EXPECT_EQ(r->alg_id, SGD_SM4_CBC);
    EXPECT_EQ(r->container_id, 0x0002);
    EXPECT_EQ(r->object_id, 0x0001);

    // A temporary key of a width that does not fit, or a short answer.
    for (const Bytes& a : {cat({hex("0002"), seq(128, 1), hex("0d00")}), cat({hex("0001"), seq(64, 1)})}) {
        answer(a);
        // BitLen goes back to 0 after the successful call, so finding 0 again shows that the
        // refused key was not stored. The first answer claims 512 bits (0002); the second holds a
        // whole 256-bit key but no key identifier after it.
        temp = ECCPUBLICKEYBLOB{};
        EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_CBC, &sk, &st, &temp, id.data(), 16,
                                                         sponsor_id.data(), 16, &kh),
                  kBadAnswer);
        EXPECT_EQ(temp.BitLen, 0u);
    }
}

TEST_F(Sm2Test, AgreementIdentitiesBeyondOneCommandAreRefusedUnsent) {
    Bytes big(2100, 0x61), id = seq(16, 0x61);
    ECCPUBLICKEYBLOB k = pub_key(256), temp{};
    HANDLE h = nullptr;
    // Twelve fixed bytes stand before the identity, so 2037 - 12 = 2025 is the longest that fits
    // and 2026 is refused.
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, big.data(), 2037 - 12 + 1, &h),
              kBadParam);
    // Either identity would fit alone, but 1000 + 1000 plus 148 fixed bytes is 2148, beyond 2037.
    // In the call after this one, 0xFFFFFFF0 + 16 is 0 in 32 bits, which a check on the plain sum
    // would let through.
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &k, &k, &temp, big.data(), 1000,
                                                     big.data(), 1000, &h),
              kBadParam);
    // Lengths that wrap around 32 bits when added are refused too.
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &k, &k, &temp, id.data(), 0xFFFFFFF0u,
                                                     id.data(), 16, &h),
              kBadParam);
    ECCPUBLICKEYBLOB wide = pub_key(512);
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &wide, &k, &temp, id.data(), 16,
                                                     id.data(), 16, &h),
              kBadParam);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(count(), 0u);
    // Exactly one command's worth goes out.
    answer(cat({hex("0001"), seq(64, 0x01), hex("01000000")}));
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, big.data(), 2037 - 12, &h), 0u);
    // Digits 8 to 11 of the text are Lc: f507 is 0x07f5, or 2037.
    EXPECT_EQ(sent(0).substr(8, 4), "f507");
}

TEST_F(Sm2Test, EcdhChecksAndCommand) {
    ECCPUBLICKEYBLOB peer = pub_key(192);
    ECCPRIVATEKEYBLOB pri = pri_key(192);
    ULONG len = 0;
    // A null output pointer asks for the size: two 24-byte halves make 48, and no command is sent.
    ASSERT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri, nullptr, &len), 0u);
    EXPECT_EQ(len, 48u);
    Bytes shared(48, 0xEE);
    len = 47;
    EXPECT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri, shared.data(), &len), kBadParam);
    ECCPUBLICKEYBLOB peer256 = pub_key(256);
    ECCPRIVATEKEYBLOB pri256 = pri_key(256);
    len = 48;
    // Both keys must have the same width. A mixed pair is reported as kBadAnswer although nothing
    // was sent, and len is back at 48 so that the buffer size is not the cause.
    EXPECT_EQ(SKF_GenECDHKey(dev, &peer256, nullptr, nullptr, &pri, shared.data(), &len), kBadAnswer);
    EXPECT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri256, shared.data(), &len), kBadAnswer);
    EXPECT_EQ(count(), 0u);

    answer(seq(52, 0x01));
    ASSERT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri, shared.data(), &len), 0u);
    // Lc 4c00 is 76: a 2-byte width with 48 bytes of peer key, then a 2-byte width with 24 bytes
    // of private key. Le 3400 asks for 52 bytes, of which the first 48 are handed out.
    EXPECT_EQ(sent(0), "80a800014c003400" "c000" + to_hex(seq(24, 0x01)) + to_hex(seq(24, 0x41)) + "c000" +
                           to_hex(seq(24, 0x81)));
    EXPECT_EQ(shared, seq(48, 0x01));
    EXPECT_EQ(len, 48u);

    answer(seq(47, 0x01));
    shared.assign(48, 0xEE);
    // One byte short of 48. The EE fill shows that nothing is copied out of a refused answer.
    EXPECT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri, shared.data(), &len), kBadAnswer);
    EXPECT_EQ(shared, Bytes(48, 0xEE));
}

// ------------------------------------------------------------ frame

TEST_F(Sm2Test, NullPointersAndDeadHandles) {
    ECCPUBLICKEYBLOB pub = pub_key(256);
    ECCPRIVATEKEYBLOB pri = pri_key(256);
    ECCSIGNATUREBLOB sig{};
    CipherBuf cb(32);
    BYTE b[32] = {};
    HANDLE h = nullptr;
    ULONG len = 0;
    struct Case {
        const char* name;
        std::function<ULONG()> call;
    };
    // The two nulls in the middle of the SKF_GenECDHKey call are allowed, as the ECDH test shows;
    // its null length pointer is what gets it refused.
    const std::vector<Case> cases = {
        {"SKF_GenECCKeyPair", [&] { return SKF_GenECCKeyPair(container, SGD_SM2_1, nullptr); }},
        {"SKF_GenExtECCKeyPair", [&] { return SKF_GenExtECCKeyPair(nullptr, SGD_SM2_1, &pub, &pri); }},
        {"SKF_ImportECCKeyPair", [&] { return SKF_ImportECCKeyPair(container, nullptr); }},
        {"SKF_ExportPublicKey", [&] { return SKF_ExportPublicKey(nullptr, TRUE, b, &len); }},
        {"SKF_ECCSignData", [&] { return SKF_ECCSignData(container, nullptr, 32, &sig); }},
        {"SKF_ECCExportSessionKey", [&] { return SKF_ECCExportSessionKey(container, 0, &pub, cb.get(), nullptr); }},
        {"SKF_ExtECCEncrypt", [&] { return SKF_ExtECCEncrypt(dev, &pub, b, 16, nullptr); }},
        {"SKF_ExtECCDecrypt", [&] { return SKF_ExtECCDecrypt(dev, &pri, nullptr, b, &len); }},
        {"SKF_ExtECCSign", [&] { return SKF_ExtECCSign(dev, nullptr, b, 32, &sig); }},
        {"SKF_GenerateAgreementDataWithECC",
         [&] { return SKF_GenerateAgreementDataWithECC(container, 0, &pub, nullptr, 16, &h); }},
        {"SKF_GenerateAgreementDataAndKeyWithECC",
         [&] { return SKF_GenerateAgreementDataAndKeyWithECC(container, 0, &pub, &pub, &pub, b, 16, nullptr, 16, &h); }},
        {"SKF_GenerateKeyWithECC", [&] { return SKF_GenerateKeyWithECC(nullptr, &pub, &pub, b, 16, &h); }},
        {"SKF_GenECDHKey", [&] { return SKF_GenECDHKey(dev, &pub, nullptr, nullptr, &pri, b, nullptr); }},
    };
    // Noted before the loop so that the comparison after it proves the null checks run before the
    // lock is taken.
    const int acquisitions = fake.lock->acquisitions;
    for (const Case& c : cases) {
        fake.debug->lines.clear();
        EXPECT_EQ(c.call(), kBadParam) << c.name;
        ASSERT_EQ(fake.debug->lines.size(), 1u) << c.name;
        EXPECT_EQ(fake.debug->lines[0], std::string(c.name) + ", warning!! input pointer parameter is NULL, return!! \n");
    }
    EXPECT_EQ(fake.lock->acquisitions, acquisitions);

    // A container handle that is not live is refused without a command.
    int not_a_handle = 0;
    // The address of a local is not null, so it passes the null check and fails at the handle
    // lookup, which gives 0x0A000005 instead of kBadParam.
    EXPECT_EQ(SKF_GenECCKeyPair(&not_a_handle, SGD_SM2_1, &pub), 0x0A000005u);
    EXPECT_EQ(SKF_ECCSignData(&not_a_handle, b, 32, &sig), 0x0A000005u);
    EXPECT_EQ(count(), 0u);
}

}  // namespace
}  // namespace zeph::test::sm2
