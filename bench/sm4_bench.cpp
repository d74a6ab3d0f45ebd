// The library's SM4 against OpenSSL 3's, in one run: a fresh key and one
// block (what a PIN or device-authentication cryptogram costs), and ECB over
// 8 KiB. ratio = OpenSSL's time over ours.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/compare.h"
#include "channel/sm4.h"

namespace {

using zeph::bench::compare;

// A fetched cipher and one context reused with a new key each time: the
// cheapest way through EVP.
class OpenSslSm4 {
public:
    // The cipher is fetched once here, which keeps the algorithm lookup out of each encrypt().
    OpenSslSm4() : cipher_(EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr)), ctx_(EVP_CIPHER_CTX_new()) {
        if (cipher_ == nullptr || ctx_ == nullptr) {
            std::fprintf(stderr, "OpenSSL has no SM4-ECB\n");
            std::exit(1);
        }
    }
    ~OpenSslSm4() {
        EVP_CIPHER_CTX_free(ctx_);
        EVP_CIPHER_free(cipher_);
    }
    // Passing the key to init reruns the key schedule on every call, which is part of what is
    // measured. With padding off, whole blocks come out of the update itself and no final call is
    // needed, so len must be a multiple of 16; a shorter output fails the n != len test.
    void encrypt(const std::uint8_t key[16], const std::uint8_t* in, std::uint8_t* out, int len) {
        int n = 0;
        if (EVP_EncryptInit_ex2(ctx_, cipher_, key, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1 || EVP_EncryptUpdate(ctx_, out, &n, in, len) != 1 || n != len) {
            std::fprintf(stderr, "OpenSSL SM4 failed\n");
            std::exit(1);
        }
    }

private:
    EVP_CIPHER* cipher_;
    EVP_CIPHER_CTX* ctx_;
};

void check_same_answers() {
    OpenSslSm4 ossl;
    std::array<std::uint8_t, 16> key{};
    std::vector<std::uint8_t> a(8192), b(8192);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 17 + 3);
    // OpenSSL has to go first: it reads a and writes b, while ecb_encrypt then overwrites a in
    // place. Swapped, OpenSSL would encrypt ciphertext and the comparison would fail.
    ossl.encrypt(key.data(), a.data(), b.data(), static_cast<int>(a.size()));
    zeph::sm4::ecb_encrypt(key.data(), a.data(), a.size());
    if (a != b) {
        std::fprintf(stderr, "the library's SM4 disagrees with OpenSSL's\n");
        std::exit(1);
    }
}

// Key schedule and one block, with a new key each time.
template <class Ours>
void key_and_block(benchmark::State& state, Ours ours, const char* name) {
    // Runs before any timing, so a wrong cipher ends the process instead of yielding a figure.
    check_same_answers();
    OpenSslSm4 ossl;
    std::array<std::uint8_t, 16> key{}, block{}, out{};
    std::uint32_t n = 0;
    compare(
        state, name,
        [&] {
            // The counter fills the first four key bytes and the other twelve stay zero. Both
            // sides advance the same n, so no key comes back until it wraps after 2^32 calls.
            std::memcpy(key.data(), &++n, sizeof n);
            ours(key.data(), block.data(), out.data());
            // Feeds the result into the next input, so that successive calls depend on each other
            // and can't overlap or be hoisted. The other side does the same, to keep the work
            // equal.
            block[0] ^= out[0];
            benchmark::DoNotOptimize(out);
        },
        "openssl",
        [&] {
            std::memcpy(key.data(), &++n, sizeof n);
            ossl.encrypt(key.data(), block.data(), out.data(), 16);
            block[0] ^= out[0];
            benchmark::DoNotOptimize(out);
        },
        1000);
}

void BM_Sm4KeyAndBlock(benchmark::State& state) {
    key_and_block(
        state,
        [](const std::uint8_t* k, const std::uint8_t* in, std::uint8_t* out) {
            // Built inside the timed call, so the key expansion counts along with the block.
            const zeph::sm4::Schedule s(k);
            s.encrypt_block(in, out);
        },
        "zeph");
    state.SetLabel(zeph::sm4::impl::active().name);
}
BENCHMARK(BM_Sm4KeyAndBlock);

// The fallback for CPUs without AES-NI, for the record (no bar).
void BM_Sm4KeyAndBlockPortable(benchmark::State& state) {
    key_and_block(
        state,
        [](const std::uint8_t* k, const std::uint8_t* in, std::uint8_t* out) {
            // Asks for the portable code by name, whatever active() would pick on this CPU.
            const auto& ops = zeph::sm4::impl::portable();
            std::uint32_t w[4], rk[32];
            static constexpr std::uint32_t fk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};
            // expand_encrypt is handed the key as big-endian words already XORed with fk. Key
            // bytes 01 00 00 00 load as 0x01000000, and w[0] becomes 0xa2b1bac6.
            for (int i = 0; i < 4; ++i)
                w[i] = ((std::uint32_t{k[4 * i]} << 24) | (std::uint32_t{k[4 * i + 1]} << 16) |
                        (std::uint32_t{k[4 * i + 2]} << 8) | k[4 * i + 3]) ^ fk[i];
            ops.expand_encrypt(w, rk, in, out);
        },
        "portable");
}
BENCHMARK(BM_Sm4KeyAndBlockPortable);

// ECB over 8 KiB under a new key each time, both sides.
void BM_Sm4Ecb8KiB(benchmark::State& state) {
    check_same_answers();
    OpenSslSm4 ossl;
    std::array<std::uint8_t, 16> key{};
    std::vector<std::uint8_t> buf(8192, 0x5A), out(8192);
    std::uint32_t n = 0;
    compare(
        state, "zeph",
        [&] {
            std::memcpy(key.data(), &++n, sizeof n);
            // Works in place, so each call encrypts the previous call's output; the OpenSSL side
            // reads buf and writes to out, leaving buf as it was.
            zeph::sm4::ecb_encrypt(key.data(), buf.data(), buf.size());
            benchmark::DoNotOptimize(buf.data());
        },
        "openssl",
        [&] {
            std::memcpy(key.data(), &++n, sizeof n);
            ossl.encrypt(key.data(), buf.data(), out.data(), static_cast<int>(buf.size()));
            benchmark::DoNotOptimize(out.data());
        },
        20);
    // Bytes per nanosecond times 1000 is decimal megabytes per second: 8192 ns for the buffer
    // gives 1000 MB/s. The _ns counters exist only once compare() has run.
    state.counters["zeph_MB_per_s"] = 8192.0 / state.counters["zeph_ns"] * 1e3;
    state.counters["openssl_MB_per_s"] = 8192.0 / state.counters["openssl_ns"] * 1e3;
    state.SetLabel(zeph::sm4::impl::active().name);
}
BENCHMARK(BM_Sm4Ecb8KiB);

}  // namespace

BENCHMARK_MAIN();
