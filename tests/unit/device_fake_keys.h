// Scripted keys that compute their answers for the device tests: device
// information with a label and serial per key, a fixed challenge, and device
// authentication checked against each key's own key.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "channel/sm4.h"
#include "support/fake_platform.h"
#include "zephskf_settings.h"

namespace zeph::test {

struct FakeKey {
    std::string label = "KEY";
    std::string serial;
    bool info_fails = false;
    std::array<std::uint8_t, 16> auth_key = settings::kDefaultDevAuthKey;
};

class FakeKeys {
public:
    // Every bus device index that is a key has an entry.
    std::map<std::size_t, FakeKey> keys;
    Bytes challenge = hex("a1a2a3a4a5a6a7a8");
    std::map<std::uint8_t, std::uint16_t> forced;  // INS -> status

    void attach(ScriptedBus& bus) {
        bus_ = &bus;
        bus.on_write = [this](const Bytes& r) { bus_->script.push_back(answer(r)); };
    }

    static Bytes devinfo(const FakeKey& k) {
        Bytes d(286, 0);
        d[0] = 1;
        std::memcpy(d.data() + 130, k.label.data(), std::min<std::size_t>(k.label.size(), 32));
        std::memcpy(d.data() + 162, k.serial.data(), std::min<std::size_t>(k.serial.size(), 32));
        return d;
    }

private:
    Answer answer(const Bytes& r) {
        const std::size_t dev = reinterpret_cast<std::uintptr_t>(bus_->write_dev.back()) - 0x1000;
        const std::uint8_t ins = r[5];
        if (auto f = forced.find(ins); f != forced.end()) return status_answer(f->second);
        const FakeKey& k = keys.at(dev);
        switch (ins) {
            case 0x04:
                return k.info_fails ? status_answer(0x0001) : ok_answer(devinfo(k));
            case 0x50:
                return ok_answer(challenge);
            case 0x10: {
                std::uint8_t want[16] = {};
                std::memcpy(want, challenge.data(), 8);
                const sm4::Schedule s(k.auth_key.data());
                s.encrypt_block(want, want);
                const std::size_t lc = r[8] | (r[9] << 8);
                const bool ok = lc == 16 && std::memcmp(r.data() + 12, want, 16) == 0;
                return ok ? ok_answer() : status_answer(0x001A);
            }
            default:
                return ok_answer();
        }
    }
    ScriptedBus* bus_ = nullptr;
};

}  // namespace zeph::test
