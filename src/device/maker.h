// The maker's maintenance functions: CD image, clear, random, prime, chip
// serial number, self-test. One plain command each (one per sector for the CD).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t gen_prime = 0x06;
inline constexpr std::uint8_t clear = 0x07;
inline constexpr std::uint8_t cd_sector = 0x0A;
inline constexpr std::uint8_t rand_with_data = 0x0F;
inline constexpr std::uint8_t chip = 0xEE;  // P2 0: serial number, P2 2: self-test
}  // namespace ins

inline constexpr std::size_t kCdSectorSize = 2048;
inline constexpr std::size_t kCdHalfSector = kCdSectorSize / 2;  // what one command carries of a sector
inline constexpr std::size_t kMaxCdSectors = 65536;  // the sector index is 16 bits
inline constexpr std::size_t kChipSerialMax = 32;

// Writes the image file as consecutive sectors, the last one padded with
// zeros. The file is read whole first, so a file that cannot be read writes
// nothing (0x0A000001); one of more than 65536 sectors is refused (0x0A000006).
// While a sector does not fit one command, an image with data is refused
// unsent (0x0A000003) and an empty one succeeds.
err::Code format_cd(Process& p, DevHandle dev, const char* path);

err::Code clear_key(Process& p, DevHandle dev, std::uint32_t mode);
err::Code rand_with_data(Process& p, DevHandle dev, std::uint32_t n);

// At most len bytes land in out; a longer answer is refused with 0x0A000020.
err::Code gen_prime(Process& p, DevHandle dev, std::uint8_t* out, std::uint32_t len);

// out holds kChipSerialMax bytes.
err::Code read_chip_serial(Process& p, DevHandle dev, std::uint8_t* out);
err::Code self_test(Process& p, DevHandle dev);

}  // namespace zeph
