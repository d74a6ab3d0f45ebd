// Secure messaging over one command and its answer: the data encrypted and a
// MAC appended on the way out, the answer decrypted and its count checked on
// the way back. Everything runs under the caller's key schedule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "channel/command.h"
#include "channel/sm4.h"
#include "frame/errors.h"

namespace zeph::sm {

inline constexpr std::size_t kMacSize = 4;
inline constexpr std::size_t kMaxData = transport::kMaxCommandData - kMacSize;
// The secure exchange's encrypted block: data bytes 2..17.
inline constexpr std::size_t kSecretOffset = 2;
inline constexpr std::size_t kSecretEnd = kSecretOffset + sm4::kBlockSize;

// Wraps cmd's data, already copied to data (room for kMaxData + kMacSize
// bytes): encrypts the secret block (secret_block) or the whole data when it
// is whole blocks, then appends the MAC chained from the challenge block iv.
// Returns the Lc to send. The caller has checked lc against kMaxData and,
// for a secret block, kSecretEnd.
std::size_t wrap(const sm4::Schedule& s, const Command& cmd, const std::uint8_t iv[16], bool secret_block,
                 std::uint8_t* data);

// Unwraps an answer's len data bytes in place and sets *out to the length the
// answer's count gives; err::kTransport when the count runs past the data.
err::Code unwrap(const sm4::Schedule& s, std::uint8_t* data, std::size_t len, std::size_t* out);

}  // namespace zeph::sm
