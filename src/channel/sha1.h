// SHA-1 (FIPS 180), used only to hash PINs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/secret.h"

namespace zeph::sha1 {

// A PIN's digest is as secret as the PIN: it wipes itself.
using Digest = Secret<20>;

Digest hash(const std::uint8_t* data, std::size_t len);

}  // namespace zeph::sha1
