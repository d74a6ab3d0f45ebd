// Digests computed by the key: one in progress per key, fed in pieces.
// Callers hold the call lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kDigest = 0xB6;
}

inline constexpr std::uint32_t kAlgSm3 = 1;
inline constexpr std::uint32_t kAlgSha1 = 2;
inline constexpr std::size_t kDigestPiece = 2032;

// Whether the start command for these arguments fits one command, and its
// public key can be read; the export refuses the call otherwise.
bool digest_start_acceptable(std::uint32_t alg, const ECCPUBLICKEYBLOB* pub, const std::uint8_t* id,
                             std::size_t id_len);

// *out (when given) receives the hash record once the key has started.
err::Code digest_init(Process& p, DevHandle dev, std::uint32_t alg, const ECCPUBLICKEYBLOB* pub,
                      const std::uint8_t* id, std::size_t id_len, HandleRecord** out);
err::Code digest_update(Process& p, const void* hash, const std::uint8_t* data, std::size_t len);
// With out null only the digest length is reported.
err::Code digest_final(Process& p, const void* hash, std::uint8_t* out, ULONG* out_len);

}  // namespace zeph
