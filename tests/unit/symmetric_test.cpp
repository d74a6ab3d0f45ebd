// Session keys, block encryption and decryption, digest and MAC on the
// scripted key: the exact commands sent and how answers are trusted.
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

using test::Answer;
using test::Bytes;
using test::hex;
using test::ok_answer;
using test::status_answer;
using test::to_hex;

// Counts upward from start and wraps after 255. The pieces of a long input still differ: the one
// at offset 2032 begins with F0 and not 00, so a piece sent twice or out of place would show.
Bytes seq(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

// Stands in for the cipher. The XOR changes every byte, so an input copied straight to the output
// cannot pass for an answer, and applying it twice gives the input back.
Bytes xored(const Bytes& b) {
    Bytes o(b);
    for (auto& v : o) v ^= 0xA5;
    return o;
}

// The parts of one command record as sent.
struct Sent {
    // Bytes 1 to 3 of the record. Byte 0 is not kept; tests that care about it compare the whole
    // record as hex.
    std::uint8_t ins, p1, p2;
    // Data length and expected answer length, both stored low byte first in the record.
    std::uint16_t lc, le;
    Bytes data;
};

// Joins the library to a scripted key. A call under test writes a command to the fake bus, the bus
// calls back, and the answer made by `key` is queued for the library to read. A test swaps `key`
// to change the behaviour and uses the recorded commands to see what was sent.
class SymmetricTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = test::install_fakes();
        dev = test::ScriptedBus::handle_of(0);
        // A key that answers each command from `key`, by default an echo
        // cipher: every block command is answered with its data XOR A5.
        fake.bus->on_write = [this](const Bytes&) {
            // This reads the newest record, so it relies on the bus having stored the command
            // before it calls back. `key` is looked up at each command, so a test may replace it
            // between two calls.
            fake.bus->script.push_back(key(last()));
        };
        key = [](const Sent& s) {
            if ((s.ins == 0xA6 || s.ins == 0xAE) && s.p2 == 0x01) return ok_answer(xored(s.data));
            // The final encryption command carries the last block and so is echoed as well. The
            // final decryption command falls through to the empty answer below.
            if (s.ins == 0xA6 && s.p2 == 0x02) return ok_answer(xored(s.data));
            // Setting or importing a key must yield a two-byte identifier; 02 01 is read as
            // 0x0102.
            if (s.ins == 0xA2 || s.ins == 0xA0) return ok_answer(hex("0201"));
            return ok_answer();
        };
    }

    // Takes a record apart after its 8-byte header. Lc and Le are little-endian, so 32 00 gives
    // 0x0032, which is 50. The index must be below count(), and the record must be at least as
    // long as the header.
    Sent sent(std::size_t i) const {
        const Bytes c = fake.bus->command(i);
        return Sent{c[1], c[2], c[3], static_cast<std::uint16_t>(c[4] | c[5] << 8),
                    static_cast<std::uint16_t>(c[6] | c[7] << 8), Bytes(c.begin() + 8, c.end())};
    }
    // Needs at least one command on record; on an empty one the subtraction would wrap round to a
    // huge index.
    Sent last() const { return sent(fake.bus->written.size() - 1); }
    std::size_t count() const { return fake.bus->written.size(); }
    // Starts the numbering of commands again at zero. The function that answers stays as it is.
    void clear() { fake.bus->written.clear(); }

    // Gives a handle for a key set under the algorithm, with the command that set it already
    // cleared away. With the default answers its key identifier is 0x0102.
    HANDLE session_key(ULONG alg = 0x402) {
        BYTE k[16] = {};
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev, k, alg, &h), 0u);
        clear();
        return h;
    }
    // The IV runs from F0 to FF and fills all 16 bytes. Fields not named here are zero, FeedBitLen
    // among them. Padding is 1 for padded data and 0 for whole blocks as they are.
    static BLOCKCIPHERPARAM param(ULONG padding) {
        BLOCKCIPHERPARAM p{};
        for (int i = 0; i < 16; ++i) p.IV[i] = static_cast<BYTE>(0xF0 + i);
        p.IVLen = 16;
        p.PaddingType = padding;
        return p;
    }

    test::FakePlatform fake{};
    DevHandle dev = nullptr;
    // Makes the answer to one command. It must hold a function whenever the library sends, and
    // whatever that function captured by reference must still exist then.
    std::function<Answer(const Sent&)> key;
};

TEST_F(SymmetricTest, SetSymmKeySendsTwentyBytesForEveryAlgorithm) {
    // 0xFFFFFFFF shows that the call does not filter algorithms: whatever the number, the key gets
    // the command and decides.
    for (ULONG alg : {0x401u, 0x402u, 0x1001u, 0xFFFFFFFFu}) {
        clear();
        const Bytes k = seq(16, 0x30);
        HANDLE h = nullptr;
        ASSERT_EQ(SKF_SetSymmKey(dev, const_cast<BYTE*>(k.data()), alg, &h), 0u);
        ASSERT_EQ(count(), 1u);
        // Low byte first: 0x1001 is sent as 01 10 00 00.
        const Bytes a = {static_cast<std::uint8_t>(alg), static_cast<std::uint8_t>(alg >> 8),
                         static_cast<std::uint8_t>(alg >> 16), static_cast<std::uint8_t>(alg >> 24)};
        // The header gives Lc 14 00, that is 4 + 16 = 20, and Le 02 00 for the identifier in the
        // answer.
        EXPECT_EQ(to_hex(fake.bus->command(0)), "80a2000014000200" + to_hex(a) + to_hex(k));
        const HandleRecord* r = process().handles.find(h, HandleKind::session_key);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->key_id, 0x0102);
        EXPECT_EQ(r->alg_id, alg);
        // Zero here marks a key that came from no container; the import tests expect both values
        // filled in.
        EXPECT_EQ(r->container_id, 0);
        EXPECT_EQ(r->object_id, 0);
        EXPECT_EQ(r->dev, dev);
    }
}

TEST_F(SymmetricTest, FailedSessionKeyHandsNothingOut) {
    // Taken before the failures and compared after them, so a handle record that was made and then
    // forgotten would be noticed.
    const std::size_t live = process().handles.live();
    BYTE k[16] = {};
    HANDLE h = reinterpret_cast<HANDLE>(0x77);
    key = [](const Sent&) { return status_answer(0x21); };
    // Status 0x21 from the key is returned as 0x0A000021, while an answer of bad shape gives the
    // library's own 0x0A000003.
    EXPECT_EQ(SKF_SetSymmKey(dev, k, 0x402, &h), 0x0A000021u);
    key = [](const Sent&) { return ok_answer(hex("02")); };  // a key identifier is two bytes
    EXPECT_EQ(SKF_SetSymmKey(dev, k, 0x402, &h), 0x0A000003u);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77));
    EXPECT_EQ(process().handles.live(), live);
    EXPECT_EQ(SKF_SetSymmKey(nullptr, k, 0x402, &h), 0x0A000006u);
    EXPECT_EQ(fake.debug->lines.back(), "SKF_SetSymmKey, warning!! input pointer parameter is NULL, return!! \n");
}

// Supplies the two inputs of an import, a container handle and a wrapped key, and a scripted key
// that can tell the container's type.
class ImportSessionKeyTest : public SymmetricTest {
protected:
    // Puts a container record into the handle table directly and returns it as the handle. It also
    // replaces `key`, so a test that wants other answers has to set them after this call.
    HANDLE container(std::uint8_t type) {
        HandleRecord* c = process().handles.create(HandleKind::container);
        c->parent_id = 0x0201;
        c->object_id = 0x0403;
        c->dev = dev;
        key = [type](const Sent& s) {
            // The first of the seven bytes is the container type: 1 selects the RSA layout, 2 the
            // SM2 one, and 3 stands for any other.
            if (s.ins == 0xE6) return ok_answer(Bytes{type, 0, 0, 0, 0, 0, 0});
            // Becomes key identifier 0x0708, different from the 0x0102 of keys set in the clear.
            return ok_answer(hex("0807"));
        };
        return c;
    }
    // An ECCCIPHERBLOB with room for its cipher; X, Y, HASH and Cipher filled
    // with distinct bytes.
    static Bytes blob(std::uint32_t cipher_len) {
        // The cipher is longer than the struct provides for, so the blob is a byte vector: 164
        // bytes up to Cipher, then cipher_len more.
        Bytes b(offsetof(ECCCIPHERBLOB, Cipher) + cipher_len);
        for (std::size_t i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < 64; ++i) b[64 + i] = static_cast<std::uint8_t>(0x40 + i);
        std::memset(b.data() + 128, 0xAA, 32);
        // Copied as bytes because the vector is no struct object. Tests that want a CipherLen at
        // odds with the stated length keep this field and vary the length they pass.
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
    // An import takes two commands: one asks for the container type, the next carries the key in
    // the layout for that type.
    ASSERT_EQ(count(), 2u);
    // The identifiers go low byte first, parent_id 0x0201 and then object_id 0x0403. Le is 7, the
    // size of the type answer.
    EXPECT_EQ(to_hex(fake.bus->command(0)), "80e6000004000700" "01020304");
    const Sent s = sent(1);
    EXPECT_EQ(s.ins, 0xA0);
    EXPECT_EQ(s.p1, 0x00);
    // 2 + 2 + 4 bytes of head and 256 wrapped bytes.
    EXPECT_EQ(s.lc, 264);
    EXPECT_EQ(s.le, 2);
    EXPECT_EQ(to_hex(s.data), "0102" "0304" "01040000" + to_hex(wrapped));
    const HandleRecord* r = process().handles.find(h, HandleKind::session_key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_id, 0x0708);
    // container_id is filled from the container's object_id and object_id from its parent_id, so
    // the two names change places between the records.
    EXPECT_EQ(r->container_id, 0x0403);
    EXPECT_EQ(r->object_id, 0x0201);
    EXPECT_EQ(r->alg_id, 0x401u);
}

TEST_F(ImportSessionKeyTest, Sm2ContainerSendsTheValuesTheLengthCovers) {
    HANDLE c = container(2);
    Bytes b = blob(16);
    HANDLE h = nullptr;
    // The stated length is exactly the 164 bytes before the cipher plus the 16 of CipherLen; one
    // less is refused further down.
    ASSERT_EQ(SKF_ImportSessionKey(c, 0x401, b.data(), 164 + 16, &h), 0u);
    const Sent s = sent(1);
    // 8 bytes of head, three values of 32 bytes and 16 of cipher.
    EXPECT_EQ(s.lc, 120);
    // From each 64-byte coordinate only the right half is sent, bytes 32 to 63 and 96 to 127 of
    // the blob. HASH follows as 32 bytes of AA, then the cipher as 16 bytes of CC.
    EXPECT_EQ(to_hex(s.data), "0102030401040000" + to_hex(Bytes(b.begin() + 32, b.begin() + 64)) +
                                  to_hex(Bytes(b.begin() + 96, b.begin() + 128)) + std::string(64, 'a') +
                                  std::string(32, 'c'));
}

TEST_F(ImportSessionKeyTest, OtherContainerTakesHalfTheCipherLengthFromEachCoordinate) {
    HANDLE c = container(3);
    Bytes b = blob(48);
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(c, 0x401, b.data(), 292, &h), 0u);
    const Sent s = sent(1);
    // Written out as the sum of its parts: head, 24 bytes from each coordinate, and the cipher.
    // There is no HASH in this layout.
    EXPECT_EQ(s.lc, 8 + 24 + 24 + 48);
    // The coordinates are cut from the right: 64 - 24 = 40 is where X's part starts, and 128 - 24
    // = 104 is where Y's does.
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
    // Each row breaks one limit. One command takes 2037 bytes: RSA would need 8 + 2030, SM2 8 + 96
    // + 1934, both 2038. For the other type, half of a 130-byte cipher is 65, more than a
    // coordinate has. In the CipherLen rows the stated length ends too early: 164 + 16 = 180 is
    // needed and 179 is given.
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
        // The call takes a pointer to writable bytes, so it gets a copy of the constant case.
        Bytes data = k.data;
        EXPECT_EQ(SKF_ImportSessionKey(c, 0x401, data.data(), k.len, &h), 0x0A000006u) << k.what;
        // The type has to be known before the length can be judged, so the query is sent even for
        // data that is then refused.
        EXPECT_EQ(count(), 1u) << k.what;
        EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77)) << k.what;
    }
    // Length refusals stay out of the debug log, while a null pointer with the same code is
    // logged.
    EXPECT_TRUE(fake.debug->lines.empty());
    // The largest SM2 cipher that fits still goes.
    clear();
    HANDLE c = container(2);
    Bytes b = blob(1933);
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_ImportSessionKey(c, 0x401, b.data(), 2097, &h), 0u);
    // 8 + 96 + 1933 = 2037: the data part is filled to the last byte.
    EXPECT_EQ(sent(1).lc, 2037);
}

TEST_F(ImportSessionKeyTest, HandleThatIsNotAContainerIsRefused) {
    HANDLE k = session_key();
    Bytes w = seq(16);
    HANDLE h = nullptr;
    // The kind of the handle is checked first, so even the type query is not sent.
    EXPECT_EQ(SKF_ImportSessionKey(k, 0x401, w.data(), 16, &h), 0x0A000005u);
    EXPECT_EQ(count(), 0u);
}

// ------------------------------------------------------------ block cipher

class CipherTest : public SymmetricTest {
protected:
    // The base set-up has to come first, since session_key needs the device handle and the
    // answering function.
    void SetUp() override {
        SymmetricTest::SetUp();
        hkey = session_key();
    }
    // Opens an encryption and clears its start command, so sent(0) is the first blocks command. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void init_encrypt(ULONG padding) {
        ASSERT_EQ(SKF_EncryptInit(hkey, param(padding)), 0u);
        clear();
    }
    // The same for decryption. A start also resets the shared context, so bytes held from an
    // earlier round do not carry over.
    void init_decrypt(ULONG padding) {
        ASSERT_EQ(SKF_DecryptInit(hkey, param(padding)), 0u);
        clear();
    }
    HANDLE hkey = nullptr;
};

TEST_F(CipherTest, StartCommandsCarryKeyAlgorithmAndTheParameterAsItLies) {
    BLOCKCIPHERPARAM p = param(1);
    // A value other than zero makes this field visible in the command; a parameter rebuilt from
    // only the IV and padding would not match.
    p.FeedBitLen = 0x80;
    Bytes image(44);
    std::memcpy(image.data(), &p, 44);
    ASSERT_EQ(SKF_EncryptInit(hkey, p), 0u);
    ASSERT_EQ(SKF_DecryptInit(hkey, p), 0u);
    // Lc is 50: key identifier 2, algorithm 4, parameter 44. The two starts differ in one byte, A6
    // for encryption and AE for decryption.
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

// Checks the split of the input between update and final, and that the outputs join up. Padded
// encryption holds only the bytes that do not fill a block. Unpadded encryption keeps a whole
// block back, so that the final has something to send.
TEST_F(CipherTest, EncryptionHoldsBackAndPadsAsExpected) {
    // 20 bytes send 16, hold 4 and add twelve bytes of 0c. 32 padded bytes all go, and the final
    // is a full block of 10. 5000 bytes send 4064 + 928 and leave 8. The two updates of 10 send
    // nothing at first, then one block made from both.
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
        // Starts at 1, so the plaintext does not begin with the zero that fills the output buffer.
        const Bytes plain = seq(total, 1);
        // Padding can add up to one whole block, so the output has 16 bytes more than the input.
        Bytes out(total + 16, 0);
        std::size_t in_pos = 0, out_pos = 0;
        std::vector<std::size_t> update_out;
        for (std::size_t n : c.updates) {
            // The call must overwrite this, also when it sends nothing; otherwise the next output
            // position would be far off.
            ULONG got = 0xDEAD;
            ASSERT_EQ(SKF_EncryptUpdate(hkey, const_cast<BYTE*>(plain.data()) + in_pos, static_cast<ULONG>(n),
                                        out.data() + out_pos, &got), 0u)
                << c.what;
            in_pos += n;
            out_pos += got;
        }
        // On entry the room left for the final, on return the bytes written, which is one block in
        // all six cases.
        ULONG fin = 16;
        ASSERT_EQ(SKF_EncryptFinal(hkey, out.data() + out_pos, &fin), 0u) << c.what;
        EXPECT_EQ(fin, 16u) << c.what;
        out_pos += fin;

        // The blocks commands plus one final. An update that sends nothing adds no command, as
        // with the first of the two updates of 10.
        ASSERT_EQ(count(), c.chunks.size() + 1) << c.what;
        std::size_t pos = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const Sent s = sent(i);
            EXPECT_EQ(s.ins, 0xA6) << c.what;
            EXPECT_EQ(s.p2, 0x01) << c.what;
            EXPECT_EQ(s.lc, c.chunks[i]) << c.what;
            // A block cipher returns as many bytes as it takes, so the expected answer is as long
            // as the data.
            EXPECT_EQ(s.le, c.chunks[i]) << c.what;
            EXPECT_EQ(s.data, Bytes(plain.begin() + pos, plain.begin() + pos + c.chunks[i])) << c.what;
            pos += c.chunks[i];
        }
        // What the updates did not send is exactly what the final has to carry.
        EXPECT_EQ(total - pos, c.held) << c.what;
        const Sent f = sent(c.chunks.size());
        EXPECT_EQ(f.p2, 0x02) << c.what;
        EXPECT_EQ(f.lc, 16) << c.what;
        EXPECT_EQ(f.le, 16) << c.what;
        // The held bytes come first and the padding after them; together they make the 16 bytes of
        // the final.
        EXPECT_EQ(to_hex(f.data), to_hex(Bytes(plain.begin() + pos, plain.end())) + c.last_block_tail) << c.what;
        // Every answer landed where its input was.
        Bytes expect = xored(Bytes(plain.begin(), plain.begin() + pos));
        // The default key answers the final with the same XOR, so its output can be worked out
        // from the command it received.
        const Bytes tail = xored(f.data);
        expect.insert(expect.end(), tail.begin(), tail.end());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + out_pos), expect) << c.what;
        // A finished encryption leaves an empty context. The context is shared by the process, so
        // leftovers could leak into the next operation.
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
    // Without padding, 20 bytes can never be finished, and encryption says so at the update.
    // Decryption accepts such a piece and refuses only at the final.
    EXPECT_EQ(SKF_EncryptUpdate(hkey, d.data(), 20, out, &n), 0x0A000001u);
    EXPECT_EQ(n, 0xDEADu);
    EXPECT_EQ(count(), 0u);
}

TEST_F(CipherTest, UnpaddedEncryptionOfNothingGivesNoCiphertext) {
    init_encrypt(0);
    BYTE out[16];
    ULONG n = sizeof out;
    // A real address for an empty input, so the call gets past the null pointer check.
    BYTE none[1];
    EXPECT_EQ(SKF_Encrypt(hkey, none, 0, out, &n), 0u);
    // The length is set to zero rather than left alone, and not even a final command is sent.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(count(), 0u);
}

// Decryption keeps back the last 1 to 16 bytes it has seen, because they may be the end of the
// stream. Two pieces of 8 are therefore both held, and only a further byte would release the
// block.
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
    // An empty update brings no further byte, so the full block stays held.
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
    // 20 bytes are one block to send and 4 to hold.
    EXPECT_EQ(process().cipher.held_count, 4u);
    // The room left in the 64-byte buffer after the first 16.
    n = 48;
    ASSERT_EQ(SKF_DecryptUpdate(hkey, c.data() + 20, 32, out.data() + 16, &n), 0u);
    EXPECT_EQ(n, 32u);  // 4 held and 28 new; the last whole block stays for the final
    EXPECT_EQ(process().cipher.held_count, 4u);
    ASSERT_EQ(count(), 2u);
    EXPECT_EQ(sent(0).data, Bytes(c.begin(), c.begin() + 16));
    // One command carries bytes from both updates: 16 to 19 were held and 20 to 47 are new. The 4
    // held and 32 new make 36, of which 32 go out.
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
    // The input is two whole blocks, yet one is kept: it may contain the padding, which must not
    // reach the caller as plaintext.
    EXPECT_EQ(n, 16u);
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(sent(0).data, Bytes(c.begin(), c.begin() + 16));
    EXPECT_EQ(process().cipher.held_count, 16u);

    key = [](const Sent& s) {
        // The held block is decrypted to twelve bytes of data and four bytes of 04.
        if (s.p2 == 0x01) return ok_answer(hex("41424344454647484950515204040404"));
        return ok_answer(seq(16));  // the finish answer is not used
    };
    const ULONG used = n;
    // Exactly the 16 bytes that remain of the buffer.
    n = 32 - used;
    ASSERT_EQ(SKF_DecryptFinal(hkey, out.data() + used, &n), 0u);
    // The last byte says 4, so 16 - 4 = 12 bytes are handed out.
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(to_hex(out.data() + 16, 12), "414243444546474849505152");
    ASSERT_EQ(count(), 3u);
    // The held block goes as an ordinary blocks command with P2 01. Only then comes the finish
    // with P2 02, which carries no data and whose answer is ignored.
    EXPECT_EQ(to_hex(fake.bus->command(1)), "80ae000110001000" + to_hex(Bytes(c.begin() + 16, c.end())));
    EXPECT_EQ(to_hex(fake.bus->command(2)), "80ae000200001000");
    EXPECT_EQ(process().cipher.held_count, 0u);
    EXPECT_EQ(process().cipher.padding, 0u);
}

// With padding on, the last byte k must be from 1 to 16 and the last k bytes must all equal k.
// Anything else fails, and the decryption stays open with its block still held.
TEST_F(CipherTest, DecryptFinalAcceptsOnlySoundPadding) {
    struct Case {
        const char* last_block;
        ULONG padding;
        ULONG rc;
        std::size_t len;
    };
    // 01 strips one byte and leaves 15; sixteen bytes of 10 leave nothing. 0x11 is 17, more than a
    // block. In the row starting 0f, k is 16, but the first byte breaks the run. Without padding
    // the same kind of ending is plain data.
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
        // After a refused round the context still holds a block; this start empties it for the
        // next case.
        init_decrypt(c.padding);
        Bytes in = seq(16);
        BYTE out[16];
        ULONG n = sizeof out;
        // 16 bytes are held whole, so this sends nothing and the commands counted below belong to
        // the final alone.
        ASSERT_EQ(SKF_DecryptUpdate(hkey, in.data(), 16, out, &n), 0u);
        const Bytes answer = hex(c.last_block);
        key = [&](const Sent& s) { return s.p2 == 0x01 ? ok_answer(answer) : ok_answer(); };
        std::memset(out, 0xEE, sizeof out);
        n = 0xDEAD;
        EXPECT_EQ(SKF_DecryptFinal(hkey, out, &n), c.rc) << c.last_block;
        if (c.rc == 0) {
            EXPECT_EQ(n, c.len) << c.last_block;
            // Two hex characters for each byte, so the prefix has twice the length.
            EXPECT_EQ(to_hex(out, c.len), std::string(c.last_block).substr(0, 2 * c.len)) << c.last_block;
            EXPECT_EQ(count(), 2u) << c.last_block;  // the block, then the finish
        } else {
            EXPECT_EQ(count(), 1u) << c.last_block;  // no finish: the caller may retry
            EXPECT_EQ(process().cipher.held_count, 16u) << c.last_block;
            // The padding setting must survive along with the held block, or a second try would
            // judge it by other rules.
            EXPECT_EQ(process().cipher.padding, c.padding) << c.last_block;
        }
        clear();
        // The previous function refers to this round's local answer, so it is replaced before the
        // next start uses it.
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
    // 24 bytes send one block and hold 8, which is no whole block. The final then fails without
    // sending anything and leaves the 8 bytes where they were.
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
    // 20 bytes padded to the next whole block give 32. The update alone would give 16 and the
    // final another 16.
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(SKF_EncryptUpdate(hkey, d.data(), 20, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(SKF_EncryptFinal(hkey, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    // The 20 bytes passed to the queries were measured but not taken in; otherwise 4 of them would
    // be held now.
    EXPECT_EQ(process().cipher.held_count, 0u);
    EXPECT_EQ(process().cipher.padding, 1u);
    init_decrypt(1);
    Bytes c = seq(32);
    EXPECT_EQ(SKF_DecryptUpdate(hkey, c.data(), 32, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(SKF_DecryptFinal(hkey, nullptr, &n), 0u);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(SKF_Decrypt(hkey, c.data(), 32, nullptr, &n), 0u);
    // The whole input length is given, since the size of the padding is not known before the last
    // block is decrypted.
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(process().cipher.held_count, 0u);
}

// A blocks answer must be exactly as long as its data. One byte less, one more and none at all are
// tried on the update and the final of an encryption and on the final of a decryption.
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
        // Swapped in after the start, so the update is the first call to meet the bad answers.
        key = c.key;
        Bytes d = seq(32);
        Bytes out(48);
        ULONG n = 48;
        EXPECT_EQ(SKF_EncryptUpdate(hkey, d.data(), 32, out.data(), &n), 0x0A000003u) << c.what;
        EXPECT_EQ(SKF_EncryptFinal(hkey, out.data(), &n), 0x0A000003u) << c.what;
        init_decrypt(0);
        // The start above still ran under the bad answers and had to succeed, so the length of its
        // answer is not judged. The update gets sound answers, though with 16 bytes it only holds
        // them.
        key = [](const Sent& s) { return ok_answer(xored(s.data)); };
        ASSERT_EQ(SKF_DecryptUpdate(hkey, d.data(), 16, out.data(), &n), 0u);
        key = c.key;
        EXPECT_EQ(SKF_DecryptFinal(hkey, out.data(), &n), 0x0A000003u) << c.what;
        // The block is kept after a bad answer, just as it is after bad padding.
        EXPECT_EQ(process().cipher.held_count, 16u) << c.what;
        key = [](const Sent& s) { return ok_answer(xored(s.data)); };
    }
}

TEST_F(CipherTest, KeyRefusalsAndWrongHandles) {
    key = [](const Sent&) { return status_answer(0x04); };
    EXPECT_EQ(SKF_EncryptInit(hkey, param(0)), 0x0A000004u);
    EXPECT_EQ(process().cipher.padding, 0u);  // the context was reset before the command
    // A live handle of the wrong kind, made in the table directly so that no digest start is sent.
    HandleRecord* hash = process().handles.create(HandleKind::hash);
    clear();
    EXPECT_EQ(SKF_EncryptInit(hash, param(0)), 0x0A000005u);
    // The handle is checked before the pointers: an unknown handle with null arguments gives
    // 0x0A000005, and a good handle with null arguments gives 0x0A000006.
    EXPECT_EQ(SKF_DecryptFinal(reinterpret_cast<HANDLE>(0x1234), nullptr, nullptr), 0x0A000005u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(SKF_EncryptUpdate(hkey, nullptr, 0, nullptr, nullptr), 0x0A000006u);
    EXPECT_EQ(SKF_Decrypt(hkey, nullptr, 0, nullptr, nullptr), 0x0A000006u);
    // The one-shot call was made, but the log names the update, which is where the arguments are
    // checked.
    EXPECT_EQ(fake.debug->lines.back(), "SKF_DecryptUpdate, warning!! input pointer parameter is NULL, return!! \n");
}

// ------------------------------------------------------------ digest

class DigestTest : public SymmetricTest {
protected:
    // Opens a digest without key or identity and forgets its command, so a test counts only what
    // it sends itself.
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
    // The last piece is what remains, 5000 - 4064 = 936. A length of exactly 2032 gives one
    // command with no empty one after it, and zero gives none.
    const Case cases[] = {{5000, {2032, 2032, 936}}, {2032, {2032}}, {0, {}}, {1, {1}}};
    HANDLE h = start(1);
    for (const Case& c : cases) {
        clear();
        Bytes d = seq(c.len);
        BYTE dummy = 0;
        // The empty vector may have no address to give, so a dummy byte stands in for it.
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
    key = [](const Sent&) { return status_answer(0x13); };
    Bytes d = seq(5000);
    EXPECT_EQ(SKF_DigestUpdate(h, d.data(), 5000), 0x0A000013u);
    // Three pieces were due, but the first refusal stops the loop and its status is the result.
    EXPECT_EQ(count(), 1u);
}

TEST_F(DigestTest, StartLayouts) {
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    for (int i = 0; i < 32; ++i) {
        // A 256-bit value takes the right half of the 64-byte field, so the first 32 bytes stay
        // zero and must not be sent.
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
    // Key and identity count only for algorithm 1, and the key only when there is an identity. The
    // identity's length goes ahead of it in four bytes, 10 00 00 00 for 16. The key goes as 00 01,
    // X and Y, which adds 66 bytes.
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
        EXPECT_EQ(s.lc, c.data.size() / 2) << c.what;
        EXPECT_EQ(to_hex(s.data), c.data) << c.what;
        const HandleRecord* r = process().handles.find(h, HandleKind::hash);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->alg_id, c.alg);
        EXPECT_EQ(r->dev, dev);
    }
    EXPECT_EQ(sent(0).lc, 4);
}

TEST_F(DigestTest, StartsThatCannotBeSentAreRefused) {
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    ECCPUBLICKEYBLOB wide{};
    wide.BitLen = 512;  // would read past its coordinate fields
    Bytes id(2100, 0x41);
    HANDLE h = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(SKF_DigestInit(dev, 1, &pub, nullptr, 16, &h), 0x0A000006u);
    // The part before the identity is 4 + 2 + 64 + 4 = 74 bytes with a key and 8 without. Up to
    // the limit of 2037 that leaves 1963 and 2029 bytes, so 1964 and 2030 are each one too many.
    EXPECT_EQ(SKF_DigestInit(dev, 1, &pub, id.data(), 1964, &h), 0x0A000006u);
    EXPECT_EQ(SKF_DigestInit(dev, 1, nullptr, id.data(), 2030, &h), 0x0A000006u);
    EXPECT_EQ(SKF_DigestInit(dev, 1, &wide, id.data(), 16, &h), 0x0A000006u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(0x77));
    EXPECT_EQ(fake.debug->lines.size(), 4u);
    EXPECT_EQ(fake.debug->lines[0], "SKF_DigestInit, warning!! input pointer parameter is NULL, return!! \n");
    // The largest that fit go out whole.
    ASSERT_EQ(SKF_DigestInit(dev, 1, &pub, id.data(), 1963, &h), 0u);
    ASSERT_EQ(SKF_DigestInit(dev, 1, nullptr, id.data(), 2029, &h), 0u);
    EXPECT_EQ(sent(0).lc, 2037);
    EXPECT_EQ(sent(1).lc, 2037);
}

TEST_F(DigestTest, FailedStartHandsNothingOut) {
    key = [](const Sent&) { return status_answer(0x04); };
    HANDLE h = reinterpret_cast<HANDLE>(0x77);
    // Compared after the refused start: no record may remain for a handle the caller never
    // received.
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
    // 0x99 is not refused here, because the scripted key accepts its start; the length then falls
    // back to 32.
    for (const Case c : {Case{2, 20}, Case{1, 32}, Case{4, 32}, Case{0x99, 32}}) {
        HANDLE h = start(c.alg);
        ULONG n = 0;
        EXPECT_EQ(SKF_DigestFinal(h, nullptr, &n), 0u);
        EXPECT_EQ(n, c.len);
        n = 0;
        BYTE d[1];
        // The one-shot query must not feed the data or finish the digest, since the handle is used
        // for a real final below.
        EXPECT_EQ(SKF_Digest(h, d, 1, nullptr, &n), 0u);
        EXPECT_EQ(n, c.len);
        EXPECT_EQ(count(), 0u);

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
        // The answer has a four-byte length in front of the digest, so 24 or 36 bytes are asked
        // for.
        EXPECT_EQ(s.le, c.len + 4);
        clear();
        // Releases the reference to this round's answer before the next start is sent.
        key = [](const Sent&) { return ok_answer(); };
    }
}

TEST_F(DigestTest, FinalAnswersOfTheWrongShapeAreNotTrusted) {
    HANDLE h = start(2);
    // Too short, claiming another length, one byte too long.
    for (Bytes b : {hex("14000000"), hex("15000000"), hex("1400000000")}) {
        // 14 00 00 00 is padded to 23 bytes, one short of 4 + 20. 15 00 00 00 gets the right size
        // of 24 but claims 21. The five-byte one becomes 25, one too long.
        b.resize(b.size() == 4 ? (b[0] == 0x14 ? 23 : 24) : 25, 0x11);
        key = [&](const Sent&) { return ok_answer(b); };
        BYTE out[32];
        std::memset(out, 0xEE, sizeof out);
        ULONG n = 0xDEAD;
        EXPECT_EQ(SKF_DigestFinal(h, out, &n), 0x0A000003u) << to_hex(b);
        // The caller's length and buffer are written only once the answer has passed.
        EXPECT_EQ(n, 0xDEADu);
        EXPECT_EQ(out[0], 0xEE);
    }
}

// ------------------------------------------------------------ MAC

class MacTest : public SymmetricTest {
protected:
    // Opens a MAC on a fresh session key of the same algorithm, which later decides the MAC's
    // length. No command is left on record.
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
    Bytes image(44);
    std::memcpy(image.data(), &p, 44);
    HANDLE m = nullptr;
    ASSERT_EQ(SKF_MacInit(k, &p, &m), 0u);
    // The layout matches the cipher starts, with BE as the instruction: identifier 02 01,
    // algorithm 02 04 00 00 and the 44 bytes of the parameter, 50 in all.
    EXPECT_EQ(to_hex(fake.bus->command(0)), "80be000032000000" "020102040000" + to_hex(image));
    const HandleRecord* r = process().handles.find(m, HandleKind::mac);
    ASSERT_NE(r, nullptr);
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
    // 2032 is 127 blocks of 16, so cutting there keeps each command to whole blocks. Zero bytes
    // give one empty command here, where a digest update gives none.
    const Case cases[] = {{32, {32}}, {0, {0}}, {2032, {2032}}, {4080, {2032, 2032, 16}}};
    for (const Case& c : cases) {
        clear();
        // One byte more than is passed, so that the pointer is real for a length of zero.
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
    // Unlike the cipher updates, this one has no hold for a partial block, so 15 bytes are refused
    // at once.
    EXPECT_EQ(SKF_MacUpdate(m, d.data(), 15), 0x0A000006u);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(fake.debug->lines.back(), "SKF_MacUpdate, warning!! input pointer parameter is NULL, return!! \n");
}

TEST_F(MacTest, FinalLengths) {
    for (ULONG alg : {0x1001u, 0x1002u, 0x402u, 0x401u}) {
        HANDLE m = mac(alg);
        // The length follows from the algorithm of the session key, and no command is needed to
        // learn it.
        const ULONG expect = alg == 0x1001 || alg == 0x1002 ? 8 : 16;
        ULONG n = 0;
        EXPECT_EQ(SKF_MacFinal(m, nullptr, &n), 0u);
        EXPECT_EQ(n, expect);
        n = 0;
        Bytes d = seq(16);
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
    // A 16-byte MAC needs an answer of exactly 16 bytes. An 8-byte one accepts 8 or 16, of which
    // the first 8 count; 7, 9 and 15 are refused.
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
        EXPECT_EQ(to_hex(fake.bus->command(0)), "80be000200001000");
        const std::size_t len = c.alg == 0x402 ? 16 : 8;
        // The length is known from the algorithm before the answer is judged, so it is set even
        // when the call fails. A digest final leaves it alone in that case.
        EXPECT_EQ(n, len) << "the length is given whatever the answer";
        if (c.rc == 0) {
            EXPECT_EQ(to_hex(out, len), c.mac) << c.answer;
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
        ULONG n = len - 1;
        EXPECT_EQ(SKF_MacFinal(m, out, &n), 0x0A000020u);
        // The caller learns the size to provide. Since nothing was sent, the key has not been told
        // to finish the MAC.
        EXPECT_EQ(n, len);
        EXPECT_EQ(count(), 0u);
        EXPECT_EQ(out[0], 0xEE);
    }
}

}  // namespace
}  // namespace zeph
