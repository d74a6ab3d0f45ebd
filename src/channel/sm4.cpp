#include "channel/sm4.h"

#include "frame/secret.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define ZEPH_SM4_AESNI 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace zeph::sm4 {
namespace {

constexpr std::uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr std::array<std::uint32_t, 32> make_ck() {
    std::array<std::uint32_t, 32> ck{};
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 4; ++j)
            ck[static_cast<std::size_t>(i)] =
                (ck[static_cast<std::size_t>(i)] << 8) | static_cast<std::uint32_t>(((4 * i + j) * 7) & 0xff);
    return ck;
}
constexpr std::array<std::uint32_t, 32> kCk = make_ck();

// SM4's S-box and AES's are both inversion in GF(2^8) between affine maps, in
// different bases, so S(x) = post(SubBytes_AES(pre(x))) for two affine maps
// of GF(2)^8. Each map is given a nibble at a time, f(x) = lo[x & 15] ^ hi[x >> 4],
// the form a byte shuffle applies to sixteen bytes at once.
constexpr std::uint8_t kPreLo[16] = {0x01, 0x07, 0x72, 0x74, 0xe4, 0xe2, 0x97, 0x91,
                                     0x57, 0x51, 0x24, 0x22, 0xb2, 0xb4, 0xc1, 0xc7};
constexpr std::uint8_t kPreHi[16] = {0x00, 0xa2, 0x49, 0xeb, 0x09, 0xab, 0x40, 0xe2,
                                     0x12, 0xb0, 0x5b, 0xf9, 0x1b, 0xb9, 0x52, 0xf0};
constexpr std::uint8_t kPostLo[16] = {0x34, 0x08, 0x9d, 0xa1, 0xce, 0xf2, 0x67, 0x5b,
                                      0x82, 0xbe, 0x2b, 0x17, 0x78, 0x44, 0xd1, 0xed};
constexpr std::uint8_t kPostHi[16] = {0x00, 0xdc, 0xaf, 0x73, 0xdd, 0x01, 0x72, 0xae,
                                      0xbf, 0x63, 0x10, 0xcc, 0x62, 0xbe, 0xcd, 0x11};

// An affine map of GF(2)^8 as its eight columns and its constant.
struct Affine {
    std::uint8_t col[8];
    std::uint8_t c;
};

constexpr std::uint8_t nibbles(const std::uint8_t lo[16], const std::uint8_t hi[16], std::uint8_t x) {
    return static_cast<std::uint8_t>(lo[x & 15] ^ hi[x >> 4]);
}

constexpr std::uint8_t rotl8(std::uint8_t b, int k) { return static_cast<std::uint8_t>((b << k) | (b >> (8 - k))); }

// The affine step of AES's SubBytes.
constexpr std::uint8_t aes_affine(std::uint8_t b) {
    return static_cast<std::uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

constexpr Affine pre_map() {
    Affine m{};
    m.c = nibbles(kPreLo, kPreHi, 0);
    for (int j = 0; j < 8; ++j)
        m.col[j] = static_cast<std::uint8_t>(nibbles(kPreLo, kPreHi, static_cast<std::uint8_t>(1 << j)) ^ m.c);
    return m;
}

// post after AES's affine step: what follows the inversion.
constexpr Affine out_map() {
    Affine m{};
    m.c = nibbles(kPostLo, kPostHi, aes_affine(0));
    for (int j = 0; j < 8; ++j)
        m.col[j] = static_cast<std::uint8_t>(
            nibbles(kPostLo, kPostHi, aes_affine(static_cast<std::uint8_t>(1 << j))) ^ m.c);
    return m;
}

constexpr Affine kPre = pre_map();
constexpr Affine kOut = out_map();

// ---------------------------------------------------------------- portable
// Four bytes at a time in a 32-bit word, without tables or branches.

constexpr std::uint32_t kLsb = 0x01010101;

// 0xFF in each byte whose bit j is set.
constexpr std::uint32_t bit_mask(std::uint32_t x, int j) { return ((x >> j) & kLsb) * 0xFF; }

constexpr std::uint32_t affine4(const Affine& m, std::uint32_t x) {
    std::uint32_t y = m.c * kLsb;
    for (int j = 0; j < 8; ++j) y ^= bit_mask(x, j) & (m.col[j] * kLsb);
    return y;
}

// Bytewise products in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1 (AES's field).
constexpr std::uint32_t gf_mul4(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r = 0;
    for (int i = 0; i < 8; ++i) {
        r ^= a & bit_mask(b, i);
        a = ((a & 0x7F7F7F7F) << 1) ^ (((a >> 7) & kLsb) * 0x1B);
    }
    return r;
}

// x^254, the inverse (0 stays 0).
constexpr std::uint32_t gf_inv4(std::uint32_t x) {
    const std::uint32_t x2 = gf_mul4(x, x);
    const std::uint32_t x3 = gf_mul4(x2, x);
    const std::uint32_t x12 = gf_mul4(gf_mul4(x3, x3), gf_mul4(x3, x3));
    const std::uint32_t x15 = gf_mul4(x12, x3);
    std::uint32_t x240 = x15;
    for (int i = 0; i < 4; ++i) x240 = gf_mul4(x240, x240);
    return gf_mul4(gf_mul4(x240, x12), x2);
}

constexpr std::uint32_t tau(std::uint32_t a) { return affine4(kOut, gf_inv4(affine4(kPre, a))); }

// The standard's S-box, kept only to prove the maps above while compiling.
constexpr std::uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr bool maps_match_sbox() {
    for (unsigned x = 0; x < 256; ++x)
        if ((tau(x) & 0xFF) != kSbox[x]) return false;
    return true;
}
static_assert(maps_match_sbox());

inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t t_round(std::uint32_t x) {
    const std::uint32_t b = tau(x);
    return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}

inline std::uint32_t t_key(std::uint32_t x) {
    const std::uint32_t b = tau(x);
    return b ^ rotl(b, 13) ^ rotl(b, 23);
}

inline std::uint32_t load_be(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

inline void store_be(std::uint32_t v, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void portable_expand(const std::uint32_t key[4], std::uint32_t rk[32]) {
    std::uint32_t k[4] = {key[0], key[1], key[2], key[3]};
    for (std::size_t i = 0; i < 32; ++i) {
        const std::uint32_t next = k[0] ^ t_key(k[1] ^ k[2] ^ k[3] ^ kCk[i]);
        rk[i] = next;
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = next;
    }
    wipe(k, sizeof k);
}

void portable_crypt(const std::uint32_t rk[32], bool decrypt, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t blocks) {
    for (std::size_t n = 0; n < blocks; ++n, in += kBlockSize, out += kBlockSize) {
        std::uint32_t x0 = load_be(in), x1 = load_be(in + 4), x2 = load_be(in + 8), x3 = load_be(in + 12);
        for (std::size_t i = 0; i < 32; ++i) {
            const std::uint32_t x4 = x0 ^ t_round(x1 ^ x2 ^ x3 ^ rk[decrypt ? 31 - i : i]);
            x0 = x1;
            x1 = x2;
            x2 = x3;
            x3 = x4;
        }
        store_be(x3, out);
        store_be(x2, out + 4);
        store_be(x1, out + 8);
        store_be(x0, out + 12);
    }
}

void portable_expand_encrypt(const std::uint32_t key[4], std::uint32_t rk[32], const std::uint8_t in[16],
                             std::uint8_t out[16]) {
    portable_expand(key, rk);
    portable_crypt(rk, false, in, out, 1);
}

constexpr impl::Ops kPortable{"portable", portable_expand, portable_expand_encrypt, portable_crypt};

// ---------------------------------------------------------------- AES-NI
#if ZEPH_SM4_AESNI
// Words are kept in the image of pre's linear part Q (bytewise), where the
// input of AESENCLAST is a plain XOR of state words. What follows the S-box,
// post, then L, then Q for the next round, is one linear map of the word that
// commutes with byte rotations, so it is four bytewise maps M_d (a byte
// shuffle per nibble each) whose results are rotated by d bytes and summed.
// Each 32-bit lane holds a word as an integer; nothing is looked up in memory
// by a secret index.

constexpr std::uint32_t bytewise(const Affine& m, std::uint32_t w, bool with_constant) {
    std::uint32_t out = 0;
    for (int b = 0; b < 4; ++b) {
        const auto x = static_cast<std::uint8_t>(w >> (8 * b));
        std::uint8_t y = with_constant ? m.c : 0;
        for (int j = 0; j < 8; ++j)
            if ((x >> j) & 1) y ^= m.col[j];
        out |= std::uint32_t{y} << (8 * b);
    }
    return out;
}

constexpr Affine post_map() {
    Affine m{};
    m.c = nibbles(kPostLo, kPostHi, 0);
    for (int j = 0; j < 8; ++j)
        m.col[j] = static_cast<std::uint8_t>(nibbles(kPostLo, kPostHi, static_cast<std::uint8_t>(1 << j)) ^ m.c);
    return m;
}
constexpr Affine kPost = post_map();

constexpr std::uint32_t crotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
constexpr std::uint32_t l_data(std::uint32_t b) { return b ^ crotl(b, 2) ^ crotl(b, 10) ^ crotl(b, 18) ^ crotl(b, 24); }
constexpr std::uint32_t l_key(std::uint32_t b) { return b ^ crotl(b, 13) ^ crotl(b, 23); }

constexpr std::uint32_t q_word(std::uint32_t w) { return bytewise(kPre, w, false); }

constexpr std::uint8_t q_inverse(std::uint8_t y) {
    for (unsigned x = 0; x < 256; ++x)
        if (static_cast<std::uint8_t>(q_word(x)) == y) return static_cast<std::uint8_t>(x);
    return 0;
}

struct alignas(16) Table {
    std::uint8_t b[16];
    constexpr std::uint8_t& operator[](std::size_t i) { return b[i]; }
};
struct Tables {
    Table q_lo, q_hi, qi_lo, qi_hi;
    Table m_lo[4], m_hi[4], mk_lo[4], mk_hi[4];
    Table rot[4];      // byte rotation by d within each lane
    Table rot_isr[4];  // the same after undoing AESENCLAST's row shift
    Table bswap;
    std::uint32_t d, dk, cq;  // the constants the maps add, and pre's
    std::array<std::uint32_t, 32> qck;
};

template <class F>
constexpr void nibble_tables(F f, Table& lo, Table& hi) {
    for (unsigned n = 0; n < 16; ++n) {
        lo[n] = f(static_cast<std::uint8_t>(n));
        hi[n] = f(static_cast<std::uint8_t>(n << 4));
    }
}

constexpr Tables make_tables() {
    Tables t{};
    nibble_tables([](std::uint8_t x) { return static_cast<std::uint8_t>(q_word(x)); }, t.q_lo, t.q_hi);
    nibble_tables([](std::uint8_t x) { return q_inverse(x); }, t.qi_lo, t.qi_hi);
    for (int d = 0; d < 4; ++d) {
        // Byte d of what byte 0 alone becomes.
        nibble_tables(
            [d](std::uint8_t x) {
                return static_cast<std::uint8_t>(q_word(l_data(bytewise(kPost, x, false))) >> (8 * d));
            },
            t.m_lo[d], t.m_hi[d]);
        nibble_tables(
            [d](std::uint8_t x) {
                return static_cast<std::uint8_t>(q_word(l_key(bytewise(kPost, x, false))) >> (8 * d));
            },
            t.mk_lo[d], t.mk_hi[d]);
        // AESENCLAST shifts the rows of its state: byte r of column c lands in column c - r.
        constexpr std::uint8_t kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
        for (int k = 0; k < 16; ++k) {
            t.rot[d][static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((k & ~3) | ((k - d) & 3));
            t.rot_isr[d][static_cast<std::size_t>(k)] = kInvShiftRows[t.rot[d].b[k]];
        }
    }
    for (int k = 0; k < 16; ++k)
        t.bswap[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((k & ~3) | (3 - (k & 3)));
    const std::uint32_t post_c = kPost.c * kLsb;
    t.d = q_word(l_data(post_c));
    t.dk = q_word(l_key(post_c));
    t.cq = kPre.c * kLsb;
    for (std::size_t i = 0; i < 32; ++i) t.qck[i] = q_word(kCk[i]) ^ t.cq;
    return t;
}
constexpr Tables kT = make_tables();

#define ZEPH_AESNI __attribute__((target("ssse3,aes")))

ZEPH_AESNI inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
ZEPH_AESNI inline void store16(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
ZEPH_AESNI inline __m128i splat(std::uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
ZEPH_AESNI inline __m128i vec(const Table& t) { return _mm_load_si128(reinterpret_cast<const __m128i*>(t.b)); }

ZEPH_AESNI inline __m128i bytewise16(const Table& lo_t, const Table& hi_t, __m128i x) {
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(x, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    return _mm_xor_si128(_mm_shuffle_epi8(vec(lo_t), lo), _mm_shuffle_epi8(vec(hi_t), hi));
}

// Pins the grouping of an XOR chain: the compiler may not fold later
// operands into v, so the operand that comes last on the critical path is
// XORed last.
ZEPH_AESNI inline __m128i settled(__m128i v) {
    __asm__("" : "+x"(v));
    return v;
}

// The sum over d of M_d(z) rotated by d bytes, as three parts to be added to
// a base with with_base(). With all four lanes alike the rows that
// AESENCLAST shifted are alike too, and need no undoing.
struct Parts {
    __m128i t0, t1, t23;
};

// M_d(z) rotated by d bytes, z given by its nibbles.
template <bool kLanesAlike, int d>
ZEPH_AESNI inline __m128i part(const Table lo_t[4], const Table hi_t[4], __m128i lo, __m128i hi) {
    const __m128i t = _mm_xor_si128(_mm_shuffle_epi8(vec(lo_t[d]), lo), _mm_shuffle_epi8(vec(hi_t[d]), hi));
    if constexpr (d == 0 && kLanesAlike) return t;
    return _mm_shuffle_epi8(t, vec((kLanesAlike ? kT.rot : kT.rot_isr)[d]));
}

template <bool kLanesAlike>
ZEPH_AESNI inline Parts circulant(const Table lo_t[4], const Table hi_t[4], __m128i in) {
    const __m128i z = _mm_aesenclast_si128(in, _mm_setzero_si128());
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i lo = _mm_and_si128(z, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(z, 4), nibble);
    const __m128i t2 = part<kLanesAlike, 2>(lo_t, hi_t, lo, hi), t3 = part<kLanesAlike, 3>(lo_t, hi_t, lo, hi);
    return Parts{part<kLanesAlike, 0>(lo_t, hi_t, lo, hi), part<kLanesAlike, 1>(lo_t, hi_t, lo, hi),
                 settled(_mm_xor_si128(t2, t3))};
}

ZEPH_AESNI inline __m128i with_base(const Parts& p, __m128i base) {
    return _mm_xor_si128(settled(_mm_xor_si128(settled(_mm_xor_si128(p.t0, base)), p.t1)), p.t23);
}

// One chain of rounds: the next state word x0 ^ L(tau(in)) in the image of
// Q, and the next round's S-box input made from the same parts, so that no
// XOR follows the sum on the way to the next AESENCLAST. `next` is
// x2 ^ x3 ^ the next round key (or constant); a key that is known only late,
// `late`, is added apart, ahead of the parts.
template <bool kLanesAlike, bool kKey>
ZEPH_AESNI inline void one_round(__m128i (&x)[4], __m128i& in, __m128i next, __m128i late = _mm_setzero_si128()) {
    const Parts p = kKey ? circulant<true>(kT.mk_lo, kT.mk_hi, in) : circulant<kLanesAlike>(kT.m_lo, kT.m_hi, in);
    const __m128i base = _mm_xor_si128(x[0], splat(kKey ? kT.dk : kT.d));
    const __m128i x4 = with_base(p, base);
    in = with_base(p, _mm_xor_si128(settled(_mm_xor_si128(base, next)), late));
    x[0] = x[1];
    x[1] = x[2];
    x[2] = x[3];
    x[3] = x4;
}

// The first round's S-box input.
ZEPH_AESNI inline __m128i first_input(const __m128i (&x)[4], __m128i key) {
    return _mm_xor_si128(x[3], settled(_mm_xor_si128(_mm_xor_si128(x[1], x[2]), key)));
}

// x2 ^ x3 of the state a round will leave, for one_round()'s `next`.
ZEPH_AESNI inline __m128i upcoming(const __m128i (&x)[4], __m128i key) {
    return _mm_xor_si128(_mm_xor_si128(x[2], x[3]), key);
}

ZEPH_AESNI inline void transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// A block's words in the image of Q, each spread over every lane.
ZEPH_AESNI inline void load_spread(const std::uint8_t* in, __m128i x[4]) {
    const __m128i b = bytewise16(kT.q_lo, kT.q_hi, _mm_shuffle_epi8(load16(in), vec(kT.bswap)));
    x[0] = _mm_shuffle_epi32(b, 0x00);
    x[1] = _mm_shuffle_epi32(b, 0x55);
    x[2] = _mm_shuffle_epi32(b, 0xAA);
    x[3] = _mm_shuffle_epi32(b, 0xFF);
}

ZEPH_AESNI inline void store_spread(const __m128i x[4], std::uint8_t* out) {
    const __m128i o = _mm_unpacklo_epi64(_mm_unpacklo_epi32(x[3], x[2]), _mm_unpacklo_epi32(x[1], x[0]));
    store16(out, _mm_shuffle_epi8(bytewise16(kT.qi_lo, kT.qi_hi, o), vec(kT.bswap)));
}

// Round keys are kept as Q(rk) ^ pre's constant, ready to XOR into an input.
ZEPH_AESNI void aesni_expand_encrypt(const std::uint32_t key[4], std::uint32_t rk[32], const std::uint8_t in[16],
                                     std::uint8_t out[16]) {
    __m128i k[4];
    for (int i = 0; i < 4; ++i) k[i] = bytewise16(kT.q_lo, kT.q_hi, splat(key[i]));
    __m128i x[4];
    load_spread(in, x);
    const __m128i cq = splat(kT.cq);
    // The key expansion and the block's rounds are two chains; the block's
    // round i needs only round key i. Key round i + 1 comes first in program
    // order, so the chain that decides the time is never kept waiting.
    __m128i kin = first_input(k, splat(kT.qck[0]));
    one_round<true, true>(k, kin, upcoming(k, splat(kT.qck[1])));
    __m128i xin = first_input(x, _mm_xor_si128(k[3], cq));
    for (std::size_t i = 0; i < 32; ++i) {
        rk[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(k[3])) ^ kT.cq;
        if (i + 1 == 32) {
            one_round<true, false>(x, xin, upcoming(x, _mm_setzero_si128()));
            break;
        }
        one_round<true, true>(k, kin, upcoming(k, splat(kT.qck[(i + 2) & 31])));
        one_round<true, false>(x, xin, upcoming(x, cq), k[3]);
    }
    store_spread(x, out);
}

ZEPH_AESNI void aesni_expand(const std::uint32_t key[4], std::uint32_t rk[32]) {
    __m128i k[4];
    for (int i = 0; i < 4; ++i) k[i] = bytewise16(kT.q_lo, kT.q_hi, splat(key[i]));
    __m128i kin = first_input(k, splat(kT.qck[0]));
    for (std::size_t i = 0; i < 32; ++i) {
        one_round<true, true>(k, kin, upcoming(k, splat(kT.qck[(i + 1) & 31])));
        rk[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(k[3])) ^ kT.cq;
    }
}

template <bool kLanesAlike>
ZEPH_AESNI inline void rounds(__m128i (&x)[4], const std::uint32_t rk[32], bool decrypt) {
    auto key = [&](std::size_t i) { return rk[decrypt ? 31 - (i & 31) : (i & 31)]; };
    __m128i in = first_input(x, splat(key(0)));
    for (std::size_t i = 0; i < 32; ++i) one_round<kLanesAlike, false>(x, in, upcoming(x, splat(key(i + 1))));
}

ZEPH_AESNI void aesni_one(const std::uint32_t rk[32], bool decrypt, const std::uint8_t* in, std::uint8_t* out) {
    __m128i x[4];
    load_spread(in, x);
    rounds<true>(x, rk, decrypt);
    store_spread(x, out);
}

// Blocks four to a group: lane j of word w of a group is word w of its block j.
ZEPH_AESNI inline void load_group(const std::uint8_t* in, __m128i (&x)[4]) {
    for (int w = 0; w < 4; ++w)
        x[w] = bytewise16(kT.q_lo, kT.q_hi, _mm_shuffle_epi8(load16(in + 16 * w), vec(kT.bswap)));
    transpose(x[0], x[1], x[2], x[3]);
}

ZEPH_AESNI inline void store_group(__m128i (&x)[4], std::uint8_t* out) {
    transpose(x[3], x[2], x[1], x[0]);
    for (int w = 0; w < 4; ++w)
        store16(out + 16 * w, _mm_shuffle_epi8(bytewise16(kT.qi_lo, kT.qi_hi, x[3 - w]), vec(kT.bswap)));
}

ZEPH_AESNI void aesni_four(const std::uint32_t rk[32], bool decrypt, const std::uint8_t* in, std::uint8_t* out) {
    __m128i x[4];
    load_group(in, x);
    rounds<false>(x, rk, decrypt);
    store_group(x, out);
}

// Two groups side by side, so that the rounds of one fill the other's waits.
ZEPH_AESNI void aesni_eight(const std::uint32_t rk[32], bool decrypt, const std::uint8_t* in, std::uint8_t* out) {
    __m128i x[4], y[4];
    load_group(in, x);
    load_group(in + 64, y);
    auto key = [&](std::size_t i) { return rk[decrypt ? 31 - (i & 31) : (i & 31)]; };
    __m128i xin = first_input(x, splat(key(0))), yin = first_input(y, splat(key(0)));
    for (std::size_t i = 0; i < 32; ++i) {
        const __m128i k = splat(key(i + 1));
        one_round<false, false>(x, xin, upcoming(x, k));
        one_round<false, false>(y, yin, upcoming(y, k));
    }
    store_group(x, out);
    store_group(y, out + 64);
}

ZEPH_AESNI void aesni_crypt(const std::uint32_t rk[32], bool decrypt, const std::uint8_t* in, std::uint8_t* out,
                            std::size_t blocks) {
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) aesni_eight(rk, decrypt, in, out);
    if (blocks >= 4) {
        aesni_four(rk, decrypt, in, out);
        blocks -= 4;
        in += 64;
        out += 64;
    }
    for (; blocks > 0; --blocks, in += kBlockSize, out += kBlockSize) aesni_one(rk, decrypt, in, out);
}

bool cpu_has_aesni() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    return (c & bit_AES) != 0 && (c & bit_SSSE3) != 0;
}

constexpr impl::Ops kAesni{"aes-ni", aesni_expand, aesni_expand_encrypt, aesni_crypt};
#endif

}  // namespace

namespace impl {

const Ops& portable() { return kPortable; }

const Ops* aesni() {
#if ZEPH_SM4_AESNI
    static const bool available = cpu_has_aesni();
    return available ? &kAesni : nullptr;
#else
    return nullptr;
#endif
}

const Ops& active() {
    static const Ops& ops = aesni() != nullptr ? *aesni() : portable();
    return ops;
}

}  // namespace impl

Schedule::Schedule(const std::uint8_t key[16]) {
    for (std::size_t i = 0; i < 4; ++i) key_[i] = load_be(key + 4 * i) ^ kFk[i];
}

Schedule::~Schedule() {
    wipe(key_.data(), sizeof key_);
    wipe(rk_.data(), sizeof rk_);
}

void Schedule::expand() const {
    if (expanded_) return;
    impl::active().expand(key_.data(), rk_.data());
    wipe(key_.data(), sizeof key_);
    expanded_ = true;
}

void Schedule::encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const { encrypt_blocks(in, out, 1); }

void Schedule::decrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const { decrypt_blocks(in, out, 1); }

void Schedule::encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    if (blocks == 0) return;
    const impl::Ops& ops = impl::active();
    if (!expanded_) {
        ops.expand_encrypt(key_.data(), rk_.data(), in, out);
        wipe(key_.data(), sizeof key_);
        expanded_ = true;
        in += kBlockSize;
        out += kBlockSize;
        --blocks;
    }
    if (blocks != 0) ops.crypt(rk_.data(), false, in, out, blocks);
}

void Schedule::decrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    if (blocks == 0) return;
    expand();
    impl::active().crypt(rk_.data(), true, in, out, blocks);
}

void ecb_encrypt(const std::uint8_t key[16], std::uint8_t* buf, std::size_t len) {
    if (len % kBlockSize != 0) return;
    const Schedule s(key);
    s.encrypt_blocks(buf, buf, len / kBlockSize);
}

void ecb_decrypt(const std::uint8_t key[16], std::uint8_t* buf, std::size_t len) {
    if (len % kBlockSize != 0) return;
    const Schedule s(key);
    s.decrypt_blocks(buf, buf, len / kBlockSize);
}

}  // namespace zeph::sm4
