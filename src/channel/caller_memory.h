// Caller memory: an output buffer with the capacity its caller stated, and a
// reader over a blob its caller handed in with a stated length. Every copy
// into or out of a caller's memory goes through one of these, so no export
// decides by hand how far it may write or read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/errors.h"

namespace zeph {

class CallerOut {
public:
    // dest null is a size query; capacity is what the caller said dest holds.
    CallerOut(void* dest, std::size_t capacity) : dest_(static_cast<std::uint8_t*>(dest)), cap_(capacity) {}

    bool query() const { return dest_ == nullptr; }
    std::size_t capacity() const { return cap_; }
    bool fits(std::size_t n) const { return n <= cap_; }

    // Copies n bytes to offset when all of them fit; otherwise nothing is
    // written and err::kBufferTooSmall is returned.
    err::Code put(const void* src, std::size_t n, std::size_t offset = 0) {
        if (offset > cap_ || n > cap_ - offset) return err::kBufferTooSmall;
        if (dest_ != nullptr && n != 0) std::memcpy(dest_ + offset, src, n);
        return err::kOk;
    }

private:
    std::uint8_t* dest_;
    std::size_t cap_;
};

class CallerIn {
public:
    CallerIn(const void* src, std::size_t len) : src_(static_cast<const std::uint8_t*>(src)), len_(len) {}

    std::size_t size() const { return len_; }
    // The n bytes at offset, or null when they reach past the stated length.
    const std::uint8_t* at(std::size_t offset, std::size_t n) const {
        if (src_ == nullptr || offset > len_ || n > len_ - offset) return nullptr;
        return src_ + offset;
    }
    // The 32-bit field at offset, in the caller's byte order; false when it
    // lies past the stated length.
    bool u32(std::size_t offset, std::uint32_t* v) const {
        const std::uint8_t* p = at(offset, sizeof *v);
        if (p == nullptr) return false;
        std::memcpy(v, p, sizeof *v);
        return true;
    }

private:
    const std::uint8_t* src_;
    std::size_t len_;
};

}  // namespace zeph
