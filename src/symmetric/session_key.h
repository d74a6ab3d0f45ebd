// Session keys made from outside material: a plain value, or a value wrapped
// under a container's encryption key pair. Callers hold the call lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kImportSessionKey = 0xA0;
inline constexpr std::uint8_t kSetSessionKey = 0xA2;
}  // namespace ins

// On success *out is a filled session-key record; on failure nothing is
// handed out.
err::Code set_symm_key(Process& p, DevHandle dev, const std::uint8_t key[16], std::uint32_t alg,
                       HandleRecord** out);

// wrapped is read as the container type asks: the raw bytes for an RSA
// container, an ECCCIPHERBLOB otherwise.
err::Code import_session_key(Process& p, const void* container, std::uint32_t alg, const std::uint8_t* wrapped,
                             std::size_t wrapped_len, HandleRecord** out);

// Releases the key's session key behind a session-key or MAC handle, then
// destroys the record whatever the key answered.
err::Code close_handle(Process& p, HandleRecord* r);

}  // namespace zeph
