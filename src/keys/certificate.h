// Certificates of a container's two key pairs, stored and read in chunks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kCertWriteStart = 0x3C;
inline constexpr std::uint8_t kCertWriteChunk = 0x4C;
inline constexpr std::uint8_t kCertLength = 0x3E;
inline constexpr std::uint8_t kCertReadChunk = 0x4E;
}  // namespace ins

inline constexpr std::size_t kMaxCertificate = 0xFFFF;  // 16-bit length and offsets
inline constexpr std::size_t kCertWriteChunk = 2031;     // 6 + 2031 = one command's data
inline constexpr std::size_t kCertReadChunk = 2032;

// The caller has checked len <= kMaxCertificate.
err::Code import_certificate(Process& p, const HandleRecord& c, std::uint8_t sign_flag, const std::uint8_t* cert,
                             std::size_t len);

// len null: the certificate is read into cert unchecked (cert null: length
// only). len given: *len is cert's size on entry and the certificate's
// length on return; too small a buffer gives kBufferTooSmall, nothing read.
err::Code export_certificate(Process& p, const HandleRecord& c, std::uint8_t sign_flag, std::uint8_t* cert,
                             ULONG* len);

}  // namespace zeph
