// Containers inside an application: create, open, delete, list, close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kCreateContainer = 0x40;
inline constexpr std::uint8_t kOpenContainer = 0x42;
inline constexpr std::uint8_t kEnumContainers = 0x46;
inline constexpr std::uint8_t kDeleteContainer = 0x48;
}  // namespace ins

inline constexpr std::size_t kMaxContainerName = 256;

// Creates (create true) or opens a container of the open application app.
// On success *out is a new container handle; on failure nothing is allocated
// and *out is untouched. The name's length is checked by the caller.
err::Code open_container(Process& p, const HandleRecord& app, const char* name, bool create, void** out);

err::Code delete_container(Process& p, const HandleRecord& app, const char* name);

// The container names, each zero-terminated, then one more zero. out null
// asks for the size; otherwise *size must hold the list, else
// kBufferTooSmall with the size needed. size may be null only with out null.
err::Code enum_containers(Process& p, const HandleRecord& app, char* out, std::uint32_t* size);

// Frees a live container handle (kInvalidHandle for anything else).
err::Code close_container(Process& p, const void* h);

}  // namespace zeph
