// SM4 block cipher (GB/T 32907): 16-byte key, 16-byte blocks, 32 rounds.
// Constant-time: no table is indexed by key or data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeph::sm4 {

inline constexpr std::size_t kBlockSize = 16;

// Round keys of one key, made on first use: the first block encrypted runs
// alongside the key expansion, so a schedule used for one block costs little
// more than one pass. A Schedule is for one thread. Wiped on destruction.
class Schedule {
public:
    explicit Schedule(const std::uint8_t key[16]);
    ~Schedule();
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    void encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const;
    void decrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const;
    // ECB over `blocks` whole blocks; in and out may be the same buffer.
    void encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;
    void decrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;

private:
    void expand() const;

    mutable std::array<std::uint32_t, 4> key_;  // key words XOR FK, until expanded
    mutable std::array<std::uint32_t, 32> rk_;
    mutable bool expanded_ = false;
};

// ECB over a buffer in place; does nothing unless len is a multiple of 16.
void ecb_encrypt(const std::uint8_t key[16], std::uint8_t* buf, std::size_t len);
void ecb_decrypt(const std::uint8_t key[16], std::uint8_t* buf, std::size_t len);

// The implementations behind Schedule, so that tests and benchmarks can run
// each one; the library uses active().
namespace impl {

struct Ops {
    const char* name;
    // Round keys from the key words (already XORed with FK), in the
    // implementation's own form: only its crypt() reads them.
    void (*expand)(const std::uint32_t k[4], std::uint32_t rk[32]);
    // expand(), encrypting one block on the way.
    void (*expand_encrypt)(const std::uint32_t k[4], std::uint32_t rk[32], const std::uint8_t in[16],
                           std::uint8_t out[16]);
    // ECB over whole blocks; in and out may be the same buffer.
    void (*crypt)(const std::uint32_t rk[32], bool decrypt, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t blocks);
};

// Arithmetic S-box in plain C++, for any CPU.
const Ops& portable();
// S-box through the AES instructions (x86 with AES-NI and SSSE3); nullptr
// where the CPU or the compiler lacks them.
const Ops* aesni();
// The fastest of those on this CPU.
const Ops& active();

}  // namespace impl

}  // namespace zeph::sm4
