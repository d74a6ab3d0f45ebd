// Byte strings, hex, and bounds-checked little-endian fields of command data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vkey {

using Bytes = std::vector<std::uint8_t>;
using Block16 = std::array<std::uint8_t, 16>;

std::string to_hex(const std::uint8_t* p, std::size_t n);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& a) {
    return to_hex(a.data(), N);
}
// Lowercase or uppercase hex digits, no separators; nullopt for anything else.
std::optional<Bytes> from_hex(std::string_view s);

inline std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void put_u16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Reads command data front to back. A read past the end yields 0 (or an
// empty string) and clears ok(), so a handler reads all its fields and
// checks once.
class Reader {
public:
    explicit Reader(const Bytes& data) : p_(data.data()), n_(data.size()) {}
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    Bytes bytes(std::size_t n);
    std::string text(std::size_t n);
    Bytes rest();

    std::size_t remaining() const { return n_ - pos_; }
    bool ok() const { return ok_; }
    // Every byte read, none missing.
    bool done() const { return ok_ && pos_ == n_; }

private:
    bool take(std::size_t n);
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace vkey
