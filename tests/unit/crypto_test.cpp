// Known answers for the library's own SM4 and SHA-1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <string>
#include <vector>

#include "channel/sha1.h"
#include "channel/sm4.h"
#include "frame/secret.h"
#include "support/fake_platform.h"

namespace zeph {
namespace {

using test::Bytes;
using test::hex;
using test::to_hex;

// GB/T 32907, appendix A: key = plaintext.
TEST(Sm4, StandardExampleEncryptsAndDecrypts) {
    // The block starts as a copy of the key and is changed in place, while the key itself stays
    // untouched and serves as the expected plaintext after decryption.
    const auto key = hex("0123456789abcdeffedcba9876543210");
    auto block = key;
    sm4::ecb_encrypt(key.data(), block.data(), block.size());
    EXPECT_EQ(to_hex(block), "681edf34d206965e86b3e94f536e4246");
    sm4::ecb_decrypt(key.data(), block.data(), block.size());
    EXPECT_EQ(block, key);
}

// GB/T 32907, appendix A: the same block encrypted a million times.
TEST(Sm4, StandardExampleMillionRounds) {
    const auto key = hex("0123456789abcdeffedcba9876543210");
    auto block = key;
    // The round keys are expanded once, outside the loop. Each round then takes the output of the
    // one before as its input, in place, so a single wrong round would spoil the final value.
    const sm4::Schedule s(key.data());
    for (int i = 0; i < 1000000; ++i) s.encrypt_block(block.data(), block.data());
    EXPECT_EQ(to_hex(block), "595298c7c6fd271f0402f804c33d3f66");
}

// Seventeen bytes are one whole block and one byte. Even the whole block stays as it was: a length
// that is no multiple of 16 means nothing is encrypted, and no padding is added.
TEST(Sm4, EcbLeavesBuffersOfPartialBlocksAlone) {
    const auto key = hex("0123456789abcdeffedcba9876543210");
    auto buf = hex("000102030405060708090a0b0c0d0e0f10");
    const auto before = buf;
    sm4::ecb_encrypt(key.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, before);
}

// Each implementation on its own (the library uses the fastest one the CPU
// has): the standard example, the fused first block, and agreement with the
// portable one over the 8-, 4- and 1-block paths, both ways.
TEST(Sm4, ImplementationsAgree) {
    std::vector<const sm4::impl::Ops*> impls{&sm4::impl::portable()};
    // A null result means this implementation cannot be used here; the portable one is then tested
    // alone.
    if (sm4::impl::aesni() != nullptr) impls.push_back(sm4::impl::aesni());
    // The cipher's fixed system parameters. The expand functions take key words already XORed with
    // them, so the test has to do that step itself.
    constexpr std::uint32_t fk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};
    // Reads the key as four words, high byte first: 01 23 45 67 becomes 0x01234567 before the XOR.
    auto key_words = [&](const Bytes& key, std::uint32_t w[4]) {
        for (int i = 0; i < 4; ++i)
            w[i] = ((std::uint32_t{key[4 * i]} << 24) | (std::uint32_t{key[4 * i + 1]} << 16) |
                    (std::uint32_t{key[4 * i + 2]} << 8) | key[4 * i + 3]) ^ fk[i];
    };
    const auto std_key = hex("0123456789abcdeffedcba9876543210");
    std::uint32_t seed = 1;
    // The fixed seed gives the same data on every run. Bits 16 to 23 are used because the low bits
    // of such a generator repeat after very few steps.
    auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
    for (const sm4::impl::Ops* ops : impls) {
        SCOPED_TRACE(ops->name);
        std::uint32_t w[4], rk[32], rk_fused[32];
        key_words(std_key, w);
        std::uint8_t out[16];
        // One call yields both the round keys and the first encrypted block. The keys must equal
        // those from the plain expand below, or later blocks would be encrypted under a different
        // schedule than the first.
        ops->expand_encrypt(w, rk_fused, std_key.data(), out);
        EXPECT_EQ(to_hex(out, 16), "681edf34d206965e86b3e94f536e4246");
        ops->expand(w, rk);
        EXPECT_EQ(std::memcmp(rk, rk_fused, sizeof rk), 0);
        // The flag true means decrypt. Decryption takes the same round keys in the same order as
        // encryption, so one expansion serves both ways.
        ops->crypt(rk, true, out, out, 1);
        EXPECT_EQ(to_hex(out, 16), to_hex(std_key));

        // The counts mix the paths: 3 needs single blocks only, 5 is 4 + 1, and 13 is 8 + 4 + 1.
        for (std::size_t blocks : {1u, 3u, 4u, 5u, 8u, 13u}) {
            Bytes key(16), data(16 * blocks);
            for (auto& b : key) b = next();
            for (auto& b : data) b = next();
            key_words(key, w);
            std::uint32_t prk[32];
            sm4::impl::portable().expand(w, prk);
            Bytes want(data.size()), got(data.size());
            sm4::impl::portable().crypt(prk, false, data.data(), want.data(), blocks);
            ops->expand(w, rk);
            ops->crypt(rk, false, data.data(), got.data(), blocks);
            EXPECT_EQ(got, want) << blocks;
            // Source and target are the same buffer, so a path that overwrote input it had not
            // read yet would fail here.
            ops->crypt(rk, true, got.data(), got.data(), blocks);
            EXPECT_EQ(got, data) << blocks;
        }
    }
}

// FIPS 180 examples.
TEST(Sha1, FipsExamples) {
    struct Case {
        std::string msg;
        const char* digest;
    };
    // The second message is 56 bytes long. With the 0x80 mark and the eight length bytes that
    // makes 65, one more than a 64-byte block, so its padding spills into a second block. The
    // empty message is padding alone.
    const Case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        const auto d = sha1::hash(reinterpret_cast<const std::uint8_t*>(c.msg.data()), c.msg.size());
        EXPECT_EQ(to_hex(d.data(), d.size()), c.digest) << c.msg.substr(0, 20);
    }
}

// The PIN's digest is a Secret, so it is wiped however its holder leaves.
static_assert(std::is_same_v<sha1::Digest, Secret<20>>);

TEST(SecretTest, WipesItsBytesWhenItGoes) {
    // The object is built in memory that the test owns, so the bytes can still be looked at after
    // the destructor has been run by hand.
    alignas(Secret<20>) unsigned char storage[sizeof(Secret<20>)];
    auto* secret = new (storage) Secret<20>();
    std::memset(secret->data(), 0xA5, secret->size());
    Secret<20> copy(*secret);
    EXPECT_EQ(copy[19], 0xA5);
    secret->~Secret<20>();
    for (unsigned char b : storage) EXPECT_EQ(b, 0);
    // And the digest of a PIN is one.
    const std::uint8_t pin[16] = {'1', '2', '3', '4', '5', '6'};
    {
        auto* d = new (storage) sha1::Digest(sha1::hash(pin, sizeof pin));
        // Shows that the digest really was in the storage; otherwise the zeros found afterwards
        // would prove nothing.
        EXPECT_NE(std::count(storage, storage + sizeof storage, 0), static_cast<long>(sizeof storage));
        d->~Secret<20>();
    }
    for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace zeph
