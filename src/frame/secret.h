// Memory that holds keys, PINs or PIN hashes: wiped when it goes out of scope.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zeph {

// Stores that the optimiser may not drop, so a wipe really happens.
inline void wipe(void* p, std::size_t n) {
#if defined(__GNUC__) || defined(__clang__)
    // A plain memset, made observable by a barrier that may read the memory:
    // as sure as byte-wise volatile stores, and as fast as memset.
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile std::uint8_t* v = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
#endif
}

template <std::size_t N>
class Secret {
public:
    Secret() : bytes_{} {}
    explicit Secret(const std::array<std::uint8_t, N>& v) : bytes_(v) {}
    Secret(const Secret& o) : bytes_(o.bytes_) {}
    Secret& operator=(const Secret& o) {
        bytes_ = o.bytes_;
        return *this;
    }
    ~Secret() { wipe(bytes_.data(), N); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key16 = Secret<16>;

}  // namespace zeph
