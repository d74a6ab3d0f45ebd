/*
 * Hashes one buffer in a single call, giving an empty result when Hash::make returns nothing.
 */
#include "hostcrypto.h"

namespace zeph::p11 {

std::vector<std::uint8_t> digest(HashKind kind, const std::uint8_t* data, std::size_t n) {
    auto h = Hash::make(kind);
    if (!h) return {};
    h->update(data, n);
    return h->final();
}

}  // namespace zeph::p11
