// Digest and MAC on the scripted key: the exact commands sent and how
// answers are trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "symmetric_fixture.h"
#include "zephskf/skf.h"

namespace zeph::test::symmetric {
namespace {

// ------------------------------------------------------------ digest

class DigestTest : public SymmetricTest {
protected:
    // Hands back an open hash handle and drops the start command from the record, so sent(0) in a
    // test is the first command after the start. EXPECT is used because a gtest ASSERT cannot
    // stand in a function that returns a value.
    HANDLE start(ULONG alg) {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_DigestInit(dev, alg, nullptr, nullptr, 0, &h), 0u);
        clear();
        return h;
    }
};

TEST_F(DigestTest, UpdatesGoInPiecesOf2032) {
    struct Case {
        std::size_t len;
        std::vector<std::size_t> pieces;
    };
    // 5000 bytes split as 2032 + 2032 + 936. An empty update sends no command, whereas an empty
    // SKF_MacUpdate sends one with no data. All four cases feed the same handle, so an update must
    // leave it open for more.
    const Case cases[] = {{5000, {2032, 2032, 936}}, {2032, {2032}}, {0, {}}, {1, {1}}};
    HANDLE h = start(1);
    for (const Case& c : cases) {
        clear();
        Bytes d = seq(c.len);
        BYTE dummy = 0;
        // data() of an empty vector may be null, so the zero-length case passes a real address and
        // tests the length, not the null pointer check.
        ASSERT_EQ(SKF_DigestUpdate(h, c.len ? d.data() : &dummy, static_cast<ULONG>(c.len)), 0u);
        ASSERT_EQ(count(), c.pieces.size()) << c.len;
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const Sent s = sent(i);
            EXPECT_EQ(s.ins, 0xB6);
            EXPECT_EQ(s.p2, 0x01);
            EXPECT_EQ(s.le, 0);
            EXPECT_EQ(s.data, Bytes(d.begin() + pos, d.begin() + pos + c.pieces[i])) << c.len << " " << i;
            pos += c.pieces[i];
        }
    }
    // The first refusal ends the update.
    clear();
    // The key now refuses whatever it is sent. The status comes back added to 0x0A000000, so 0x13
    // gives 0x0A000013, and a count of one shows that the other two pieces of the 5000 bytes were
    // not tried.
    key = [](const Sent&) { return status_answer(0x13); };
    Bytes d = seq(5000);
    EXPECT_EQ(SKF_DigestUpdate(h, d.data(), 5000), 0x0A000013u);
    EXPECT_EQ(count(), 1u);
}

TEST_F(DigestTest, StartLayouts) {
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    for (int i = 0; i < 32; ++i) {
        // The coordinate fields are 64 bytes wide and a 256-bit value sits at their right end, so
        // bytes 32 to 63 are filled. The expected layouts take these bytes alone; the zero bytes
        // before them must not be sent.
        pub.XCoordinate[32 + i] = static_cast<BYTE>(0x10 + i);
        pub.YCoordinate[32 + i] = static_cast<BYTE>(0x60 + i);
    }
    const Bytes x(pub.XCoordinate + 32, pub.XCoordinate + 64), y(pub.YCoordinate + 32, pub.YCoordinate + 64);
    Bytes id = seq(16, 0x31);
    struct Case {
        const char* what;
        ULONG alg;
        ECCPUBLICKEYBLOB* pub;
        ULONG id_len;
        std::string data;
    };
    // The data is the algorithm in four little-endian bytes, then, for algorithm 1 with an
    // identity, the optional key part, the identity length in four bytes and the identity. The key
    // part is 00 01 (256 little-endian, as in BitLen), X and Y. The first case thus has 4 + 2 + 64
    // + 4 + 16 = 90 bytes. Without an identity the key is left out as well.
    const Case cases[] = {
        {"SM3, key and identity", 1, &pub, 16, "01000000" "0001" + to_hex(x) + to_hex(y) + "10000000" + to_hex(id)},
        {"SM3, identity alone", 1, nullptr, 16, "01000000" "10000000" + to_hex(id)},
        {"SM3, key without identity", 1, &pub, 0, "01000000"},
        {"SHA-1 ignores key and identity", 2, &pub, 16, "02000000"},
        {"SHA-256", 4, nullptr, 0, "04000000"},
    };
    for (const Case& c : cases) {
        clear();
        HANDLE h = nullptr;
        ASSERT_EQ(SKF_DigestInit(dev, c.alg, c.pub, id.data(), c.id_len, &h), 0u) << c.what;
        ASSERT_EQ(count(), 1u);
        const Sent s = sent(0);
        EXPECT_EQ(s.ins, 0xB6);
        EXPECT_EQ(s.p2, 0x00);
        // The expected data is hex text, two characters for each byte.
        EXPECT_EQ(s.lc, c.data.size() / 2) << c.what;
        EXPECT_EQ(to_hex(s.data), c.data) << c.what;
        const HandleRecord* r = process().handles.find(h, HandleKind::hash);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->alg_id, c.alg);
        EXPECT_EQ(r->dev, dev);
    }
    // The loop clears at its top, so the last case is still on record: the algorithm's four bytes
    // and nothing else.
    EXPECT_EQ(sent(0).lc, 4);
}

// Arguments that would overrun one command, or lack an identity that was announced, are refused
// before anything is sent. The handle variable starts at 0x77 so that a stray write to it would
// show.
TEST_F(DigestTest, StartsThatCannotBeSentAreRefused) {
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    ECCPUBLICKEYBLOB wide{};
    wide.BitLen = 512;  // would read past its coordinate fields
    Bytes id(2100, 0x41);
    HANDLE h = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(SKF_DigestInit(dev, 1, &pub, nullptr, 16, &h), 0x0A000006u);
    // With a key, 4 + 2 + 64 + 4 = 74 bytes come before the identity, so 1963 bytes fill the limit
    // of 2037 and 1964 go over it.
    EXPECT_EQ(SKF_DigestInit(dev, 1, &pub, id.data(), 1964, &h), 0x0A000006u);
    // Without a key only 8 bytes come first, so 2029 is the longest identity and 2030 is one too
    // many.
    EXPECT_EQ(SKF_DigestInit(dev, 1, nullptr, id.data(), 2030, &h), 0x0A000006u);
    EXPECT_EQ(SKF_DigestInit(dev, 1, &wide, id.data(), 16, &h), 0x0A000006u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77));
    // Four refusals leave four debug lines; the session key import refuses bad lengths with the
    // same code but logs nothing.
    EXPECT_EQ(fake.debug->lines.size(), 4u);
    EXPECT_EQ(fake.debug->lines[0], "SKF_DigestInit, warning!! input pointer parameter is NULL, return!! \n");
    // The largest that fit go out whole.
    ASSERT_EQ(SKF_DigestInit(dev, 1, &pub, id.data(), 1963, &h), 0u);
    ASSERT_EQ(SKF_DigestInit(dev, 1, nullptr, id.data(), 2029, &h), 0u);
    EXPECT_EQ(sent(0).lc, 2037);
    EXPECT_EQ(sent(1).lc, 2037);
}

// Algorithm 0x99 is passed on for the key to judge, and it is the key's status 0x04 that comes
// back. The live count must not move, so no handle record may be left behind by the failure.
TEST_F(DigestTest, FailedStartHandsNothingOut) {
    key = [](const Sent&) { return status_answer(0x04); };
    HANDLE h = reinterpret_cast<HANDLE>(0x77);
    const std::size_t live = process().handles.live();
    EXPECT_EQ(SKF_DigestInit(dev, 0x99, nullptr, nullptr, 0, &h), 0x0A000004u);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77));
    EXPECT_EQ(process().handles.live(), live);
}

TEST_F(DigestTest, FinalLengthsAndAnswers) {
    struct Case {
        ULONG alg;
        ULONG len;
    };
    // Algorithm 2 gives 20 bytes and the others 32, which is also the answer for the unknown 0x99.
    for (const Case c : {Case{2, 20}, Case{1, 32}, Case{4, 32}, Case{0x99, 32}}) {
        HANDLE h = start(c.alg);
        ULONG n = 0;
        // A null output asks for the length only. It must not end the digest, since the same
        // handle is finished for real further down.
        EXPECT_EQ(SKF_DigestFinal(h, nullptr, &n), 0u);
        EXPECT_EQ(n, c.len);
        n = 0;
        BYTE d[1];
        EXPECT_EQ(SKF_Digest(h, d, 1, nullptr, &n), 0u);
        EXPECT_EQ(n, c.len);
        EXPECT_EQ(count(), 0u);

        // The key's answer is the digest length in four little-endian bytes, followed by the
        // digest. For algorithm 2 that is 14 00 00 00 and 20 bytes, so Le is 24.
        Bytes answer = {static_cast<std::uint8_t>(c.len), 0, 0, 0};
        const Bytes digest = seq(c.len, 0x80);
        answer.insert(answer.end(), digest.begin(), digest.end());
        key = [&](const Sent&) { return ok_answer(answer); };
        BYTE out[32] = {};
        n = sizeof out;
        ASSERT_EQ(SKF_DigestFinal(h, out, &n), 0u);
        EXPECT_EQ(n, c.len);
        EXPECT_EQ(Bytes(out, out + c.len), digest);
        const Sent s = sent(0);
        EXPECT_EQ(s.p2, 0x02);
        EXPECT_EQ(s.lc, 0);
        EXPECT_EQ(s.le, c.len + 4);
        clear();
        // The function set above refers to this round's local answer, so it is replaced before
        // that goes out of scope and the next start calls it.
        key = [](const Sent&) { return ok_answer(); };
    }
}

TEST_F(DigestTest, FinalAnswersOfTheWrongShapeAreNotTrusted) {
    // Algorithm 2 has a 20-byte digest, so the one good shape is 24 bytes that begin with 14 00 00
    // 00. The same handle serves all three rounds, so a refused answer must leave it usable.
    HANDLE h = start(2);
    // Too short, claiming another length, one byte too long.
    for (Bytes b : {hex("14000000"), hex("15000000"), hex("1400000000")}) {
        // The three become 23 bytes claiming 20, 24 bytes claiming 21 (0x15), and 25 bytes
        // claiming 20. The third starts with five bytes so that this line can tell it from the
        // first.
        b.resize(b.size() == 4 ? (b[0] == 0x14 ? 23 : 24) : 25, 0x11);
        key = [&](const Sent&) { return ok_answer(b); };
        BYTE out[32];
        std::memset(out, 0xEE, sizeof out);
        ULONG n = 0xDEAD;
        EXPECT_EQ(SKF_DigestFinal(h, out, &n), 0x0A000003u) << to_hex(b);
        // Neither the length nor the buffer changes on a bad answer; SKF_MacFinal differs here and
        // sets the length even then.
        EXPECT_EQ(n, 0xDEADu);
        EXPECT_EQ(out[0], 0xEE);
    }
}

// ------------------------------------------------------------ MAC

class MacTest : public SymmetricTest {
protected:
    // Sets a session key for the algorithm and opens a MAC on it without padding. Both start
    // commands are cleared, so the record begins with what the test sends.
    HANDLE mac(ULONG alg = 0x402) {
        HANDLE k = session_key(alg);
        BLOCKCIPHERPARAM p = param(0);
        HANDLE m = nullptr;
        EXPECT_EQ(SKF_MacInit(k, &p, &m), 0u);
        clear();
        return m;
    }
};

TEST_F(MacTest, StartCarriesTheKeyIdentifierAlgorithmAndParameter) {
    HANDLE k = session_key(0x402);
    BLOCKCIPHERPARAM p = param(0);
    // The parameter is sent as its 44 bytes lie in memory, so the expected command is built from a
    // raw copy.
    Bytes image(44);
    std::memcpy(image.data(), &p, 44);
    HANDLE m = nullptr;
    ASSERT_EQ(SKF_MacInit(k, &p, &m), 0u);
    // Lc is 32 00, which is 50: two bytes of key identifier, four of algorithm and the 44 of the
    // parameter.
    EXPECT_EQ(to_hex(fake.bus->command(0)), "80be000032000000" "020102040000" + to_hex(image));
    const HandleRecord* r = process().handles.find(m, HandleKind::mac);
    ASSERT_NE(r, nullptr);
    // The identifier is taken over from the session key, whose answer 02 01 reads little-endian as
    // 0x0102.
    EXPECT_EQ(r->key_id, 0x0102);
    EXPECT_EQ(r->alg_id, 0x402u);
    EXPECT_EQ(r->dev, dev);
    // A refused start hands out nothing.
    key = [](const Sent&) { return status_answer(0x1B); };
    HANDLE m2 = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(SKF_MacInit(k, &p, &m2), 0x0A00001Bu);
    EXPECT_EQ(m2, reinterpret_cast<HANDLE>(0x77));
}

TEST_F(MacTest, UpdatesAreWholeBlocksInCommandsOfAtMost2032) {
    HANDLE m = mac();
    struct Case {
        std::size_t len;
        std::vector<std::size_t> pieces;
    };
    // Lengths are multiples of 16: 4080 goes as 2032 + 2032 + 16. An empty update still sends one
    // command, with no data.
    const Case cases[] = {{32, {32}}, {0, {0}}, {2032, {2032}}, {4080, {2032, 2032, 16}}};
    for (const Case& c : cases) {
        clear();
        // The spare byte keeps data() from being null when the length is zero, and it must not
        // turn up in a command.
        Bytes d = seq(c.len + 1);
        ASSERT_EQ(SKF_MacUpdate(m, d.data(), static_cast<ULONG>(c.len)), 0u) << c.len;
        ASSERT_EQ(count(), c.pieces.size()) << c.len;
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            const Sent s = sent(i);
            EXPECT_EQ(s.ins, 0xBE);
            EXPECT_EQ(s.p2, 0x01);
            EXPECT_EQ(s.le, 0);
            EXPECT_EQ(s.data, Bytes(d.begin() + pos, d.begin() + pos + c.pieces[i])) << c.len;
            pos += c.pieces[i];
        }
    }
    clear();
    Bytes d = seq(15);
    // 15 bytes are not whole blocks; the call refuses them itself and holds nothing back for a
    // later update.
    EXPECT_EQ(SKF_MacUpdate(m, d.data(), 15), 0x0A000006u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(fake.debug->lines.back(), "SKF_MacUpdate, warning!! input pointer parameter is NULL, return!! \n");
}

TEST_F(MacTest, FinalLengths) {
    for (ULONG alg : {0x1001u, 0x1002u, 0x402u, 0x401u}) {
        HANDLE m = mac(alg);
        // Algorithms 0x1001 and 0x1002 have 8-byte MACs, the two others here 16-byte ones.
        const ULONG expect = alg == 0x1001 || alg == 0x1002 ? 8 : 16;
        ULONG n = 0;
        EXPECT_EQ(SKF_MacFinal(m, nullptr, &n), 0u);
        EXPECT_EQ(n, expect);
        n = 0;
        Bytes d = seq(16);
        // Asking the one-shot call for the length must not feed its 16 bytes to the key.
        EXPECT_EQ(SKF_Mac(m, d.data(), 16, nullptr, &n), 0u);
        EXPECT_EQ(n, expect);
        EXPECT_EQ(count(), 0u);
    }
}

TEST_F(MacTest, FinalTakesAnAnswerOfTheMacsLengthOr16Bytes) {
    const char* const k16 = "00112233445566778899aabbccddeeff";
    struct Case {
        ULONG alg;
        const char* answer;
        ULONG rc;
        const char* mac;  // what the caller's buffer then holds
    };
    const Case cases[] = {
        {0x402, k16, 0, k16},
        {0x402, "0011223344556677", 0x0A000003, ""},
        {0x402, "0011", 0x0A000003, ""},
        {0x402, "00112233445566778899aabbccddeeff00", 0x0A000003, ""},
        // An 8-byte MAC comes alone or at the head of a 16-byte answer.
        {0x1001, "0011223344556677", 0, "0011223344556677"},
        {0x1002, k16, 0, "0011223344556677"},
        {0x1001, "00112233445566", 0x0A000003, ""},
        {0x1001, "001122334455667788", 0x0A000003, ""},
        {0x1002, "00112233445566778899aabbccddee", 0x0A000003, ""},
    };
    for (const Case& c : cases) {
        HANDLE m = mac(c.alg);
        key = [&](const Sent&) { return ok_answer(hex(c.answer)); };
        BYTE out[16];
        std::memset(out, 0xEE, sizeof out);
        ULONG n = sizeof out;
        EXPECT_EQ(SKF_MacFinal(m, out, &n), c.rc) << c.answer;
        // The final asks for 16 bytes (Le 10 00) even when the MAC has 8, which is why an 8-byte
        // MAC may arrive in a 16-byte answer.
        EXPECT_EQ(to_hex(fake.bus->command(0)), "80be000200001000");
        const std::size_t len = c.alg == 0x402 ? 16 : 8;
        EXPECT_EQ(n, len) << "the length is given whatever the answer";
        if (c.rc == 0) {
            EXPECT_EQ(to_hex(out, len), c.mac) << c.answer;
            // Of a 16-byte answer only the MAC's own 8 bytes may be copied; the rest of the buffer
            // keeps its EE filling.
            EXPECT_TRUE(std::all_of(out + len, out + 16, [](BYTE b) { return b == 0xEE; })) << c.answer;
        }
        clear();
    }
}

TEST_F(MacTest, FinalIntoABufferShorterThanTheMacSendsNothing) {
    for (ULONG alg : {0x1001u, 0x402u}) {
        HANDLE m = mac(alg);
        const ULONG len = alg == 0x402 ? 16 : 8;
        BYTE out[16];
        std::memset(out, 0xEE, sizeof out);
        // One byte short: 7 or 15. The call reports the length needed and sends no final, so the
        // caller can come back with a larger buffer.
        ULONG n = len - 1;
        EXPECT_EQ(SKF_MacFinal(m, out, &n), 0x0A000020u);
        EXPECT_EQ(n, len);
        EXPECT_EQ(count(), 0u);
        EXPECT_EQ(out[0], 0xEE);
    }
}

}  // namespace
}  // namespace zeph::test::symmetric
