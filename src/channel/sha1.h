// SHA-1 (FIPS 180), used only to hash PINs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zeph::sha1 {

using Digest = std::array<std::uint8_t, 20>;

Digest hash(const std::uint8_t* data, std::size_t len);

}  // namespace zeph::sha1
