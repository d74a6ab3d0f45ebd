// SM4 block cipher (GB/T 32907): 16-byte key, 16-byte blocks, 32 rounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeph::sm4 {

inline constexpr std::size_t block_size = 16;

// Round keys of one key; wiped on destruction.
class Schedule {
public:
    explicit Schedule(const std::uint8_t key[16]);
    ~Schedule();
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    void encrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const;
    void decrypt_block(const std::uint8_t in[16], std::uint8_t out[16]) const;

private:
    std::array<std::uint32_t, 32> rk_;
};

// ECB over a buffer in place; does nothing unless len is a multiple of 16.
void ecb_encrypt(const std::uint8_t key[16], std::uint8_t* buf, std::size_t len);
void ecb_decrypt(const std::uint8_t key[16], std::uint8_t* buf, std::size_t len);

}  // namespace zeph::sm4
