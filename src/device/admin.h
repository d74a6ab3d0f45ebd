// Device information, label and serial number, raw commands, initialisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kSetName = 0x02;  // P1 0: label, P1 1: serial number
inline constexpr std::uint8_t kDevInit = 0xE4;
}  // namespace ins

inline constexpr std::size_t kMaxNameLen = 32;          // label and serial number, terminator not counted
inline constexpr std::size_t kMaxTransmitCommand = 4000;
inline constexpr std::size_t kInitRecordSize = 228;

enum class NameKind : std::uint8_t { label = 0, serial = 1 };

// The answer lands in out (cap bytes) unchanged; bytes beyond it keep theirs.
err::Code get_dev_info(Process& p, DevHandle dev, void* out, std::size_t cap);

err::Code set_name(Process& p, DevHandle dev, NameKind kind, const char* text, std::size_t len);

// record is a command record of len bytes (8 + Lc <= len <= 4000) whose last
// two bytes give the answer buffer's size T; with answer_len the buffer holds
// at most *answer_len bytes as well. An answer longer than that is refused
// with 0x0A000020 and its length reported, nothing written.
err::Code transmit(Process& p, DevHandle dev, const std::uint8_t* record, std::size_t len, std::uint8_t* answer,
                   ULONG* answer_len);

// Initialises the key with the caller's 228-byte record, whose version and
// trailer fields are set in place. The factory secure-messaging key goes only
// into the command, never into the caller's memory.
err::Code dev_init(Process& p, DevHandle dev, std::uint8_t record[kInitRecordSize]);

}  // namespace zeph
