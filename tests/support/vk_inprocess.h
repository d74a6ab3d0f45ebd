// The virtual key in-process, for tests: a bus with N keys, a way to lend it
// to a platform, and a raw client that talks to one key report by report
// (its secure messaging is written here, on OpenSSL, apart from the key's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "vkey/virtual_bus.h"
#include "vkey/virtual_key.h"

namespace zeph::test::vk {

using Bytes = std::vector<std::uint8_t>;
using Block16 = std::array<std::uint8_t, 16>;

// "80 04 00" or "800400"; throws on anything else.
Bytes hex(std::string_view s);
std::string to_hex(const Bytes& b);
Block16 block(std::string_view hex16);

// A bus with `keys` keys in memory, serial numbers VK0001, VK0002, ...,
// label VKEY.
std::unique_ptr<vkey::VirtualBus> make_bus(std::size_t keys);

// An HidBus that forwards to a bus the test keeps, for a platform that owns
// its bus.
class BusRef final : public HidBus {
public:
    explicit BusRef(vkey::VirtualBus& bus) : bus_(bus) {}
    std::vector<HidInterface> list() override { return bus_.list(); }
    DevHandle open(const std::string& path) override { return bus_.open(path); }
    void close(DevHandle h) override { bus_.close(h); }
    int feature_report_length(DevHandle h) override { return bus_.feature_report_length(h); }
    bool set_feature(DevHandle h, const std::uint8_t* r, std::size_t n) override { return bus_.set_feature(h, r, n); }
    ReadStatus get_feature(DevHandle h, std::uint8_t* b, std::size_t c) override { return bus_.get_feature(h, b, c); }

private:
    vkey::VirtualBus& bus_;
};

// The command report the library sends for a command record with these
// fields (Lc = data.size(), unless `lc` says otherwise).
Bytes command_report(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
                     std::uint16_t le, int lc = -1);

struct Reply {
    bool delivered = false;     // written and answered at the transport
    std::uint16_t sw = 0xFFFF;
    Bytes data;                 // answer data (for secure_transact: decrypted, count removed)
};

// Writes a report to the key and reads its answer report.
Reply transact_report(vkey::VirtualKey& key, const Bytes& report);
Reply transact(vkey::VirtualKey& key, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
               const Bytes& data, std::uint16_t le);

// As the library's exchange with secure messaging: a get challenge, then the
// command with CLA 0x84, its data encrypted under sm_key (whole when Lc is a
// multiple of 16, or bytes 2..17 for a secure exchange), its MAC appended;
// the answer is decrypted under sm_key.
Reply secure_transact(vkey::VirtualKey& key, const Block16& sm_key, std::uint8_t ins, std::uint8_t p1,
                      std::uint8_t p2, const Bytes& data, std::uint16_t le, bool secure_exchange = false);

// The secure-messaging pieces, for tests that build reports by hand.
Bytes sm4_ecb(const Block16& key, const Bytes& data, bool encrypt);
// The 4-byte command MAC over the header (Lc already increased) and data as sent.
Bytes command_mac(const Block16& key, const Block16& challenge, const Bytes& header8, const Bytes& data_sent);

}  // namespace zeph::test::vk
