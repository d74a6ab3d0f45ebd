// MACs computed by the key with a session key: one in progress per key,
// updates in whole blocks. Callers hold the call lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kMac = 0xBE;
}

inline constexpr std::size_t kMacPiece = 2032;  // the most whole blocks one command carries
inline constexpr std::size_t kMacAnswer = 16;

// *out receives the MAC record once the key has started.
err::Code mac_init(Process& p, const void* key, const std::uint8_t param[44], HandleRecord** out);
err::Code mac_update(Process& p, const void* mac, const std::uint8_t* data, std::size_t len);
// out, when given, holds *out_len bytes (kMacAnswer without a cell) and gets
// the MAC's 8 or 16 bytes; a buffer shorter than the MAC gets 0x0A000020 and
// nothing is sent.
err::Code mac_final(Process& p, const void* mac, std::uint8_t* out, ULONG* out_len);

}  // namespace zeph
