// Random bytes from the key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

inline constexpr std::size_t kRandomChunk = 256;

// Fills out with len random bytes, 256 per command. Each answer must carry
// exactly the bytes asked for.
err::Code gen_random(Process& p, DevHandle dev, std::uint8_t* out, std::size_t len);

}  // namespace zeph
