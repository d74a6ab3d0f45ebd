// SM2 and the 192-bit curve on the scripted key: the exact commands, the
// value placements at 256 and 192 bits, and the answers the library refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

using test::Bytes;
using test::hex;
using test::ok_answer;
using test::status_answer;
using test::to_hex;

// Given for an answer that is too short, too long or does not fit its structure, and also for an
// ECDH key pair of mixed widths. A status sent by the key itself comes back as 0x0A000000 plus
// that status.
constexpr ULONG kBadAnswer = 0x0A000003;
// Given for null pointers, unsupported key widths and lengths that do not fit, in nearly all cases
// before a command goes out.
constexpr ULONG kBadParam = 0x0A000006;

// n bytes counting up from first.
Bytes seq(std::size_t n, std::uint8_t first) {
    // Every byte differs from its neighbour, so a value copied from the wrong offset shows up in a
    // comparison. Counting wraps at 256: seq(256, 0) ends at ff, and seq(600, 0) starts over
    // twice.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Turns a raw structure field into hex text, so that it can be compared with to_hex(seq(...)) and
// a mismatch prints readably.
std::string hx(const void* p, std::size_t n) { return to_hex(static_cast<const std::uint8_t*>(p), n); }
bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// A key structure holding X = 01.., Y = 41.. (or a private key 81..) in the
// placement its width calls for.
ECCPUBLICKEYBLOB pub_key(ULONG bits) {
    // The structure starts zeroed, so the bytes in front of the value are zero. A 256-bit value
    // starts at byte 32 of its 64-byte field and a 192-bit one at 64 - 24 = 40. For 1024 bits, n
    // is 128; the min keeps the subtraction from wrapping, and the copy is skipped, leaving just
    // BitLen set.
    ECCPUBLICKEYBLOB k{};
    k.BitLen = bits;
    const std::size_t n = bits / 8;
    const std::size_t at = bits == 256 ? 32 : 64 - std::min<std::size_t>(n, 64);
    if (n > 0 && n <= 64 && at + n <= 64) {
        const Bytes x = seq(n, 0x01), y = seq(n, 0x41);
        std::memcpy(k.XCoordinate + at, x.data(), n);
        std::memcpy(k.YCoordinate + at, y.data(), n);
    }
    return k;
}
ECCPRIVATEKEYBLOB pri_key(ULONG bits) {
    // Right-aligned at every width that fits: 32 bytes start at 32, and 24 bytes start at 40.
    // Widths of 0 or above 512 bits leave the key zero, which is enough for the tests that expect
    // a refusal.
    ECCPRIVATEKEYBLOB k{};
    k.BitLen = bits;
    const std::size_t n = bits / 8;
    if (n > 0 && n <= 64) {
        const Bytes d = seq(n, 0x81);
        std::memcpy(k.PrivateKey + 64 - n, d.data(), n);
    }
    return k;
}

// An ECCCIPHERBLOB with room for its cipher.
struct CipherBuf {
    std::vector<std::uint8_t> mem;
    // The CC fill marks what a call has not written: an untouched CipherLen reads as 0xCCCCCCCC,
    // and padding that is expected to be zero must have been cleared by the call.
    explicit CipherBuf(std::size_t cipher_len) : mem(sizeof(ECCCIPHERBLOB) + cipher_len, 0xCC) {}
    // The pointer looks into mem, so it is valid as long as this object lives and mem is not
    // resized.
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(mem.data()); }
};

// Each test gets new fakes and one live container. A test queues answers in the order in which the
// library will ask for them, makes the call, then reads back the commands. Both lists keep growing
// within a test, so clear written before counting from sent(0) again.
class Sm2Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes go in first, because the lock and handle table used below are reached through
        // process().
        fake = test::install_fakes();
        dev = test::ScriptedBus::handle_of(0);
        // The handle table is used under the process lock. The scope ends with SetUp, so the lock
        // is free again when a test makes its first call.
        LockScope s(process().lock());
        HandleRecord* c = process().handles.create(HandleKind::container);
        // These two numbers appear in the commands as 01000200, low byte first. In a session key's
        // record the first comes back as object_id and the second as container_id.
        c->parent_id = 0x0001;
        c->object_id = 0x0002;
        c->dev = dev;
        container = c;
    }
    // Counts from the last time written was cleared, not from the last call.
    std::string sent(std::size_t i) const { return to_hex(fake.bus->command(i)); }
    std::size_t count() const { return fake.bus->written.size(); }
    void answer(const Bytes& data) { fake.bus->script.push_back(ok_answer(data)); }
    void refuse_with(std::uint16_t sw) { fake.bus->script.push_back(status_answer(sw)); }
    // Answers the container type query, which asks for seven bytes; the first is the type. In the
    // tests below, 1 selects the RSA layout, 2 the SM2 layout and 3 the 192-bit curve.
    void type_answer(std::uint8_t type) { answer(Bytes{type, 0, 0, 0, 0, 0, 0}); }
    // Finds session keys; an agreement handle has to be looked up by its own kind. The lock is
    // released before the caller reads the record, which works because no other thread touches the
    // table during a test.
    HandleRecord* record(HANDLE h) {
        LockScope s(process().lock());
        return process().handles.find(h, HandleKind::session_key);
    }

    test::FakePlatform fake{};
    DevHandle dev = nullptr;
    HCONTAINER container = nullptr;
};

// ------------------------------------------------------------ key pairs

TEST_F(Sm2Test, GenerateKeyPairPlacesXAndYByCurve) {
    struct Case {
        ULONG alg;
        const char* command;
        std::size_t answer_len, n;
    };
    // Both commands carry six bytes: the identifiers and a bit length, 0001 for 256 or c000 for
    // 192. Le is 4000 (64) for SM2 and 3400 (52) for the other curve, whose P2 is 1.
    const Case cases[] = {
        {SGD_SM2_1, "8070000006004000" "010002000001", 64, 32},
        // Le 52: four answer bytes beyond X and Y are not used.
        {ZEPH_ECC192, "8070000106003400" "01000200c000", 52, 24},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        answer(seq(c.answer_len, 0x01));
        ECCPUBLICKEYBLOB blob;
        // The EE fill makes the zero checks below meaningful: the call has to clear the front of
        // both fields itself.
        std::memset(&blob, 0xEE, sizeof blob);
        ASSERT_EQ(SKF_GenECCKeyPair(container, c.alg, &blob), 0u);
        EXPECT_EQ(sent(0), c.command);
        EXPECT_EQ(blob.BitLen, c.n * 8);
        EXPECT_TRUE(all_zero(blob.XCoordinate, 64 - c.n));
        EXPECT_TRUE(all_zero(blob.YCoordinate, 64 - c.n));
        EXPECT_EQ(hx(blob.XCoordinate + 64 - c.n, c.n), to_hex(seq(c.n, 0x01)));
        // Y follows X directly in the answer, so it starts at 01 + n: 21 for 32-byte values and 19
        // for 24-byte ones.
        EXPECT_EQ(hx(blob.YCoordinate + 64 - c.n, c.n), to_hex(seq(c.n, static_cast<std::uint8_t>(0x01 + c.n))));
    }
}

TEST_F(Sm2Test, GenerateRefusesOtherAlgorithmsUnsent) {
    // Unsupported algorithms give 0xFFFFFFFF here, not kBadParam, and pub keeps its EE fill.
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
    // The data is just the bit length. In the SM2 command c000 is Le, 192 bytes, and 0001 is the
    // width. In the other command 4800 is Le, 72 bytes or 3 * 24, and c000 is the width.
    const Case cases[] = {{SGD_SM2_1, "807080000200c0000001", 32}, {ZEPH_ECC192, "8070800102004800c000", 24}};
    for (const Case& c : cases) {
        fake.bus->written.clear();
        // X, Y and the private key follow each other at n bytes each, so the private key starts at
        // 01 + 2n: 41 for SM2 and 31 for the 192-bit curve. SM2 asks for 192 bytes but accepts
        // these 96.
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
    // Zeroed so that a BitLen of 0 afterwards shows the public half was not stored either,
    // although its 64 bytes did arrive. The answer needs 96 bytes and has 95.
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    EXPECT_EQ(SKF_GenExtECCKeyPair(dev, SGD_SM2_1, &pub, &pri), kBadAnswer);
    EXPECT_EQ(pub.BitLen, 0u);
}

TEST_F(Sm2Test, ExportPublicKeySizeQuerySendsOnlyTheTypeQuery) {
    // An ECC blob takes 4 + 64 + 64 = 132 bytes and an RSA one 8 + 256 + 4 = 268. For type 3 the
    // query reports the larger size, although the export itself writes 132.
    const std::pair<std::uint8_t, ULONG> cases[] = {{2, 132}, {1, 268}, {3, 268}};
    for (const auto& [type, size] : cases) {
        fake.bus->written.clear();
        type_answer(type);
        ULONG len = 0;
        ASSERT_EQ(SKF_ExportPublicKey(container, TRUE, nullptr, &len), 0u);
        EXPECT_EQ(len, size);
        ASSERT_EQ(count(), 1u);
        // Lc is 4 for the identifiers and Le is 7, the length that type_answer scripts. The export
        // command is not sent for a size query.
        EXPECT_EQ(sent(0), "80e600000400070001000200");
    }
}

TEST_F(Sm2Test, ExportPublicKeyByContainerType) {
    // RSA 2048: modulus at 8..263, exponent at 264..267, AlgID 0.
    type_answer(1);
    // 0008 is a bit length of 2048; 256 modulus bytes and a 4-byte exponent follow. That makes 262
    // bytes, fewer than the 268 asked for, and is accepted.
    answer(cat({hex("0008"), seq(256, 0x00), hex("00010001")}));
    std::vector<BYTE> out(268, 0xEE);
    ULONG len = 268;
    ASSERT_EQ(SKF_ExportPublicKey(container, TRUE, out.data(), &len), 0u);
    // TRUE sets P1 to 1, and Le 0c01 is 0x010c, or 268. Index 1 is the export, because the type
    // query went out first.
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
    // len still holds 268 from the RSA export, so the 132 found afterwards is written by this
    // call.
    ASSERT_EQ(SKF_ExportPublicKey(container, FALSE, out.data(), &len), 0u);
    EXPECT_EQ(sent(1), "808800000400" "0c01" "01000200");
    EXPECT_EQ(len, 132u);
    ECCPUBLICKEYBLOB ec;
    std::memcpy(&ec, out.data(), sizeof ec);
    EXPECT_EQ(ec.BitLen, 192u);
    EXPECT_TRUE(all_zero(ec.XCoordinate, 40));
    EXPECT_EQ(hx(ec.XCoordinate + 40, 24), to_hex(seq(24, 0x01)));
    EXPECT_EQ(hx(ec.YCoordinate + 40, 24), to_hex(seq(24, 0x19)));
    // The first byte past the 132-byte blob is untouched, although the buffer was stated as 268
    // bytes long.
    EXPECT_EQ(out[132], 0xEE);

    // A refused export still reports the size.
    type_answer(2);
    refuse_with(0x001B);
    // Put back to 268 so that the 132 below must come from the refused call and not from the
    // export before it.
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
    // Both sizes get the same good answer, so the one byte makes the difference. With 131 the call
    // fails with 0x0A000020 and still reports the 132 bytes it needs.
    for (const Case c : {Case{132, 0}, Case{131, 0x0A000020}}) {
        fake.bus->written.clear();
        type_answer(3);
        answer(cat({hex("c000"), seq(48, 0x01)}));
        std::vector<BYTE> out(c.stated, 0xEE);
        ULONG len = c.stated;
        EXPECT_EQ(SKF_ExportPublicKey(container, FALSE, out.data(), &len), c.rc) << c.stated;
        EXPECT_EQ(len, 132u) << c.stated;
        if (c.rc != 0) {
            // A buffer that is too small gets no partial blob.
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
        {3, Bytes{0x00}},                            // no bit length
    };
    for (const Case& c : cases) {
        type_answer(c.type);
        answer(c.answer);
        std::vector<BYTE> out(268, 0xEE);
        // The length pointer may be null here, so this refusal comes from the answer and not from
        // the argument check.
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
        // The wrapped private key is 64 bytes at both widths, and all of it is sent in the import
        // command.
        const Bytes pri = seq(64, 0x90);
        std::memcpy(b->cbEncryptedPriKey, pri.data(), 64);
        const std::size_t n = bits / 8;
        // For 192 bits without the SM2 placement the values start at 64 - 24 = 40. With it they
        // start at 32 whatever their width.
        const std::size_t at = sm2_placement ? 32 : 64 - n;
        // Widths above 256 bits are left zero: 64 bytes starting at 32 would run past the end of
        // the 64-byte field. The tests use such envelopes just to see them refused.
        if (n > 0 && n <= 32) {
            const Bytes x = seq(n, 0x01), y = seq(n, 0x41);
            std::memcpy(b->PubKey.XCoordinate + at, x.data(), n);
            std::memcpy(b->PubKey.YCoordinate + at, y.data(), n);
            std::memcpy(b->ECCCipherBlob.XCoordinate + at, x.data(), n);
            std::memcpy(b->ECCCipherBlob.YCoordinate + at, y.data(), n);
        }
        const Bytes h = seq(32, 0xA0);
        std::memcpy(b->ECCCipherBlob.HASH, h.data(), 32);
        // The same X and Y stand in the public key and in the cipher blob, so the tests tell the
        // two uses apart by the command they appear in.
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
    // Lc 8800 is 136: identifiers (4), algorithm (4), X, Y and HASH at 32 bytes each, and the
    // 32-byte cipher. Le is 2, for the identifier of the unwrapped session key.
    EXPECT_EQ(sent(1), "80a00100" "8800" "0200" "01000200" "01040000" + to_hex(seq(32, 0x01)) +
                           to_hex(seq(32, 0x41)) + to_hex(seq(32, 0xA0)) + to_hex(seq(32, 0xC0)));
    // Lc 9000 is 144: 16 bytes of numbers, the 64-byte wrapped private key, and X and Y. Near the
    // end of the numbers stand 0700, the key identifier from the previous answer, and 0001, the
    // bit length.
    EXPECT_EQ(sent(2), "80720000" "9000" "0000" "01000200" "01000000" "01040000" "0700" "0001" +
                           to_hex(seq(64, 0x90)) + to_hex(seq(32, 0x01)) + to_hex(seq(32, 0x41)));
    // The session key was needed just for the import, so key 7 is released as the last of the four
    // commands.
    EXPECT_EQ(sent(3), "80c40000020000000700");

    // The 192-bit curve's container: right-aligned, no HASH, P2 1.
    fake.bus->written.clear();
    EnvelopeBuf env192(192, 48, false);
    type_answer(3);
    answer(hex("0800"));
    refuse_with(0x002D);  // the import fails: the key is still released
    answer({});
    // The import's status is what the caller gets, even though the release after it succeeds.
    EXPECT_EQ(SKF_ImportECCKeyPair(container, env192.get()), 0x0A00002Du);
    ASSERT_EQ(count(), 4u);
    // Lc 6800 is 104: 8 bytes of numbers, X and Y at 24 each and a 48-byte cipher. With HASH it
    // would have been 136.
    EXPECT_EQ(sent(1).substr(0, 28), "80a00100" "6800" "0200" "01000200" "0104");
    EXPECT_EQ(sent(1).substr(28), "0000" + to_hex(seq(24, 0x01)) + to_hex(seq(24, 0x41)) + to_hex(seq(48, 0xC0)));
    EXPECT_EQ(sent(2).substr(0, 12), "807200018000");
    // The last 96 hex digits are 48 bytes, X and Y without their leading zeros. Together with 16
    // bytes of numbers and the 64-byte private key they make 128, the 8000 checked above.
    EXPECT_EQ(sent(2).substr(sent(2).size() - 96), to_hex(seq(24, 0x01)) + to_hex(seq(24, 0x41)));
    EXPECT_EQ(sent(3), "80c40000020000000800");
}

TEST_F(Sm2Test, ImportStopsAtAFailedUnwrapAndRefusesBadWidths) {
    EnvelopeBuf env(256, 32, true);
    type_answer(2);
    refuse_with(0x001B);
    // No session key came out of the unwrap, so the call ends after two commands and returns the
    // key's own status.
    EXPECT_EQ(SKF_ImportECCKeyPair(container, env.get()), 0x0A00001Bu);
    EXPECT_EQ(count(), 2u);  // no import, nothing to release

    fake.bus->written.clear();
    // 264 is a whole number of bytes, 33, so a check for divisibility by 8 would not be enough to
    // refuse it.
    for (ULONG bits : {ULONG{512}, ULONG{0}, ULONG{264}}) {
        EnvelopeBuf bad(bits, 32, true);
        EXPECT_EQ(SKF_ImportECCKeyPair(container, bad.get()), kBadParam) << bits;
    }
    // A cipher that would not fit the unwrap command: refused after the type query.
    EnvelopeBuf big(256, 2037 - 8 - 64 - 32 + 1, true);
    type_answer(2);
    // 8 + 64 + 32 + 1934 is 2038, one byte above the limit of 2037. The container type has to be
    // known first because the 192-bit command is shorter: it leaves out HASH and has smaller
    // values.
    EXPECT_EQ(SKF_ImportECCKeyPair(container, big.get()), kBadParam);
    // written was cleared before the loop, so this one type query also proves that the three bad
    // widths sent nothing.
    EXPECT_EQ(count(), 1u);
}

// ------------------------------------------------------------ operations

TEST_F(Sm2Test, VerifyLoadsThePublicKeyThenSendsDataAndSignature) {
    struct Case {
        ULONG bits;
        const char* load_head;
        const char* verify_head;
        std::size_t n;
    };
    // A load carries a 4-byte bit length, X and Y: 4 + 64 = 68 (4400) or 4 + 48 = 52 (3400). A
    // verification carries 32 data bytes, r and s: 96 (6000) or 80 (5000).
    const Case cases[] = {
        {256, "807280004400000000010000", "8076000060000000", 32},
        {192, "8072800134000000c0000000", "8076000050000000", 24},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        ECCPUBLICKEYBLOB k = pub_key(c.bits);
        ECCSIGNATUREBLOB sig{};
        const Bytes r = seq(c.n, 0xB0), s = seq(c.n, 0xD0);
        // The structure holds r and s right-aligned. On the wire they go out without padding,
        // directly after the data.
        std::memcpy(sig.r + 64 - c.n, r.data(), c.n);
        std::memcpy(sig.s + 64 - c.n, s.data(), c.n);
        Bytes data = seq(32, 0x10);
        // The key load succeeds and the second command is refused, so the 0x0A00001A below is the
        // result of the verification itself.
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
    // Both loads have Lc 2400, or 36: two 2-byte numbers and a 32-byte key area. The 192-bit key
    // does not shorten the command.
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
        // The answer is 64 or 48 bytes, r and s without padding. The first scripted answer, an
        // empty one, goes to the key load.
        answer(seq(2 * c.bits / 8, 0x01));
        ASSERT_EQ(SKF_ExtECCSign(dev, &k, data.data(), 32, &sig), 0u);
        const std::size_t n = c.bits / 8;
        // A 24-byte key goes first in its area with 8 zero bytes after it, 16 digits of text. In
        // the structure it is the other way round: the zeros come before the key.
        EXPECT_EQ(sent(0), c.expected + to_hex(seq(n, 0x81)) + std::string(2 * (32 - n), '0'));
        // Le is 4000, or 64, for both curves, although the 192-bit signature has just 48 bytes.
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
    // Lc 2400 is 36, the identifiers and the 32-byte digest, and Le 4400 asks for 68. The SM2
    // answer of 64 bytes is enough.
    EXPECT_EQ(sent(1), "807400002400440001000200" + to_hex(digest));
    EXPECT_TRUE(all_zero(sig.r, 32));
    EXPECT_TRUE(all_zero(sig.s, 32));
    EXPECT_EQ(hx(sig.r + 32, 32), to_hex(seq(32, 0x01)));
    EXPECT_EQ(hx(sig.s + 32, 32), to_hex(seq(32, 0x21)));

    type_answer(3);
    // The full 68 bytes arrive, but the 192-bit signature uses the first 48: r from 01 and s from
    // 19. The other 20 are ignored.
    answer(seq(68, 0x01));
    ASSERT_EQ(SKF_ECCSignData(container, digest.data(), 32, &sig), 0u);
    EXPECT_TRUE(all_zero(sig.r, 40));
    EXPECT_EQ(hx(sig.r + 40, 24), to_hex(seq(24, 0x01)));
    EXPECT_EQ(hx(sig.s + 40, 24), to_hex(seq(24, 0x19)));

    // An answer short of s is refused and nothing is written.
    type_answer(2);
    answer(seq(63, 0x01));
    // The fill tells an untouched signature from one whose front was cleared: a zero in sig.r[0]
    // would mean that the call had begun to write.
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
    // The limits come from different sums. Verification data of 1974 plus a 64-byte signature is
    // 2038, over the 2037 of one command. Encrypting 1944 bytes would need an answer of 1 + 64 +
    // 32 + 1944 = 2041, over 2040. A digest for a container key stops at 508. On the 192-bit curve
    // 47 and 49 are both refused, while 48 is accepted in the encryption test.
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
    // Lc 0002 is 0x0200, or 512: 4 identifier bytes and 508 of digest. From here on each call adds
    // two commands, so the ones of interest are at 1, 3 and 5.
    EXPECT_EQ(sent(1).substr(0, 12), "807400000002");
    answer({});
    answer(seq(64, 0));
    EXPECT_EQ(SKF_ExtECCSign(dev, &pri256, big.data(), 2037, &sig), 0u);
    EXPECT_EQ(sent(3).substr(0, 12), "807e0000f507");
    answer({});
    answer(seq(1943 + 97, 0));
    EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub256, big.data(), 1943, out.get()), 0u);
    // 9707 is 1943 bytes of plain text and f807 is 2040, the answer length 1943 + 97.
    EXPECT_EQ(sent(5).substr(0, 16), "807a00009707f807");
}

TEST_F(Sm2Test, KeyStructuresOfOtherWidthsAreRefusedUnsent) {
    Bytes data = seq(48, 0);
    ECCSIGNATUREBLOB sig{};
    CipherBuf out(64);
    HANDLE h = nullptr;
    // 255 is one bit below a supported width, and 512 fills the whole 64-byte field. Neither is
    // rounded or cut down to something usable.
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
    // An empty success for the key load, which goes out before the encryption command and returns
    // no data.
    answer({});
    answer(cat({Bytes{0x04}, seq(64, 0x01), seq(32, 0xA0), seq(16, 0xC0)}));
    ASSERT_EQ(SKF_ExtECCEncrypt(dev, &pub, plain.data(), 16, out.get()), 0u);
    // Le 7100 is 113: the leading byte, 64 for X and Y, 32 for HASH and 16 of cipher. The leading
    // byte is not stored anywhere in the blob.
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
    // Lc 3000 is 48 and Le 6000 is 96. This answer has no leading byte and no HASH, so X starts at
    // its first byte.
    EXPECT_EQ(sent(1), "807a000030006000" + to_hex(plain48));
    c = out48.get();
    EXPECT_TRUE(all_zero(c->XCoordinate, 40));
    EXPECT_EQ(hx(c->YCoordinate + 40, 24), to_hex(seq(24, 0x19)));
    // The buffer was filled with CC, so these zeros were written by the call in place of the HASH
    // that the answer does not carry.
    EXPECT_TRUE(all_zero(c->HASH, 32));
    EXPECT_EQ(c->CipherLen, 48u);
    EXPECT_EQ(hx(c->Cipher, 48), to_hex(seq(48, 0xC0)));

    // A short answer is refused.
    answer({});
    answer(seq(96 + 15, 0));
    // 111 bytes arrive where 1 + 64 + 32 + 16 = 113 are needed.
    EXPECT_EQ(SKF_ExtECCEncrypt(dev, &pub, plain.data(), 16, out.get()), kBadAnswer);
}

TEST_F(Sm2Test, ExternalDecrypt) {
    ECCPRIVATEKEYBLOB pri = pri_key(256);
    CipherBuf in(20);
    ECCCIPHERBLOB* c = in.get();
    // Replaces the CC fill with zeros, so that the front halves of X and Y look as they do in a
    // real blob.
    std::memset(in.mem.data(), 0, in.mem.size());
    const Bytes x = seq(32, 0x01), y = seq(32, 0x21), h = seq(32, 0xA0), ct = seq(20, 0xC0);
    std::memcpy(c->XCoordinate + 32, x.data(), 32);
    std::memcpy(c->YCoordinate + 32, y.data(), 32);
    std::memcpy(c->HASH, h.data(), 32);
    c->CipherLen = 20;
    std::memcpy(c->Cipher, ct.data(), 20);

    ULONG len = 0;
    // A null output pointer asks for the size. It is read from CipherLen, so the key is not
    // contacted.
    ASSERT_EQ(SKF_ExtECCDecrypt(dev, &pri, c, nullptr, &len), 0u);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(count(), 0u);

    Bytes plain(20, 0xEE);
    answer({});
    answer(seq(20, 0x30));
    ASSERT_EQ(SKF_ExtECCDecrypt(dev, &pri, c, plain.data(), &len), 0u);
    // Lc 7400 is 116: X, Y and HASH without padding, then the 20-byte cipher. No leading byte is
    // sent, unlike in the answer of an encryption. Le is 20, the length of the plain text.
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
    // 96 bytes of X, Y and HASH plus 1942 of cipher make 2038, one more than a command holds.
    huge.get()->CipherLen = 2037 - 96 + 1;
    EXPECT_EQ(SKF_ExtECCDecrypt(dev, &pri, huge.get(), plain.data(), &len), kBadParam);
    EXPECT_EQ(count(), 0u);
}

TEST_F(Sm2Test, ExportSessionKey) {
    ECCPUBLICKEYBLOB pub = pub_key(256);
    CipherBuf out(32);
    HANDLE h = nullptr;
    answer({});
    // The first two bytes are the new key's identifier, 9. The rest is laid out like an encryption
    // answer: a leading byte, X, Y, HASH and the wrapped key.
    answer(cat({hex("0900"), Bytes{0x04}, seq(64, 0x01), seq(32, 0xA0), seq(32, 0xC0)}));  // 131 bytes
    ASSERT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_CBC, &pub, out.get(), &h), 0u);
    // The data is just the identifiers and the algorithm, 8 bytes. Le 8700 is 135, four more than
    // the 131 bytes that arrive.
    EXPECT_EQ(sent(1), "8078000008008700" "01000200" "02040000");
    ECCCIPHERBLOB* c = out.get();
    EXPECT_EQ(c->CipherLen, 32u);
    EXPECT_EQ(hx(c->XCoordinate + 32, 32), to_hex(seq(32, 0x01)));
    EXPECT_EQ(hx(c->HASH, 32), to_hex(seq(32, 0xA0)));
    EXPECT_EQ(hx(c->Cipher, 32), to_hex(seq(32, 0xC0)));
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
    // 98 bytes are enough on this curve: 2 for the identifier, 48 for X and Y and 48 of cipher.
    // For SM2 the same length is refused below, because 2 + 1 + 64 + 32 = 99 are needed before any
    // cipher.
    answer(cat({hex("0a00"), seq(48, 0x01), seq(48, 0xC0)}));
    ASSERT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub192, out48.get(), &h), 0u);
    EXPECT_EQ(sent(1).substr(0, 16), "8078000008008800");
    EXPECT_EQ(out48.get()->CipherLen, 48u);
    EXPECT_TRUE(all_zero(out48.get()->HASH, 32));
    EXPECT_EQ(hx(out48.get()->YCoordinate + 40, 24), to_hex(seq(24, 0x19)));
    EXPECT_EQ(hx(out48.get()->Cipher, 48), to_hex(seq(48, 0xC0)));

    // SM2 answers shorter than 99 bytes, or longer than asked, are refused;
    // the handle is out but unfilled, and the blob untouched.
    for (std::size_t n : {std::size_t{98}, std::size_t{136}}) {
        // A new buffer for each round, so that its CC fill is intact when CipherLen is checked
        // after the refusal.
        CipherBuf o(64);
        answer({});
        answer(seq(n, 0x01));
        EXPECT_EQ(SKF_ECCExportSessionKey(container, SGD_SM4_ECB, &pub, o.get(), &h), kBadAnswer) << n;
        ASSERT_NE(record(h), nullptr);
        EXPECT_EQ(record(h)->key_id, 0u);
        EXPECT_EQ(o.get()->CipherLen, 0xCCCCCCCCu);
    }
}

// ------------------------------------------------------------ agreement

TEST_F(Sm2Test, AgreementStartLayoutAndHandle) {
    Bytes id = seq(16, 0x61);
    ECCPUBLICKEYBLOB temp;
    std::memset(&temp, 0xEE, sizeof temp);
    HANDLE ah = nullptr;
    // The four bytes after the key are kept with the agreement handle. They are distinctive so
    // that they can be recognised when the finishing command repeats them.
    answer(cat({hex("0001"), seq(64, 0x01), hex("deadbeef"), hex("0000")}));
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, id.data(), 16, &ah), 0u);
    EXPECT_EQ(sent(0), "808200001c004800" "01000200" "01040000" "10000000" + to_hex(id));
    EXPECT_EQ(temp.BitLen, 256u);
    EXPECT_TRUE(all_zero(temp.XCoordinate, 32));
    EXPECT_EQ(hx(temp.XCoordinate + 32, 32), to_hex(seq(32, 0x01)));
    EXPECT_EQ(hx(temp.YCoordinate + 32, 32), to_hex(seq(32, 0x21)));

    // The sponsor's finish: the handle's identifiers and the agreement's
    // four bytes go back as they came.
    ECCPUBLICKEYBLOB rk = pub_key(256), rt = pub_key(256);
    // The handle cell starts as null, so the record found below belongs to a key made by this
    // call.
    HANDLE kh = nullptr;
    fake.bus->written.clear();
    answer(hex("0c00"));
    ASSERT_EQ(SKF_GenerateKeyWithECC(ah, &rk, &rt, id.data(), 16, &kh), 0u);
    // A key on the wire is a 2-byte bit length, then X and Y without the padding that the
    // structure has.
    const std::string wire = "0001" + to_hex(seq(32, 0x01)) + to_hex(seq(32, 0x41));
    // deadbeef stands in the same byte order as in the answer that brought it, right after the
    // container's identifiers.
    EXPECT_EQ(sent(0), "80860000a0000400" "01000200" "deadbeef" + wire + wire + "10000000" + to_hex(id));
    HandleRecord* r = record(kh);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_id, 0x000c);
    EXPECT_EQ(r->alg_id, SGD_SM4_ECB);
    EXPECT_EQ(r->object_id, 0x0001);
    EXPECT_EQ(r->container_id, 0x0002);

    // An agreement handle is not a session key nor a container.
    EXPECT_EQ(SKF_GenerateKeyWithECC(container, &rk, &rt, id.data(), 16, &kh), 0x0A000005u);
    // A session key's handle is live too, but a handle has to be of the agreement kind to finish
    // an agreement.
    EXPECT_EQ(SKF_GenerateKeyWithECC(kh, &rk, &rt, id.data(), 16, &kh), 0x0A000005u);
}

TEST_F(Sm2Test, AgreementStartFailureKeepsTheHandleUnfilledButSet) {
    Bytes id = seq(16, 0x61);
    ECCPUBLICKEYBLOB temp{};
    HANDLE ah = nullptr;
    refuse_with(0x002D);
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, id.data(), 16, &ah), 0x0A00002Du);
    ASSERT_NE(ah, nullptr);
    // The lookup is written out because record() finds session keys only, and this handle is of
    // the agreement kind.
    LockScope s(process().lock());
    const HandleRecord* r = process().handles.find(ah, HandleKind::agreement);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->alg_id, SGD_SM4_ECB);
    EXPECT_EQ(r->object_id, 0x0001);
    EXPECT_EQ(r->agreement_id, 0u);
    EXPECT_EQ(temp.BitLen, 0u);
}

TEST_F(Sm2Test, ResponderAgreementLayout) {
    // The caller's identity starts at 61 and the sponsor's at 71, so the order in which they are
    // sent can be read from the command.
    Bytes id = seq(16, 0x61), sponsor_id = seq(16, 0x71);
    ECCPUBLICKEYBLOB sk = pub_key(256), st = pub_key(256), temp{};
    HANDLE kh = nullptr;
    // The answer is the bit length, the temporary key and a 2-byte key identifier, 68 bytes. The
    // responder has its session key after this one call, with no finishing step.
    answer(cat({hex("0001"), seq(64, 0x01), hex("0d00")}));
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_CBC, &sk, &st, &temp, id.data(), 16,
                                                     sponsor_id.data(), 16, &kh),
              0u);
    const std::string wire = "0001" + to_hex(seq(32, 0x01)) + to_hex(seq(32, 0x41));
    // The sponsor's fixed and temporary keys come first, both 66 bytes long, then the sponsor's
    // identity and last the caller's. Lc b400 is 180.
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
        // Cleared before each bad answer, because the earlier success left BitLen at 256.
        temp = ECCPUBLICKEYBLOB{};
        EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_CBC, &sk, &st, &temp, id.data(), 16,
                                                         sponsor_id.data(), 16, &kh),
                  kBadAnswer);
        EXPECT_EQ(temp.BitLen, 0u);
    }
}

TEST_F(Sm2Test, AgreementIdentitiesBeyondOneCommandAreRefusedUnsent) {
    // big is longer than one command, so the lengths used with it stay inside the buffer. id has
    // 16 bytes, so the huge length stated for it below has to be refused before it is read.
    Bytes big(2100, 0x61), id = seq(16, 0x61);
    ECCPUBLICKEYBLOB k = pub_key(256), temp{};
    HANDLE h = nullptr;
    // 12 + 2026 = 2038 is one byte too many; the last call of this test uses 2025 and passes.
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, big.data(), 2037 - 12 + 1, &h),
              kBadParam);
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &k, &k, &temp, big.data(), 1000,
                                                     big.data(), 1000, &h),
              kBadParam);
    // Lengths that wrap around 32 bits when added are refused too.
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &k, &k, &temp, id.data(), 0xFFFFFFF0u,
                                                     id.data(), 16, &h),
              kBadParam);
    // 512 bits fit the structure's 64-byte fields but are not a width that the agreement accepts.
    ECCPUBLICKEYBLOB wide = pub_key(512);
    EXPECT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(container, SGD_SM4_ECB, &wide, &k, &temp, id.data(), 16,
                                                     id.data(), 16, &h),
              kBadParam);
    // One check after all the refusals is enough: had one of them set the handle or sent a
    // command, it would show here.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(count(), 0u);
    // Exactly one command's worth goes out.
    answer(cat({hex("0001"), seq(64, 0x01), hex("01000000")}));
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(container, SGD_SM4_ECB, &temp, big.data(), 2037 - 12, &h), 0u);
    // f507 is Lc, 2037 or 12 + 2025, so the identity was neither cut nor split.
    EXPECT_EQ(sent(0).substr(8, 4), "f507");
}

TEST_F(Sm2Test, EcdhChecksAndCommand) {
    ECCPUBLICKEYBLOB peer = pub_key(192);
    ECCPRIVATEKEYBLOB pri = pri_key(192);
    ULONG len = 0;
    // The two null arguments in the middle are accepted in every call of this test.
    ASSERT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri, nullptr, &len), 0u);
    EXPECT_EQ(len, 48u);
    Bytes shared(48, 0xEE);
    // One byte below the 48 reported by the size query, so this is refused as a bad parameter
    // before any command.
    len = 47;
    EXPECT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri, shared.data(), &len), kBadParam);
    ECCPUBLICKEYBLOB peer256 = pub_key(256);
    ECCPRIVATEKEYBLOB pri256 = pri_key(256);
    len = 48;
    EXPECT_EQ(SKF_GenECDHKey(dev, &peer256, nullptr, nullptr, &pri, shared.data(), &len), kBadAnswer);
    EXPECT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri256, shared.data(), &len), kBadAnswer);
    EXPECT_EQ(count(), 0u);

    answer(seq(52, 0x01));
    ASSERT_EQ(SKF_GenECDHKey(dev, &peer, nullptr, nullptr, &pri, shared.data(), &len), 0u);
    // The peer's key and the private key each have their own bit length, c000, in front, and all
    // values go out without padding.
    EXPECT_EQ(sent(0), "80a800014c003400" "c000" + to_hex(seq(24, 0x01)) + to_hex(seq(24, 0x41)) + "c000" +
                           to_hex(seq(24, 0x81)));
    // 52 bytes were answered and 48 are returned: the last four are dropped, and len stays at 48.
    EXPECT_EQ(shared, seq(48, 0x01));
    EXPECT_EQ(len, 48u);

    answer(seq(47, 0x01));
    // The earlier success filled this buffer, so it is reset to EE before checking that a short
    // answer leaves it alone.
    shared.assign(48, 0xEE);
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
    // The names are compared with the text that the library prints, so each entry must be spelled
    // as its function prints itself.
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
    const int acquisitions = fake.lock->acquisitions;
    for (const Case& c : cases) {
        // Emptied for each call, so that exactly one message per refusal can be required.
        fake.debug->lines.clear();
        EXPECT_EQ(c.call(), kBadParam) << c.name;
        ASSERT_EQ(fake.debug->lines.size(), 1u) << c.name;
        EXPECT_EQ(fake.debug->lines[0], std::string(c.name) + ", warning!! input pointer parameter is NULL, return!! \n");
    }
    // An equal count means that no refused call took the lock, so a null argument is turned away
    // before the shared handle table is used.
    EXPECT_EQ(fake.lock->acquisitions, acquisitions);

    // A container handle that is not live is refused without a command.
    int not_a_handle = 0;
    // A non-null pointer that the handle table never gave out. It passes the null check and gets
    // 0x0A000005, the code that a handle of the wrong kind gets too.
    EXPECT_EQ(SKF_GenECCKeyPair(&not_a_handle, SGD_SM2_1, &pub), 0x0A000005u);
    EXPECT_EQ(SKF_ECCSignData(&not_a_handle, b, 32, &sig), 0x0A000005u);
    EXPECT_EQ(count(), 0u);
}

}  // namespace
}  // namespace zeph
