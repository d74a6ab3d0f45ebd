// Container queries shared by the key families.
#pragma once

#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kContainerType = 0xE6;
}

// The container type query for callers holding the call lock
// (SKF_GetContainerType_NoMutex): writes the answered type, or 0 after a
// failure, to *type and to the process's last container type.
err::Code container_type(Process& p, const HandleRecord& container, std::uint32_t* type);

}  // namespace zeph
