// Known answers for the library's own SM4 and SHA-1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/sha1.h"
#include "channel/sm4.h"
#include "support/fake_platform.h"

namespace zeph {
namespace {

using test::hex;
using test::to_hex;

// GB/T 32907, appendix A: key = plaintext.
TEST(Sm4, StandardExampleEncryptsAndDecrypts) {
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
    const sm4::Schedule s(key.data());
    for (int i = 0; i < 1000000; ++i) s.encrypt_block(block.data(), block.data());
    EXPECT_EQ(to_hex(block), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4, EcbLeavesBuffersOfPartialBlocksAlone) {
    const auto key = hex("0123456789abcdeffedcba9876543210");
    auto buf = hex("000102030405060708090a0b0c0d0e0f10");
    const auto before = buf;
    sm4::ecb_encrypt(key.data(), buf.data(), buf.size());
    EXPECT_EQ(buf, before);
}

// FIPS 180 examples.
TEST(Sha1, FipsExamples) {
    struct Case {
        std::string msg;
        const char* digest;
    };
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

}  // namespace
}  // namespace zeph
