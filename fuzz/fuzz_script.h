// Turns fuzz input into the scripted key's answers: each answer is a kind
// byte, then for a report a claimed length and the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/fake_platform.h"

namespace zeph::fuzz {

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    bool empty() const { return p_ >= end_; }
    std::uint8_t byte() { return empty() ? 0 : *p_++; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }

    // Feeds every remaining answer to the bus.
    void feed(test::ScriptedBus& bus) {
        while (!empty()) bus.script.push_back(answer());
    }
    // The next answer alone, for harnesses that interleave answers with
    // choices taken from the same input.
    test::Answer next() { return answer(); }

private:
    test::Answer answer() {
        test::Answer a;
        const std::uint8_t kind = byte();
        if (kind % 8 == 6) {
            a.kind = test::Answer::not_ready;
            return a;
        }
        if (kind % 8 == 7) {
            a.kind = test::Answer::read_error;
            return a;
        }
        std::size_t n = byte();
        if (kind & 0x80) n |= static_cast<std::size_t>(byte()) << 8;
        n = n % 2100;
        for (std::size_t i = 0; i < n && !empty(); ++i) a.bytes.push_back(byte());
        // Sometimes claim a length other than what was given.
        if (kind & 0x40) a.length = u16();
        return a;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

}  // namespace zeph::fuzz
