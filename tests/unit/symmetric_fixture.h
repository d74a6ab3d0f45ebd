// The scripted key behind the session key, block cipher, digest and MAC
// tests: it answers each command through a replaceable function, by default
// an echo cipher, and gives back the parts of each command as sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::test::symmetric {

inline Bytes seq(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

inline Bytes xored(const Bytes& b) {
    Bytes o(b);
    for (auto& v : o) v ^= 0xA5;
    return o;
}

// The parts of one command record as sent.
struct Sent {
    std::uint8_t ins, p1, p2;
    std::uint16_t lc, le;
    Bytes data;
};

class SymmetricTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = test::install_fakes();
        dev = test::ScriptedBus::handle_of(0);
        // A key that answers each command from `key`, by default an echo
        // cipher: every block command is answered with its data XOR A5.
        fake.bus->on_write = [this](const Bytes&) {
            fake.bus->script.push_back(key(last()));
        };
        key = [](const Sent& s) {
            if ((s.ins == 0xA6 || s.ins == 0xAE) && s.p2 == 0x01) return ok_answer(xored(s.data));
            if (s.ins == 0xA6 && s.p2 == 0x02) return ok_answer(xored(s.data));
            if (s.ins == 0xA2 || s.ins == 0xA0) return ok_answer(hex("0201"));
            return ok_answer();
        };
    }

    Sent sent(std::size_t i) const {
        const Bytes c = fake.bus->command(i);
        return Sent{c[1], c[2], c[3], static_cast<std::uint16_t>(c[4] | c[5] << 8),
                    static_cast<std::uint16_t>(c[6] | c[7] << 8), Bytes(c.begin() + 8, c.end())};
    }
    Sent last() const { return sent(fake.bus->written.size() - 1); }
    std::size_t count() const { return fake.bus->written.size(); }
    void clear() { fake.bus->written.clear(); }

    HANDLE session_key(ULONG alg = 0x402) {
        BYTE k[16] = {};
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev, k, alg, &h), 0u);
        clear();
        return h;
    }
    static BLOCKCIPHERPARAM param(ULONG padding) {
        BLOCKCIPHERPARAM p{};
        for (int i = 0; i < 16; ++i) p.IV[i] = static_cast<BYTE>(0xF0 + i);
        p.IVLen = 16;
        p.PaddingType = padding;
        return p;
    }

    test::FakePlatform fake{};
    DevHandle dev = nullptr;
    std::function<Answer(const Sent&)> key;
};

}  // namespace zeph::test::symmetric
