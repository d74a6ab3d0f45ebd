// RSA key pairs, RSA operations and random numbers on the scripted key: key
// image offsets, part selectors, chunking, and the checks on what comes back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "container_fixture.h"

namespace zeph::test {
namespace {

// Two bytes, low byte first, as the commands carry lengths, offsets and bit lengths: 1024 is
// 0x0400 and gives "0004". Higher bits of v are dropped.
std::string u16(std::size_t v) { return to_hex(Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); }

// A private-key blob whose every byte tells its position.
RSAPRIVATEKEYBLOB patterned_blob(ULONG bits) {
    RSAPRIVATEKEYBLOB b;
    auto* p = reinterpret_cast<std::uint8_t*>(&b);
    // 31 is odd, so 256 bytes in a row are all different, and a component read a few bytes off its
    // place fails the comparison.
    for (std::size_t i = 0; i < sizeof b; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + 7);
    b.AlgID = 0;
    b.BitLen = bits;
    return b;
}

// offset and length place a component in the key's image, which is packed for the key size;
// field_end places it in the blob, whose fields have a fixed size.
struct Part {
    std::size_t offset, length, field_end;  // field_end: offset in the blob just past its field
};

// The eight components in image order for a 1024-bit (n 128) or 2048-bit key.
std::vector<Part> image(std::size_t n) {
    const std::size_t h = n / 2;
    // Image offsets for n of 128 run 0, 128, 132, 260, 324 and so on; for 256 they run 0, 256,
    // 260, 516, 644. The field ends do not depend on n: the modulus field follows eight header
    // bytes and holds 256, so it ends at 264.
    return {{0, n, 8 + 256},
            {n, 4, 264 + 4},
            {n + 4, n, 268 + 256},
            {2 * n + 4, h, 524 + 128},
            {2 * n + 4 + h, h, 652 + 128},
            {2 * n + 4 + 2 * h, h, 780 + 128},
            {2 * n + 4 + 3 * h, h, 908 + 128},
            {2 * n + 4 + 4 * h, h, 1036 + 128}};
}

std::string field_tail(const void* blob, const Part& part) {
    // Components are right-aligned in their fields: a 1024-bit modulus has its 128 bytes at
    // 136..263 of the blob, while a 2048-bit one fills 8..263.
    return to_hex(static_cast<const std::uint8_t*>(blob) + part.field_end - part.length, part.length);
}

class RsaTest : public KeysFixture {};

TEST_F(RsaTest, GenerateInAContainerFillsTheModulusFromTheEnd) {
    // The answer is the bit length, low byte first, then n bytes of modulus and 4 of exponent: 2 +
    // 128 + 4 is 134, the length asked for below.
    Bytes answer = hex("0004");
    for (int i = 0; i < 128; ++i) answer.push_back(static_cast<std::uint8_t>(0x80 + i));
    for (std::uint8_t b : hex("00010001")) answer.push_back(b);
    answer_ok();
    answer_ok(1, answer);
    RSAPUBLICKEYBLOB blob;
    // 0xEE is a marker: the zeros expected in the front half of Modulus show that the call cleared
    // them, and in the refusal tests an intact marker shows that the blob was not written.
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), 0u);
    EXPECT_EQ(sent(0), "8052010006000000" "0102" "0304" "0004");
    EXPECT_EQ(sent(1), "8088010004008600" "0102" "0304");  // Le 134
    EXPECT_EQ(blob.AlgID, 0u);
    EXPECT_EQ(blob.BitLen, 1024u);
    EXPECT_EQ(to_hex(blob.Modulus, 128), std::string(256, '0'));
    EXPECT_EQ(to_hex(blob.Modulus + 128, 128), to_hex(answer.data() + 2, 128));
    EXPECT_EQ(to_hex(blob.PublicExponent, 4), "00010001");

    fake.bus->written.clear();
    answer_ok();
    answer_ok(1, Bytes(262, 1));
    EXPECT_EQ(SKF_GenRSAKeyPairMORV(container, 2048, 0, &blob), 0u);
    EXPECT_EQ(header(1), "8088000004000601");  // the encryption pair, Le 262
}

TEST_F(RsaTest, GenerateRefusals) {
    RSAPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    EXPECT_EQ(SKF_GenRSAKeyPair(container, 1024, nullptr), 0x0A000006u);
    // SKF_GenRSAKeyPair passes its work on, so the debug line carries the name of the function it
    // calls.
    EXPECT_TRUE(debug_names("SKF_GenRSAKeyPairMORV"));
    EXPECT_EQ(SKF_GenRSAKeyPair(container, 4096, &blob), 0x0A000006u);  // would not fit the blob
    EXPECT_EQ(SKF_GenRSAKeyPair(app, 1024, &blob), 0x0A000005u);
    EXPECT_EQ(sent_count(), 0u);

    answer_ok();
    answer_ok(1, Bytes(133, 1));  // one byte short of 2 + 128 + 4
    EXPECT_EQ(SKF_GenRSAKeyPair(container, 1024, &blob), 0x0A000003u);
    EXPECT_EQ(blob.BitLen, 0xEEEEEEEEu);
}

TEST_F(RsaTest, GenerateOutsideReadsEachComponentAtItsImageOffset) {
    struct Case {
        ULONG bits;
        std::vector<std::pair<std::size_t, std::size_t>> reads;  // offset, length
    };
    const Case cases[] = {
        {2048, {{0, 256}, {256, 4}, {260, 256}, {516, 128}, {644, 128}, {772, 128}, {900, 128}, {1028, 128}}},
        {1024, {{0, 128}, {128, 4}, {132, 128}, {260, 64}, {324, 64}, {388, 64}, {452, 64}, {516, 64}}},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        answer_ok();
        std::vector<Bytes> parts;
        for (std::size_t k = 0; k < c.reads.size(); ++k) {
            // Each component gets its own fill byte, 0x10 to 0x17, so a part stored in the wrong
            // field is noticed.
            parts.emplace_back(c.reads[k].second, static_cast<std::uint8_t>(0x10 + k));
            answer_ok(1, parts.back());
        }
        RSAPRIVATEKEYBLOB blob;
        std::memset(&blob, 0xEE, sizeof blob);
        ASSERT_EQ(SKF_GenExtRSAKey(dev, c.bits, &blob), 0u) << c.bits;
        EXPECT_EQ(sent(0), "8052800002000000" + u16(c.bits));
        const auto layout = image(c.bits / 8);
        for (std::size_t k = 0; k < c.reads.size(); ++k) {
            EXPECT_EQ(sent(k + 1), "805480010200" + u16(c.reads[k].second) + u16(c.reads[k].first))
                << c.bits << " part " << k;
            EXPECT_EQ(field_tail(&blob, layout[k]), to_hex(parts[k])) << c.bits << " part " << k;
        }
        EXPECT_EQ(blob.AlgID, 0u);
        EXPECT_EQ(blob.BitLen, c.bits);
        // A 2048-bit modulus fills its field, so the first byte is 0x10 from part 0; a 1024-bit
        // one starts 128 bytes in.
        EXPECT_EQ(blob.Modulus[0], c.bits == 1024 ? 0 : 0x10);  // cleared before the copy
    }
}

TEST_F(RsaTest, GenerateOutsideWithAComponentOfTheWrongLengthLeavesTheBlob) {
    answer_ok();
    answer_ok(1, Bytes(128, 1));
    answer_ok(1, Bytes(3, 1));  // the public exponent is 4 bytes
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    EXPECT_EQ(SKF_GenExtRSAKey(dev, 1024, &blob), 0x0A000003u);
    // The modulus had arrived in full, yet BitLen keeps its marker: the blob is not touched until
    // the components have passed their checks. The three commands are the start and two reads, so
    // no further part is asked for.
    EXPECT_EQ(blob.BitLen, 0xEEEEEEEEu);
    EXPECT_EQ(sent_count(), 3u);
}

TEST_F(RsaTest, PlainImportSendsTheSelectedComponents) {
    struct Case {
        ULONG bits;
        ULONG part;
        std::vector<std::size_t> components;
    };
    // Selector 1 picks the modulus and public exponent, 2 the component after them, 3 the five
    // half-length ones, and 0 all eight. 0x105 has the low byte 5, which selects no single group,
    // and is treated like 0.
    const Case cases[] = {
        {1024, 1, {0, 1}},
        {1024, 2, {2}},
        {1024, 3, {3, 4, 5, 6, 7}},
        {1024, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {2048, 0x105, {0, 1, 2, 3, 4, 5, 6, 7}},  // unknown selector, and only the low byte counts
        {2048, 2, {2}},
        {1536, 1, {0, 1}},  // not 1024: laid out as 2048
        {1536, 3, {3, 4, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        answer_ok(1 + c.components.size());
        RSAPRIVATEKEYBLOB blob = patterned_blob(c.bits);
        ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 0, c.part), 0u) << c.bits << "/" << c.part;
        ASSERT_EQ(sent_count(), 1 + c.components.size()) << c.bits << "/" << c.part;
        // The start command carries the blob's own bit length, 1536 included, even where the
        // layout used is that for 2048.
        EXPECT_EQ(sent(0), "80d8000006000000" "0102" "0304" + u16(c.bits));
        const auto layout = image(c.bits == 1024 ? 128 : 256);
        for (std::size_t i = 0; i < c.components.size(); ++i) {
            const Part& part = layout[c.components[i]];
            // The data is two ids and an offset of two bytes each, then the component, hence 6
            // more than its length: 134 for a 1024-bit modulus.
            EXPECT_EQ(sent(i + 1), "80d80001" + u16(6 + part.length) + "0000" "0102" "0304" + u16(part.offset) +
                                       field_tail(&blob, part))
                << c.bits << "/" << c.part << " component " << c.components[i];
        }
    }
    // SKF_ImportRSAKey is the whole key, signature pair here.
    fake.bus->written.clear();
    answer_ok(9);
    RSAPRIVATEKEYBLOB blob = patterned_blob(2048);
    EXPECT_EQ(SKF_ImportRSAKey(container, &blob, 1), 0u);
    EXPECT_EQ(sent_count(), 9u);
    EXPECT_EQ(header(8), "80d80101" + u16(6 + 128) + "0000");
    EXPECT_EQ(SKF_ImportRSAKey(container, nullptr, 1), 0x0A000006u);
    EXPECT_TRUE(debug_names("SKF_ImportRSAKeySeparate"));
}

TEST_F(RsaTest, PartTwoSendsTheStartAndOneWriteAtNPlusFour) {
    answer_ok(2);
    RSAPRIVATEKEYBLOB blob = patterned_blob(2048);
    ASSERT_EQ(SKF_ImportRSAKeySeparate(container, &blob, 1, 2), 0u);
    ASSERT_EQ(sent_count(), 2u);
    // Skipping 16 hex digits passes the eight-byte header; the 12 taken are the two ids and the
    // offset, 260 or 0x0104.
    EXPECT_EQ(sent(1).substr(16, 12), "0102" "0304" "0401");  // offset 260
}

class EnvelopedImportTest : public KeysFixture {
protected:
    // Unwrap answer: session key 0x0605.
    void script_unwrap() { answer_ok(1, hex("0506")); }
};

TEST_F(EnvelopedImportTest, DataIsSentIn256ByteChunks) {
    struct Case {
        std::size_t len;
        std::vector<std::size_t> chunks;
    };
    // Zero bytes still need the start and finish commands, only no chunk; 512 gives two full
    // chunks and no empty third.
    const Case cases[] = {{600, {256, 256, 88}}, {512, {256, 256}}, {1, {1}}, {0, {}}};
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    Bytes wrapped(128, 0x77);
    for (const Case& c : cases) {
        fake.bus->written.clear();
        const std::size_t live = process().handles.live();
        script_unwrap();
        answer_ok(1 + c.chunks.size() + 1 + 1);
        ASSERT_EQ(SKF_ImportRSAKeyPair(container, 0x401, wrapped.data(), 128, data.data(), static_cast<ULONG>(c.len)),
                  0u)
            << c.len;
        ASSERT_EQ(sent_count(), 1 + 1 + c.chunks.size() + 1 + 1) << c.len;
        // Length 0x88 is 136: two ids of two bytes, the algorithm 0x401 in four, low byte first,
        // and 128 wrapped bytes. The answer asked for is the two-byte key id.
        EXPECT_EQ(sent(0), "80a0010088000200" "0102" "0304" "01040000" + to_hex(wrapped));
        EXPECT_EQ(sent(1), "805e000002000000" + u16(c.len));
        std::size_t off = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(sent(2 + i), "805e0001" + u16(2 + c.chunks[i]) + "0000" + u16(off) + to_hex(data.data() + off, c.chunks[i]))
                << c.len;
            off += c.chunks[i];
        }
        const std::size_t fin = 2 + c.chunks.size();
        EXPECT_EQ(sent(fin), "805e00020a000000" "0102" "0304" "0506" "01040000");
        EXPECT_EQ(sent(fin + 1), "80c4000002000000" "0506");  // the unwrapped key is released
        // The unwrapped key must not stay in the handle table after the call, or each import would
        // leave one more entry.
        EXPECT_EQ(process().handles.live(), live);
    }
}

TEST_F(EnvelopedImportTest, TheUnwrappedKeyIsReleasedOnEveryFailureAfterTheUnwrap) {
    Bytes data(600), wrapped(128);
    // Fail the start, the second chunk, the finish.
    for (std::size_t fail_at : {1u, 3u, 5u}) {
        fake.bus->written.clear();
        fake.bus->script.clear();
        const std::size_t live = process().handles.live();
        script_unwrap();
        // fail_at is the index of the command that fails: 0 is the unwrap, 1 the start, 2 to 4 the
        // chunks of 600 bytes, 5 the finish. The commands between the unwrap and that one succeed.
        for (std::size_t i = 1; i < fail_at; ++i) answer_ok();
        answer_status(0x0006);
        answer_ok();  // the release
        // The caller gets the error of the command that failed; the release succeeds afterwards
        // and does not replace it.
        EXPECT_EQ(SKF_ImportRSAKeyPair(container, 0x401, wrapped.data(), 128, data.data(), 600), 0x0A000006u)
            << fail_at;
        ASSERT_EQ(sent_count(), fail_at + 2) << fail_at;
        EXPECT_EQ(sent(fail_at + 1), "80c4000002000000" "0506") << fail_at;
        EXPECT_EQ(process().handles.live(), live) << fail_at;
    }
    // A refused unwrap has nothing to release.
    fake.bus->written.clear();
    answer_status(0x001B);
    EXPECT_EQ(SKF_ImportRSAKeyPair(container, 0x401, wrapped.data(), 128, data.data(), 600), 0x0A00001Bu);
    EXPECT_EQ(sent_count(), 1u);
}

TEST_F(EnvelopedImportTest, DataBeyondSixteenBitOffsetsIsRefused) {
    Bytes wrapped(128);
    // 65535 is the largest length two bytes can carry; 65536 would be sent as 0. The refusal comes
    // before the unwrap, so there is no key to release.
    std::vector<std::uint8_t> data(65536);
    EXPECT_EQ(SKF_ImportRSAKeyPair(container, 0x401, wrapped.data(), 128, data.data(), 65536), 0x0A000006u);
    EXPECT_TRUE(debug_names("SKF_ImportRSAKeyPair"));
    EXPECT_EQ(sent_count(), 0u);
}

TEST_F(RsaTest, RandomComesIn256ByteChunks) {
    struct Case {
        ULONG len;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {{600, {256, 256, 88}}, {512, {256, 256}}, {0, {}}};
    for (const Case& c : cases) {
        fake.bus->written.clear();
        Bytes want;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            Bytes chunk(c.chunks[i], static_cast<std::uint8_t>(0xA0 + i));
            want.insert(want.end(), chunk.begin(), chunk.end());
            answer_ok(1, chunk);
        }
        Bytes out(600, 0);
        ASSERT_EQ(SKF_GenRandom(dev, out.data(), c.len), 0u) << c.len;
        ASSERT_EQ(sent_count(), c.chunks.size()) << c.len;
        for (std::size_t i = 0; i < c.chunks.size(); ++i)
            EXPECT_EQ(sent(i), "805000000000" + u16(c.chunks[i])) << c.len;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.len), want) << c.len;
    }
}

TEST_F(RsaTest, RandomAnswerShorterThanAskedIsAnError) {
    answer_ok(1, Bytes(256, 1));
    // Of 600 bytes the second request is still for a full 256, so these 87 are short.
    answer_ok(1, Bytes(87, 2));
    Bytes out(600);
    EXPECT_EQ(SKF_GenRandom(dev, out.data(), 600), 0x0A000003u);
    EXPECT_EQ(SKF_GenRandom(dev, nullptr, 1), 0x0A000006u);
}

TEST_F(RsaTest, SignAndContainerKeyOperations) {
    // No buffer: 256 without asking the key, even for a 1024-bit key.
    Bytes data(35, 0x42);
    ULONG len = 0;
    EXPECT_EQ(SKF_RSASignData(container, data.data(), 35, nullptr, &len), 0u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(SKF_ExtKeyOperation(container, 1, 1, 1, data.data(), 35, nullptr, &len), 0u);
    EXPECT_EQ(sent_count(), 0u);

    answer_ok(1, Bytes(128, 0x33));
    Bytes sig(260);
    ASSERT_EQ(SKF_RSASignData(container, data.data(), 35, sig.data(), &len), 0u);
    EXPECT_EQ(len, 128u);
    // 0x27 is 39, the two ids and 35 data bytes; the answer length asked for is 0x0104, or 260,
    // and sig has room for that.
    EXPECT_EQ(sent(0), "8058010027000401" "0102" "0304" + to_hex(data));

    struct Case {
        ULONG mode, selector, operation;
        const char* header;
    };
    // Operation 1 uses instruction 0x56 and the others here 0x58. The selector's low byte becomes
    // the third header byte, and the fourth is 0 for mode 1 and 1 for modes 0 and 2.
    const Case cases[] = {
        {1, 1, 1, "8056010027000001"},
        {0, 0, 1, "8056000127000001"},
        {1, 0, 2, "8058000027000001"},
        {2, 0x101, 0x100, "8058010127000001"},  // low bytes only: operation 0 signs
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        answer_ok(1, Bytes(256, 1));
        Bytes out(256);
        len = 256;
        ASSERT_EQ(SKF_ExtKeyOperation(container, c.mode, c.selector, c.operation, data.data(), 35, out.data(), &len),
                  0u);
        EXPECT_EQ(header(0), c.header);
        EXPECT_EQ(len, 256u);
    }
    // An answer without data is an empty result.
    answer_ok();
    len = 9;
    EXPECT_EQ(SKF_RSASignData(container, data.data(), 35, sig.data(), &len), 0u);
    EXPECT_EQ(len, 0u);
}

TEST_F(RsaTest, InputBeyondOneCommandIsRefusedUnsent) {
    Bytes data(2038), out(260);
    ULONG len = 260;
    answer_ok(1, Bytes(256, 1));
    // The data of one command may be 2037 bytes. Container calls spend 4 on the ids, so 2033 is
    // the last length accepted and 2034 is refused; the calls without a container are refused at
    // 2038.
    EXPECT_EQ(SKF_RSASignData(container, data.data(), 2033, out.data(), &len), 0u);  // Lc 2037
    EXPECT_EQ(fake.bus->command(0).size(), 8u + 2037u);
    fake.bus->written.clear();
    EXPECT_EQ(SKF_RSASignData(container, data.data(), 2034, out.data(), &len), 0x0A000006u);
    EXPECT_EQ(SKF_ExtKeyOperation(container, 1, 1, 1, data.data(), 2034, out.data(), &len), 0x0A000006u);
    RSAPUBLICKEYBLOB pub{};
    pub.BitLen = 2048;
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, data.data(), 2038, out.data(), &len), 0x0A000006u);
    RSAPRIVATEKEYBLOB pri = patterned_blob(2048);
    EXPECT_EQ(SKF_ExtRSAPriKeyOperation(dev, &pri, data.data(), 2038, out.data(), &len), 0x0A000006u);
    // For SKF_RSAVerify it is the signature that goes to the key, so its length is the one limited
    // here.
    EXPECT_EQ(SKF_RSAVerify(dev, &pub, data.data(), 20, data.data(), 2038), 0x0A000006u);
    EXPECT_EQ(sent_count(), 0u);
}

TEST_F(RsaTest, SignAnswerLongerThanItsRoomIsRefused) {
    answer_ok(1, Bytes(261, 1));
    Bytes data(20), sig(260);
    ULONG len = 5;
    EXPECT_EQ(SKF_RSASignData(container, data.data(), 20, sig.data(), &len), 0x0A000003u);
    EXPECT_EQ(len, 5u);
}

TEST_F(RsaTest, PublicKeyOfTheTemporarySlotIsLoadedAtItsImageOffsets) {
    RSAPRIVATEKEYBLOB src = patterned_blob(1024);
    RSAPUBLICKEYBLOB pub;
    // The public blob has the same first fields as the private one, so copying its size takes over
    // BitLen, the modulus and the public exponent with their pattern.
    std::memcpy(&pub, &src, sizeof pub);
    Bytes in(128, 0x11);
    answer_ok(3);
    answer_ok(1, Bytes(128, 0x22));
    ULONG len = 0;
    // No output buffer: the operation still runs, and n is reported.
    ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), 128, nullptr, &len), 0u);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(sent_count(), 4u);
    EXPECT_EQ(sent(0), "80d8800002000000" "0004");
    // Loading into the temporary slot names no container, so the data is the two-byte offset and
    // the component: 2 + 128 is 130. The exponent follows at offset n, 128 or 0x0080.
    EXPECT_EQ(sent(1), "80d88001" + u16(130) + "0000" "0000" + to_hex(pub.Modulus + 128, 128));
    EXPECT_EQ(sent(2), "80d8800106000000" "8000" + to_hex(pub.PublicExponent, 4));
    EXPECT_EQ(sent(3), "80ea000080008000" + to_hex(in));

    // The answer must be n bytes.
    fake.bus->written.clear();
    answer_ok(3);
    answer_ok(1, Bytes(127, 0x22));
    Bytes out(128);
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, in.data(), 128, out.data(), &len), 0x0A000003u);
}

TEST_F(RsaTest, PrivateKeyOperationLoadsAllComponents) {
    RSAPRIVATEKEYBLOB key = patterned_blob(2048);
    Bytes in(256, 0x11);
    ULONG len = 0;
    // Without an output buffer this call reports n and sends nothing, whereas the public-key
    // operation still runs.
    EXPECT_EQ(SKF_ExtRSAPriKeyOperation(dev, &key, in.data(), 256, nullptr, &len), 0u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(sent_count(), 0u);

    // One start command and eight components come before the operation, so component k is sent(k +
    // 1) and the operation is header(9).
    answer_ok(9);
    answer_ok(1, Bytes(256, 0x5C));
    Bytes out(256);
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev, &key, in.data(), 256, out.data(), &len), 0u);
    ASSERT_EQ(sent_count(), 10u);
    const auto layout = image(256);
    for (std::size_t k = 0; k < 8; ++k)
        EXPECT_EQ(sent(k + 1), "80d88001" + u16(2 + layout[k].length) + "0000" + u16(layout[k].offset) +
                                   field_tail(&key, layout[k]));
    EXPECT_EQ(header(9), "80e8000000010001");
    EXPECT_EQ(out, Bytes(256, 0x5C));
}

TEST_F(RsaTest, ExportSessionKey) {
    RSAPRIVATEKEYBLOB src = patterned_blob(2048);
    RSAPUBLICKEYBLOB pub;
    std::memcpy(&pub, &src, sizeof pub);
    ULONG len = 0;
    HANDLE key = nullptr;
    const std::size_t live = process().handles.live();
    // Length only: nothing sent, no handle.
    EXPECT_EQ(SKF_RSAExportSessionKey(container, 0x401, &pub, nullptr, &len, &key), 0u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(sent_count(), 0u);

    answer_ok(3);
    // The key's answer is the two-byte key id, low byte first, then the wrapped key. The id 0x0809
    // goes into the handle record and must not reach out.
    Bytes answer = hex("0908");
    Bytes wrapped(256, 0xAB);
    answer.insert(answer.end(), wrapped.begin(), wrapped.end());
    answer_ok(1, answer);
    Bytes out(256);
    ASSERT_EQ(SKF_RSAExportSessionKey(container, 0x402, &pub, out.data(), &len, &key), 0u);
    EXPECT_EQ(out, wrapped);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(header(0), "80d8800002000000");
    EXPECT_EQ(sent(3), "805a000008000201" "0102" "0304" "02040000");
    const HandleRecord* r = process().handles.find(key, HandleKind::session_key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->key_id, 0x0809);
    EXPECT_EQ(r->alg_id, 0x402u);
    EXPECT_EQ(r->container_id, 0x0403);
    EXPECT_EQ(r->object_id, 0x0201);
    EXPECT_EQ(r->dev, dev);
    EXPECT_EQ(process().handles.live(), live + 1);

    // A refusal of the export command still reports n, and gives no handle.
    fake.bus->written.clear();
    answer_ok(3);
    answer_status(0x0004);
    HANDLE none = nullptr;
    len = 256;
    EXPECT_EQ(SKF_RSAExportSessionKey(container, 0x999, &pub, out.data(), &len, &none), 0x0A000004u);
    EXPECT_EQ(len, 256u);
    EXPECT_EQ(none, nullptr);
}

// The public-key operation's result block for 35 bytes of data on 2048 bits:
// 00 01, 218 bytes FF, 00 at 220, the data at 221..255.
class VerifyTest : public KeysFixture {
protected:
    void SetUp() override {
        KeysFixture::SetUp();
        pub.BitLen = 2048;
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x30 + i);
        block.assign(256, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[220] = 0x00;
        std::copy(data.begin(), data.end(), block.begin() + 221);
    }
    ULONG verify(const Bytes& result, std::size_t data_len) {
        fake.bus->written.clear();
        // Answers left over from an earlier call would be taken as those of the key loading, so
        // the script is emptied as well as the record of commands.
        fake.bus->script.clear();
        answer_ok(3);
        answer_ok(1, result);
        return SKF_RSAVerify(dev, &pub, data.data(), static_cast<ULONG>(data_len), sig.data(), 256);
    }
    RSAPUBLICKEYBLOB pub{};
    Bytes data = Bytes(35), sig = Bytes(256, 0x99), block;
};

TEST_F(VerifyTest, TheWholeBlockIsChecked) {
    ASSERT_EQ(verify(block, 35), 0u);
    EXPECT_EQ(sent(3), "80ea000000010001" + to_hex(sig));
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    };
    // Each case changes one byte of a good block. A zero at 219 would end the padding one byte
    // early, so the separator's place must follow from the data length and not from the first zero
    // found.
    const Case cases[] = {
        {"leading byte", 0, 0x01},  {"block type 2", 1, 0x02},       {"padding byte", 2, 0xFE},
        {"last padding byte", 219, 0x00}, {"separator", 220, 0xFF}, {"first data byte", 221, 0x31},
        {"last data byte", 255, 0x00},
    };
    for (const Case& c : cases) {
        Bytes bad = block;
        bad[c.at] = c.value;
        EXPECT_EQ(verify(bad, 35), 0x0A000001u) << c.name;
    }
    // Same data as the last 20 bytes, but the block pads for 35: not a match.
    EXPECT_EQ(verify(block, 20), 0x0A000001u);
}

TEST_F(VerifyTest, DataLengthMustLeaveRoomForThePadding) {
    // The block needs three fixed bytes and at least eight of padding, so 246 is one too many for
    // 256: it would leave seven. Empty data is refused too.
    for (std::size_t len : {0u, 246u}) {
        fake.bus->written.clear();
        Bytes big(300);
        EXPECT_EQ(SKF_RSAVerify(dev, &pub, big.data(), static_cast<ULONG>(len), sig.data(), 256), 0x0A000006u) << len;
        EXPECT_TRUE(debug_names("SKF_RSAVerify"));
        EXPECT_EQ(sent_count(), 0u);
    }
    // 245 bytes: eight padding bytes exactly.
    Bytes b(256, 0xFF);
    b[0] = 0;
    b[1] = 1;
    b[10] = 0;
    // 256 - 245 is 11, so the data starts at 11 and the padding is 2..9.
    data.assign(245, 0x61);
    std::copy(data.begin(), data.end(), b.begin() + 11);
    EXPECT_EQ(verify(b, 245), 0u);
}

TEST_F(RsaTest, RawGenerationIsNotSupported) {
    BYTE key[8];
    EXPECT_EQ(GenExtRSAKey_Raw(dev, 1024, key), 0xFFFFFFFFu);
    // A valid device handle gives the failure without a debug line, so the line found next comes
    // from the null handle. Neither call takes the lock.
    EXPECT_TRUE(fake.debug->lines.empty());
    EXPECT_EQ(GenExtRSAKey_Raw(nullptr, 1024, key), 0xFFFFFFFFu);
    EXPECT_TRUE(debug_names("GenExtRSAKey_Raw"));
    EXPECT_EQ(fake.lock->acquisitions, 0);
    EXPECT_EQ(sent_count(), 0u);
}

}  // namespace
}  // namespace zeph::test
