// The scripted key behind the SM2 and 192-bit curve tests, with an open
// container (application 0x0001, container 0x0002), and the key structures
// and cipher blobs the tests fill.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::test::sm2 {

constexpr ULONG kBadAnswer = 0x0A000003;
constexpr ULONG kBadParam = 0x0A000006;

// n bytes counting up from first.
inline Bytes seq(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline std::string hx(const void* p, std::size_t n) { return to_hex(static_cast<const std::uint8_t*>(p), n); }
inline bool all_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != 0) return false;
    return true;
}

// A key structure holding X = 01.., Y = 41.. (or a private key 81..) in the
// placement its width calls for.
inline ECCPUBLICKEYBLOB pub_key(ULONG bits) {
    ECCPUBLICKEYBLOB k{};
    k.BitLen = bits;
    const std::size_t n = bits / 8;
    const std::size_t at = bits == 256 ? 32 : 64 - std::min<std::size_t>(n, 64);
    if (n > 0 && n <= 64 && at + n <= 64) {
        const Bytes x = seq(n, 0x01), y = seq(n, 0x41);
        std::memcpy(k.XCoordinate + at, x.data(), n);
        std::memcpy(k.YCoordinate + at, y.data(), n);
    }
    return k;
}
inline ECCPRIVATEKEYBLOB pri_key(ULONG bits) {
    ECCPRIVATEKEYBLOB k{};
    k.BitLen = bits;
    const std::size_t n = bits / 8;
    if (n > 0 && n <= 64) {
        const Bytes d = seq(n, 0x81);
        std::memcpy(k.PrivateKey + 64 - n, d.data(), n);
    }
    return k;
}

// An ECCCIPHERBLOB with room for its cipher.
struct CipherBuf {
    std::vector<std::uint8_t> mem;
    explicit CipherBuf(std::size_t cipher_len) : mem(sizeof(ECCCIPHERBLOB) + cipher_len, 0xCC) {}
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(mem.data()); }
};

class Sm2Test : public ::testing::Test {
protected:
    void SetUp() override {
        fake = test::install_fakes();
        dev = test::ScriptedBus::handle_of(0);
        LockScope s(process().lock());
        HandleRecord* c = process().handles.create(HandleKind::container);
        c->parent_id = 0x0001;
        c->object_id = 0x0002;
        c->dev = dev;
        container = c;
    }
    std::string sent(std::size_t i) const { return to_hex(fake.bus->command(i)); }
    std::size_t count() const { return fake.bus->written.size(); }
    void answer(const Bytes& data) { fake.bus->script.push_back(ok_answer(data)); }
    void refuse_with(std::uint16_t sw) { fake.bus->script.push_back(status_answer(sw)); }
    void type_answer(std::uint8_t type) { answer(Bytes{type, 0, 0, 0, 0, 0, 0}); }
    HandleRecord* record(HANDLE h) {
        LockScope s(process().lock());
        return process().handles.find(h, HandleKind::session_key);
    }

    test::FakePlatform fake{};
    DevHandle dev = nullptr;
    HCONTAINER container = nullptr;
};

}  // namespace zeph::test::sm2
