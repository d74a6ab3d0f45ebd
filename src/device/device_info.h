// The key's device information as the discovery functions read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kGetDevInfo = 0x04;
}

namespace devinfo {
inline constexpr std::uint16_t kAskedLength = 0x011E;  // 286: the image up to MaxBufferSize
inline constexpr std::size_t kLabelOffset = 130;
inline constexpr std::size_t kSerialOffset = 162;
inline constexpr std::size_t kTextWidth = 32;
}  // namespace devinfo

// What get device information gave: the code and, on success, the two names.
struct DevNames {
    std::string label;
    std::string serial;  // the device name
};

// Sends get device information to dev; nullopt when the query fails. A field
// the answer does not reach reads as empty; a full field needs no terminator.
std::optional<DevNames> read_dev_names(Process& p, DevHandle dev);

// Closes a handle opened by position, unless it is no handle at all.
void close_dev(Process& p, DevHandle dev);

}  // namespace zeph
