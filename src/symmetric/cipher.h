// Block encryption and decryption on the key, with the process's one cipher
// context holding back incomplete blocks between calls. Callers hold the
// call lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kEncrypt = 0xA6;
inline constexpr std::uint8_t kDecrypt = 0xAE;
}  // namespace ins

enum class CipherDir : std::uint8_t { encrypt, decrypt };

inline constexpr std::size_t kCipherParamSize = 44;  // BLOCKCIPHERPARAM as it lies in memory
inline constexpr std::size_t kCipherChunk = 2032;

err::Code cipher_init(Process& p, CipherDir dir, const void* key, const std::uint8_t param[kCipherParamSize]);

// With out null only *out_len is written (if given) and the context stays.
err::Code cipher_update(Process& p, CipherDir dir, const void* key, const std::uint8_t* in, std::size_t in_len,
                        std::uint8_t* out, ULONG* out_len);

err::Code encrypt_final(Process& p, const void* key, std::uint8_t* out, ULONG* out_len);
err::Code decrypt_final(Process& p, const void* key, std::uint8_t* out, ULONG* out_len);

// SKF_Encrypt and SKF_Decrypt: the update and the final in one call, refused
// before anything is sent when the caller's buffer cannot take both.
err::Code cipher_one_call(Process& p, CipherDir dir, const void* key, const std::uint8_t* in, std::size_t in_len,
                          std::uint8_t* out, ULONG* out_len);

}  // namespace zeph
