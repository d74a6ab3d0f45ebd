// Block encryption and decryption on the scripted key: what is held back
// for the final, padding, and how answers are trusted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "symmetric_fixture.h"
#include "zephskf/skf.h"

namespace zeph::test::symmetric {
namespace {

class CipherTest : public SymmetricTest {
protected:
    void SetUp() override {
        SymmetricTest::SetUp();
        hkey = session_key();
    }
    void init_encrypt(ULONG padding) {
        ASSERT_EQ(SKF_EncryptInit(hkey, param(padding)), 0u);
        clear();
    }
    void init_decrypt(ULONG padding) {
        ASSERT_EQ(SKF_DecryptInit(hkey, param(padding)), 0u);
        clear();
    }
    HANDLE hkey = nullptr;
};

TEST_F(CipherTest, StartCommandsCarryKeyAlgorithmAndTheParameterAsItLies) {
    BLOCKCIPHERPARAM p = param(1);
    p.FeedBitLen = 0x80;
    Bytes image(44);
    std::memcpy(image.data(), &p, 44);
    ASSERT_EQ(SKF_EncryptInit(hkey, p), 0u);
    ASSERT_EQ(SKF_DecryptInit(hkey, p), 0u);
    EXPECT_EQ(to_hex(fake.bus->command(0)), "80a6000032000000" "0201" "02040000" + to_hex(image));
    EXPECT_EQ(to_hex(fake.bus->command(1)), "80ae000032000000" "0201" "02040000" + to_hex(image));
}

// The blocks commands of one encryption and what they carried.
struct EncryptCase {
    const char* what;
    ULONG padding;
    std::vector<std::size_t> updates;   // input lengths, fed from one running sequence
    std::vector<std::size_t> chunks;    // Lc of the blocks commands, in order
    std::size_t held;                   // held back for the final
    std::string last_block_tail;        // padding bytes of the final block, hex
};

TEST_F(CipherTest, EncryptionHoldsBackAndPadsAsExpected) {
    const EncryptCase cases[] = {
        {"20 bytes padded", 1, {20}, {16}, 4, "0c0c0c0c0c0c0c0c0c0c0c0c"},
        {"32 bytes padded", 1, {32}, {32}, 0, "10101010101010101010101010101010"},
        {"5000 bytes padded", 1, {5000}, {2032, 2032, 928}, 8, "0808080808080808"},
        {"two updates of 10 padded", 1, {10, 10}, {16}, 4, "0c0c0c0c0c0c0c0c0c0c0c0c"},
        {"32 bytes unpadded", 0, {32}, {16}, 16, ""},
        {"an empty first update unpadded", 0, {0, 32}, {16}, 16, ""},
    };
    for (const EncryptCase& c : cases) {
        init_encrypt(c.padding);
        std::size_t total = 0;
        for (std::size_t n : c.updates) total += n;
        const Bytes plain = seq(total, 1);
        Bytes out(total + 16, 0);
        std::size_t in_pos = 0, out_pos = 0;
        std::vector<std::size_t> update_out;
        for (std::size_t n : c.updates) {
            ULONG got = 0xDEAD;
            ASSERT_EQ(SKF_EncryptUpdate(hkey, const_cast<BYTE*>(plain.data()) + in_pos, static_cast<ULONG>(n),
                                        out.data() + out_pos, &got), 0u)
                << c.what;
            in_pos += n;
            out_pos += got;
        }
        ULONG fin = 16;
        ASSERT_EQ(SKF_EncryptFinal(hkey, out.data() + out_pos, &fin), 0u) << c.what;
        EXPECT_EQ(fin, 16u) << c.what;
        out_pos += fin;

        ASSERT_EQ(count(), c.chunks.size() + 1) << c.what;
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Sent s = sent(i);
            EXPECT_EQ(s.ins, 0xA6) << c.what;
            EXPECT_EQ(s.p2, 0x01) << c.what;
            EXPECT_EQ(s.lc, c.chunks[i]) << c.what;
            EXPECT_EQ(s.le, c.chunks[i]) << c.what;
            EXPECT_EQ(s.data, Bytes(plain.begin() + pos, plain.begin() + pos + c.chunks[i])) << c.what;
            pos += c.chunks[i];
        }
        EXPECT_EQ(total - pos, c.held) << c.what;
        const Sent f = sent(c.chunks.size());
        EXPECT_EQ(f.p2, 0x02) << c.what;
        EXPECT_EQ(f.lc, 16) << c.what;
        EXPECT_EQ(f.le, 16) << c.what;
        EXPECT_EQ(to_hex(f.data), to_hex(Bytes(plain.begin() + pos, plain.end())) + c.last_block_tail) << c.what;
        // Every answer landed where its input was.
        Bytes expect = xored(Bytes(plain.begin(), plain.begin() + pos));
        const Bytes tail = xored(f.data);
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + out_pos), expect) << c.what;
        EXPECT_EQ(process().cipher.held_count, 0u);
        EXPECT_EQ(process().cipher.padding, 0u);
        clear();
    }
}

TEST_F(CipherTest, UnpaddedEncryptionRefusesPartialBlocks) {
    init_encrypt(0);
    Bytes d = seq(20);
    ULONG n = 0xDEAD;
    BYTE out[32];
    EXPECT_EQ(SKF_EncryptUpdate(hkey, d.data(), 20, out, &n), 0x0A000001u);
    EXPECT_EQ(n, 0xDEADu);
    EXPECT_EQ(count(), 0u);
}

TEST_F(CipherTest, UnpaddedEncryptionOfNothingGivesNoCiphertext) {
    init_encrypt(0);
    BYTE out[16];
    ULONG n = sizeof out;
    BYTE none[1];
    EXPECT_EQ(SKF_Encrypt(hkey, none, 0, out, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(CipherTest, StreamShorterThanTheHoldIsHeldWhole) {
    init_decrypt(0);
    Bytes d = seq(8);
    BYTE out[16];
    ULONG n = 0xDEAD;
    EXPECT_EQ(SKF_DecryptUpdate(hkey, d.data(), 8, out, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(process().cipher.held_count, 8u);
    EXPECT_EQ(SKF_DecryptUpdate(hkey, d.data(), 8, out, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(process().cipher.held_count, 16u);
    EXPECT_EQ(SKF_DecryptUpdate(hkey, d.data(), 0, out, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(CipherTest, UnpaddedDecryptionSendsOnlyWholeBlocks) {
    init_decrypt(0);
    Bytes c = seq(52);
    Bytes out(64);
    ULONG n = 64;
    ASSERT_EQ(SKF_DecryptUpdate(hkey, c.data(), 20, out.data(), &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(process().cipher.held_count, 4u);
    n = 48;
    ASSERT_EQ(SKF_DecryptUpdate(hkey, c.data() + 20, 32, out.data() + 16, &n), 0u);
    EXPECT_EQ(n, 32u);  // 4 held and 28 new; the last whole block stays for the final
    EXPECT_EQ(process().cipher.held_count, 4u);
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(sent(0).data, Bytes(c.begin(), c.begin() + 16));
    EXPECT_EQ(sent(1).data, Bytes(c.begin() + 16, c.begin() + 48));
    // 52 bytes are not whole blocks: the final refuses.
    EXPECT_EQ(SKF_DecryptFinal(hkey, out.data() + 48, &n), 0x0A000001u);
}

TEST_F(CipherTest, DecryptionHoldsBackTheLastBlockAndStripsThePadding) {
    init_decrypt(1);
    Bytes c = seq(32);
    Bytes out(32, 0);
    ULONG n = 32;
    ASSERT_EQ(SKF_DecryptUpdate(hkey, c.data(), 32, out.data(), &n), 0u);
    EXPECT_EQ(n, 16u);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(sent(0).data, Bytes(c.begin(), c.begin() + 16));
    EXPECT_EQ(process().cipher.held_count, 16u);

    key = [](const Sent& s) {
        if (s.p2 == 0x01) return ok_answer(hex("41424344454647484950515204040404"));
        return ok_answer(seq(16));  // the finish answer is not used
    };
    const ULONG used = n;
    n = 32 - used;
    ASSERT_EQ(SKF_DecryptFinal(hkey, out.data() + used, &n), 0u);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(to_hex(out.data() + 16, 12), "414243444546474849505152");
    ASSERT_EQ(count(), 3u);
    EXPECT_EQ(to_hex(fake.bus->command(1)), "80ae000110001000" + to_hex(Bytes(c.begin() + 16, c.end())));
    EXPECT_EQ(to_hex(fake.bus->command(2)), "80ae000200001000");
    EXPECT_EQ(process().cipher.held_count, 0u);
    EXPECT_EQ(process().cipher.padding, 0u);
}

TEST_F(CipherTest, DecryptFinalAcceptsOnlySoundPadding) {
    struct Case {
        const char* last_block;
        ULONG padding;
        ULONG rc;
        std::size_t len;
    };
    const Case cases[] = {
        {"0102030405060708090a0b0c0d0e0f01", 1, 0, 15},
        {"10101010101010101010101010101010", 1, 0, 0},
        {"0102030405060708090a0b0c0d0e0f00", 1, 0x0A000001, 0},  // k = 0 is no padding at all
        {"0102030405060708090a0b0c0d0e0f11", 1, 0x0A000001, 0},
        {"01020304050607080909090909040404", 1, 0x0A000001, 0},  // says 4, holds 3 fours
        {"0f101010101010101010101010101010", 1, 0x0A000001, 0},
        {"0102030405060708090a0b0c0d0e0f00", 0, 0, 16},           // unpadded: all 16 bytes
    };
    for (const Case& c : cases) {
        init_decrypt(c.padding);
        Bytes in = seq(16);
        BYTE out[16];
        ULONG n = sizeof out;
        ASSERT_EQ(SKF_DecryptUpdate(hkey, in.data(), 16, out, &n), 0u);
        const Bytes answer = hex(c.last_block);
        key = [&](const Sent& s) { return s.p2 == 0x01 ? ok_answer(answer) : ok_answer(); };
        std::memset(out, 0xEE, sizeof out);
        n = 0xDEAD;
        EXPECT_EQ(SKF_DecryptFinal(hkey, out, &n), c.rc) << c.last_block;
        if (c.rc == 0) {
            EXPECT_EQ(n, c.len) << c.last_block;
            EXPECT_EQ(to_hex(out, c.len), std::string(c.last_block).substr(0, 2 * c.len)) << c.last_block;
            EXPECT_EQ(count(), 2u) << c.last_block;  // the block, then the finish
        } else {
            EXPECT_EQ(count(), 1u) << c.last_block;  // no finish: the caller may retry
            EXPECT_EQ(process().cipher.held_count, 16u) << c.last_block;
            EXPECT_EQ(process().cipher.padding, c.padding) << c.last_block;
        }
        clear();
        key = [](const Sent& s) { return ok_answer(s.p2 == 0x01 ? xored(s.data) : Bytes{}); };
    }
}

TEST_F(CipherTest, DecryptFinalWithoutOneWholeHeldBlockFails) {
    init_decrypt(1);
    Bytes in = seq(24);
    BYTE out[32];
    ULONG n = sizeof out;
    ASSERT_EQ(SKF_DecryptUpdate(hkey, in.data(), 24, out, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(process().cipher.held_count, 8u);
    clear();
    EXPECT_EQ(SKF_DecryptFinal(hkey, out, &n), 0x0A000001u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(process().cipher.held_count, 8u);
}

TEST_F(CipherTest, LengthQueriesSendNothingAndKeepTheContext) {
    init_encrypt(1);
    Bytes d = seq(20);
    ULONG n = 0;
    EXPECT_EQ(SKF_Encrypt(hkey, d.data(), 20, nullptr, &n), 0u);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(SKF_EncryptUpdate(hkey, d.data(), 20, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(SKF_EncryptFinal(hkey, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(process().cipher.held_count, 0u);
    EXPECT_EQ(process().cipher.padding, 1u);
    init_decrypt(1);
    Bytes c = seq(32);
    EXPECT_EQ(SKF_DecryptUpdate(hkey, c.data(), 32, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(SKF_DecryptFinal(hkey, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(SKF_Decrypt(hkey, c.data(), 32, nullptr, &n), 0u);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(process().cipher.held_count, 0u);
}

TEST_F(CipherTest, AnswersOfTheWrongLengthAreNotTrusted) {
    struct Case {
        const char* what;
        std::function<Answer(const Sent&)> key;
    };
    const Case cases[] = {
        {"short blocks answer", [](const Sent& s) { return ok_answer(Bytes(s.data.begin(), s.data.end() - 1)); }},
        {"long blocks answer", [](const Sent& s) { Bytes b = s.data; b.push_back(0); return ok_answer(b); }},
        {"no data", [](const Sent&) { return ok_answer(); }},
    };
    for (const Case& c : cases) {
        init_encrypt(1);
        key = c.key;
        Bytes d = seq(32);
        Bytes out(48);
        ULONG n = 48;
        EXPECT_EQ(SKF_EncryptUpdate(hkey, d.data(), 32, out.data(), &n), 0x0A000003u) << c.what;
        EXPECT_EQ(SKF_EncryptFinal(hkey, out.data(), &n), 0x0A000003u) << c.what;
        init_decrypt(0);
        key = [](const Sent& s) { return ok_answer(xored(s.data)); };
        ASSERT_EQ(SKF_DecryptUpdate(hkey, d.data(), 16, out.data(), &n), 0u);
        key = c.key;
        EXPECT_EQ(SKF_DecryptFinal(hkey, out.data(), &n), 0x0A000003u) << c.what;
        EXPECT_EQ(process().cipher.held_count, 16u) << c.what;
        key = [](const Sent& s) { return ok_answer(xored(s.data)); };
    }
}

TEST_F(CipherTest, KeyRefusalsAndWrongHandles) {
    key = [](const Sent&) { return status_answer(0x04); };
    EXPECT_EQ(SKF_EncryptInit(hkey, param(0)), 0x0A000004u);
    EXPECT_EQ(process().cipher.padding, 0u);  // the context was reset before the command
    HandleRecord* hash = process().handles.create(HandleKind::hash);
    clear();
    EXPECT_EQ(SKF_EncryptInit(hash, param(0)), 0x0A000005u);
    EXPECT_EQ(SKF_DecryptFinal(reinterpret_cast<HANDLE>(0x1234), nullptr, nullptr), 0x0A000005u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(SKF_EncryptUpdate(hkey, nullptr, 0, nullptr, nullptr), 0x0A000006u);
    EXPECT_EQ(SKF_Decrypt(hkey, nullptr, 0, nullptr, nullptr), 0x0A000006u);
    EXPECT_EQ(fake.debug->lines.back(), "SKF_DecryptUpdate, warning!! input pointer parameter is NULL, return!! \n");
}

}  // namespace
}  // namespace zeph::test::symmetric
