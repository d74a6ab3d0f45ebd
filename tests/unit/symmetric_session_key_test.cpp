// Session keys on the scripted key: set in the clear or imported wrapped,
// the exact commands sent and the handles given out.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "symmetric_fixture.h"
#include "zephskf/skf.h"

namespace zeph::test::symmetric {
namespace {

TEST_F(SymmetricTest, SetSymmKeySendsTwentyBytesForEveryAlgorithm) {
    // The last value belongs to no algorithm used elsewhere in these tests: the call passes the
    // number on unchecked and leaves the judgement to the key.
    for (ULONG alg : {0x401u, 0x402u, 0x1001u, 0xFFFFFFFFu}) {
        clear();
        const Bytes k = seq(16, 0x30);
        HANDLE h = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k.data()), alg, &h), 0u);
        ASSERT_EQ(count(), 1u);
        // The algorithm goes out little-endian, so 0x402 becomes 02 04 00 00.
        const Bytes a = {static_cast<std::uint8_t>(alg), static_cast<std::uint8_t>(alg >> 8),
                         static_cast<std::uint8_t>(alg >> 16), static_cast<std::uint8_t>(alg >> 24)};
        // Lc is 14 00, which is 20: four bytes of algorithm and 16 of key. Le is 2 for the key
        // identifier that comes back.
        EXPECT_EQ(to_hex(fake.bus->command(0)), "80a2000014000200" + to_hex(a) + to_hex(k));
        const HandleRecord* r = process().handles.find(h, HandleKind::session_key);
        ASSERT_NE(r, nullptr);
        // The scripted answer is 02 01, low byte first.
        EXPECT_EQ(r->key_id, 0x0102);
        EXPECT_EQ(r->alg_id, alg);
        // A key set in the clear belongs to no container, so both identifiers stay zero; an
        // imported key has them filled in.
        EXPECT_EQ(r->container_id, 0);
        EXPECT_EQ(r->object_id, 0);
        EXPECT_EQ(r->dev, dev);
    }
}

// A refusal by the key, an answer that is too short and a null device each return their own code.
// The handle variable and the live count are compared after the first two failures together.
TEST_F(SymmetricTest, FailedSessionKeyHandsNothingOut) {
    const std::size_t live = process().handles.live();
    BYTE k[16] = {};
    HANDLE h = reinterpret_cast<HANDLE>(0x77);
    key = [](const Sent&) { return status_answer(0x21); };
    EXPECT_EQ(SKF_SetSymmKey(dev, k, 0x402, &h), 0x0A000021u);
    key = [](const Sent&) { return ok_answer(hex("02")); };  // a key identifier is two bytes
    EXPECT_EQ(SKF_SetSymmKey(dev, k, 0x402, &h), 0x0A000003u);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77));
    EXPECT_EQ(process().handles.live(), live);
    EXPECT_EQ(SKF_SetSymmKey(nullptr, k, 0x402, &h), 0x0A000006u);
    EXPECT_EQ(fake.debug->lines.back(), "SKF_SetSymmKey, warning!! input pointer parameter is NULL, return!! \n");
}

// Adds what an import needs: a container handle whose type the key will report, and wrapped key
// data in the SM2 form.
class ImportSessionKeyTest : public SymmetricTest {
protected:
    // The record is made straight in the handle table, so no open command is needed. The four
    // identifier bytes differ from one another, which makes their order in a command visible: 01
    // 02 03 04.
    HANDLE container(std::uint8_t type) {
        HandleRecord* c = process().handles.create(HandleKind::container);
        c->parent_id = 0x0201;
        c->object_id = 0x0403;
        c->dev = dev;
        // The type query E6 is answered with seven bytes, the type first, and other commands with
        // the key identifier 08 07. The type is captured by value because this function outlives
        // the call.
        key = [type](const Sent& s) {
            if (s.ins == 0xE6) return ok_answer(Bytes{type, 0, 0, 0, 0, 0, 0});
            return ok_answer(hex("0807"));
        };
        return c;
    }
    // An ECCCIPHERBLOB with room for its cipher; X, Y, HASH and Cipher filled
    // with distinct bytes.
    static Bytes blob(std::uint32_t cipher_len) {
        // Cipher starts at byte 164, after 64 + 64 + 32 + 4 bytes, and the buffer extends past the
        // struct for as long as the cipher needs.
        Bytes b(offsetof(ECCCIPHERBLOB, Cipher) + cipher_len);
        for (std::size_t i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < 64; ++i) b[64 + i] = static_cast<std::uint8_t>(0x40 + i);
        std::memset(b.data() + 128, 0xAA, 32);
        std::memcpy(b.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipher_len, 4);
        std::memset(b.data() + offsetof(ECCCIPHERBLOB, Cipher), 0xCC, cipher_len);
        return b;
    }
};

TEST_F(ImportSessionKeyTest, RsaContainerSendsTheWrappedBytesAsTheyAre) {
    HANDLE c = container(1);
    Bytes wrapped = seq(256);
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(c, 0x401, wrapped.data(), 256, &h), 0u);
    // The container type decides how the data is laid out, so the query goes first and the import
    // second.
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(to_hex(fake.bus->command(0)), "80e6000004000700" "01020304");
    const Sent s = sent(1);
    EXPECT_EQ(s.ins, 0xA0);
    EXPECT_EQ(s.p1, 0x00);
    // 264 is two bytes for each of the two identifiers, four for the algorithm and the 256 wrapped
    // bytes.
    EXPECT_EQ(s.lc, 264);
    EXPECT_EQ(s.le, 2);
    EXPECT_EQ(to_hex(s.data), "0102" "0304" "01040000" + to_hex(wrapped));
    const HandleRecord* r = process().handles.find(h, HandleKind::session_key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_id, 0x0708);
    // The names cross over: the key's container_id is the container's object_id, and the key's
    // object_id is the container's parent_id.
    EXPECT_EQ(r->container_id, 0x0403);
    EXPECT_EQ(r->object_id, 0x0201);
    EXPECT_EQ(r->alg_id, 0x401u);
}

TEST_F(ImportSessionKeyTest, Sm2ContainerSendsTheValuesTheLengthCovers) {
    HANDLE c = container(2);
    Bytes b = blob(16);
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(c, 0x401, b.data(), 164 + 16, &h), 0u);
    const Sent s = sent(1);
    // 120 is the 8-byte head, 32 bytes each of X, Y and HASH, and 16 of cipher.
    EXPECT_EQ(s.lc, 120);
    // X and Y go without their first 32 bytes. The 64 letters a are the 32 bytes of HASH, and the
    // 32 letters c are the cipher. CipherLen itself is not sent.
    EXPECT_EQ(to_hex(s.data), "0102030401040000" + to_hex(Bytes(b.begin() + 32, b.begin() + 64)) +
                                  to_hex(Bytes(b.begin() + 96, b.begin() + 128)) + std::string(64, 'a') +
                                  std::string(32, 'c'));
}

TEST_F(ImportSessionKeyTest, OtherContainerTakesHalfTheCipherLengthFromEachCoordinate) {
    HANDLE c = container(3);
    Bytes b = blob(48);
    HANDLE h = nullptr;
    // A stated length of 292 is accepted for this type; 291 is refused in the next test with the
    // same blob.
    ASSERT_EQ(SKF_ImportSessionKey(c, 0x401, b.data(), 292, &h), 0u);
    const Sent s = sent(1);
    EXPECT_EQ(s.lc, 8 + 24 + 24 + 48);
    // Half of 48 is 24, so the last 24 bytes of each coordinate go: 40 to 63 for X and 104 to 127
    // for Y. HASH is left out.
    EXPECT_EQ(to_hex(s.data), "0102030401040000" + to_hex(Bytes(b.begin() + 40, b.begin() + 64)) +
                                  to_hex(Bytes(b.begin() + 104, b.begin() + 128)) + std::string(96, 'c'));
}

TEST_F(ImportSessionKeyTest, RefusedWrappedDataSendsOnlyTheTypeQuery) {
    struct Case {
        const char* what;
        std::uint8_t type;
        Bytes data;
        ULONG len;
    };
    // A command holds 2037 bytes of data. RSA needs 8 + 2030 = 2038 and SM2 needs 8 + 96 + 1934 =
    // 2038, both one too many. For the other type a 130-byte cipher would take 65 bytes from a
    // coordinate of 64.
    const Case cases[] = {
        {"other type, 291 bytes", 3, blob(48), 291},
        {"RSA, beyond one command", 1, seq(2030), 2030},
        {"SM2, cipher beyond one command", 2, blob(1934), 2098},
        {"other type, cipher longer than two coordinates", 3, blob(130), 294},
        // The blob's own CipherLen must lie within the stated length.
        {"SM2, CipherLen one past the stated length", 2, blob(16), 164 + 15},
        {"SM2, stated length short of CipherLen's field", 2, blob(16), 163},
        {"SM2, CipherLen far past the blob", 2, blob(1000), 180},
        {"other type, CipherLen past the stated length", 3, blob(130), 293},
    };
    for (const Case& k : cases) {
        clear();
        HANDLE c = container(k.type);
        HANDLE h = reinterpret_cast<HANDLE>(0x77);
        Bytes data = k.data;
        EXPECT_EQ(SKF_ImportSessionKey(c, 0x401, data.data(), k.len, &h), 0x0A000006u) << k.what;
        // The one command is the type query; the import itself must not follow.
        EXPECT_EQ(count(), 1u) << k.what;
        EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77)) << k.what;
    }
    // Unlike a null pointer, a bad length is refused without a debug line, though the code is the
    // same.
    EXPECT_TRUE(fake.debug->lines.empty());
    // The largest SM2 cipher that fits still goes.
    clear();
    HANDLE c = container(2);
    Bytes b = blob(1933);
    HANDLE h = nullptr;
    // 164 + 1933 = 2097 is stated, and 8 + 96 + 1933 = 2037 bytes are sent, exactly the limit.
    EXPECT_EQ(SKF_ImportSessionKey(c, 0x401, b.data(), 2097, &h), 0u);
    EXPECT_EQ(sent(1).lc, 2037);
}

TEST_F(ImportSessionKeyTest, HandleThatIsNotAContainerIsRefused) {
    HANDLE k = session_key();
    Bytes w = seq(16);
    HANDLE h = nullptr;
    // A session key handle is live but of the wrong kind, so it is turned away before the type
    // query.
    EXPECT_EQ(SKF_ImportSessionKey(k, 0x401, w.data(), 16, &h), 0x0A000005u);
    EXPECT_EQ(count(), 0u);
}

}  // namespace
}  // namespace zeph::test::symmetric
