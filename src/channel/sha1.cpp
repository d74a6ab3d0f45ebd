/*
 * Computes a SHA-1 digest in one call over a complete message. hash() feeds the whole 64-byte
 * blocks to compress() straight from the input, then pads the remainder in a local buffer, and
 * compress() folds each block into the five-word state h. Blocks must go in message order, since
 * each starts from the state the last one left.
 */
#include "channel/sha1.h"

#include <cstring>

#include "frame/secret.h"

namespace zeph::sha1 {
namespace {

// n must stay within 1..31, since a shift by 32 is undefined; the calls use 1, 5 and 30.
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(std::uint32_t h[5], const std::uint8_t block[64]) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = (static_cast<std::uint32_t>(block[4 * i]) << 24) | (static_cast<std::uint32_t>(block[4 * i + 1]) << 16) |
               (static_cast<std::uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    // The first 16 words are the message block itself, so the schedule is as secret as the input.
    wipe(w, sizeof w);
}

}  // namespace

Digest hash(const std::uint8_t* data, std::size_t len) {
    std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::size_t off = 0;
    // off grows only while 64 bytes are left, so len - off cannot wrap below zero.
    for (; len - off >= 64; off += 64) compress(h, data + off);
    std::uint8_t tail[128] = {};
    const std::size_t rest = len - off;
    // The guard keeps a null data pointer with len 0 away from memcpy.
    if (rest != 0) std::memcpy(tail, data + off, rest);
    tail[rest] = 0x80;
    // The 80 byte and the 8-byte bit count need 9 bytes: a rest of 55 just fits one block, 56
    // needs a second.
    const std::size_t tail_len = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(len) * 8;
    // The bit count goes last, high byte first: 3 bytes give 24 bits, so tail[63] is 0x18.
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(h, tail);
    if (tail_len == 128) compress(h, tail + 64);
    wipe(tail, sizeof tail);
    Digest out;
    // Byte by byte through a volatile pointer: merged into wider stores, the
    // digest is first put together in stack scratch that nothing wipes.
    volatile std::uint8_t* o = out.data();
    for (int i = 0; i < 5; ++i) {
        o[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
        o[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
        o[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
        o[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
    }
    wipe(h, sizeof h);
    return out;
}

}  // namespace zeph::sha1
