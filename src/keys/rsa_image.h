// Where each RSA component sits in the key's image and in the standard's blob.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zephskf/skf.h"

namespace zeph::rsa_image {

inline constexpr std::size_t kComponents = 8;

struct Component {
    std::size_t field;   // offset of its field in RSAPRIVATEKEYBLOB
    std::size_t width;   // the field's width
    std::size_t offset;  // offset in the key image
    std::size_t length;
};

// The eight components in image order, for components of n and h bytes.
std::array<Component, kComponents> layout(std::size_t n, std::size_t h);

// n and h as the imports take them: 1024 bits, else 2048 bits.
inline std::size_t import_n(std::uint32_t bits) { return bits == 1024 ? 128 : 256; }

// The first and one-past-last component index of a part selector.
struct Range {
    std::size_t first, last;
};
Range part_range(std::uint8_t part);

// The component's bytes: the end of its blob field.
inline const std::uint8_t* source(const RSAPRIVATEKEYBLOB& b, const Component& c) {
    return reinterpret_cast<const std::uint8_t*>(&b) + c.field + c.width - c.length;
}
inline std::uint8_t* target(RSAPRIVATEKEYBLOB& b, const Component& c) {
    return reinterpret_cast<std::uint8_t*>(&b) + c.field + c.width - c.length;
}

}  // namespace zeph::rsa_image
