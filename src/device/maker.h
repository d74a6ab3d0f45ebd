// The maker's maintenance functions: CD image, clear, random, prime, chip
// serial number, self-test. One plain command each (one per sector for the CD).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kGenPrime = 0x06;
inline constexpr std::uint8_t kClear = 0x07;
inline constexpr std::uint8_t kRandWithData = 0x0F;
inline constexpr std::uint8_t kChip = 0xEE;  // P2 0: serial number, P2 2: self-test
}  // namespace ins

inline constexpr std::size_t kCdSectorSize = 2048;
inline constexpr std::size_t kChipSerialMax = 32;
// The maker's "unsupported service".
inline constexpr err::Code kCdImageUnsupported = 0x0A000004;

// A sector command carries a whole 2048-byte sector, more than one command
// report holds, and the key takes a sector no other way. So an image that
// holds a sector is refused with kCdImageUnsupported and nothing is sent; a
// shorter one has no whole sector to send and succeeds unsent. A file that
// cannot be opened or sized gives 0x0A000001.
err::Code format_cd(Process& p, DevHandle dev, const char* path);

err::Code clear_key(Process& p, DevHandle dev, std::uint32_t mode);
err::Code rand_with_data(Process& p, DevHandle dev, std::uint32_t n);

// At most len bytes land in out; a longer answer is refused with 0x0A000020.
err::Code gen_prime(Process& p, DevHandle dev, std::uint8_t* out, std::uint32_t len);

// out holds kChipSerialMax bytes.
err::Code read_chip_serial(Process& p, DevHandle dev, std::uint8_t* out);
err::Code self_test(Process& p, DevHandle dev);

}  // namespace zeph
