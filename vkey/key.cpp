#include "vkey/key.h"

#include <algorithm>
#include <cstring>

#include "vkey/crypto.h"

namespace vkey {

std::optional<Block16> Key::take_challenge() {
    std::optional<Block16> c = state_.ram.challenge;
    state_.ram.challenge.reset();
    return c;
}

Bytes Key::new_challenge(std::size_t n) {
    Bytes out(n);
    std::size_t scripted = std::min(n, scripted_.size());
    if (scripted > 0) std::memcpy(out.data(), scripted_.data(), scripted);
    crypto::random_bytes(out.data() + scripted, n - scripted);
    scripted_.clear();
    Block16 c{};
    if (n > 0) std::memcpy(c.data(), out.data(), std::min<std::size_t>(n, 16));
    state_.ram.challenge = c;
    return out;
}

void Key::random(std::uint8_t* p, std::size_t n) { crypto::random_bytes(p, n); }

}  // namespace vkey
