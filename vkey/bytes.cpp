#include "vkey/bytes.h"

#include <cstring>

namespace vkey {

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 0x0F];
    }
    return s;
}

std::optional<Bytes> from_hex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

bool Reader::take(std::size_t n) {
    if (!ok_ || n > n_ - pos_) {
        ok_ = false;
        return false;
    }
    return true;
}

std::uint8_t Reader::u8() {
    if (!take(1)) return 0;
    return p_[pos_++];
}

std::uint16_t Reader::u16() {
    if (!take(2)) return 0;
    std::uint16_t v = get_u16(p_ + pos_);
    pos_ += 2;
    return v;
}

std::uint32_t Reader::u32() {
    if (!take(4)) return 0;
    std::uint32_t v = get_u32(p_ + pos_);
    pos_ += 4;
    return v;
}

Bytes Reader::bytes(std::size_t n) {
    if (!take(n)) return Bytes();
    Bytes b(p_ + pos_, p_ + pos_ + n);
    pos_ += n;
    return b;
}

std::string Reader::text(std::size_t n) {
    if (!take(n)) return std::string();
    std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return s;
}

Bytes Reader::rest() { return bytes(remaining()); }

}  // namespace vkey
