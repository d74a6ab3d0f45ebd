// The key's frame commands: get challenge, get device information, release.
#include <algorithm>

#include "vkey/dispatch.h"
#include "vkey/key.h"
#include "vkey/virtual_key.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsGetChallenge = 0x50;
constexpr std::uint8_t kInsDeviceInfo = 0x04;
constexpr std::uint8_t kInsRelease = 0xC4;

// Also serves the random bytes of SKF_GenRandom, which asks for at most
// kMaxRandom in one command; a token gives no more in one answer.
constexpr std::uint16_t kMaxRandom = 256;

Response get_challenge(Key& key, const Command& cmd) {
    if (cmd.lc != 0) return Sw::data_length;
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    // Le 0 would leave an all-zero, guessable challenge.
    if (cmd.le == 0 || cmd.le > kMaxRandom) return Sw::bad_param;
    return Response::ok(key.new_challenge(cmd.le));
}

Response get_device_info(Key& key, const Command& cmd) {
    if (cmd.lc != 0) return Sw::data_length;
    // Exactly the image's length, as for the other fixed-size answers.
    Bytes image = devinfo_image(key.state(), key.config());
    if (cmd.p1 != 0 || cmd.p2 != 0 || cmd.le != image.size()) return Sw::bad_param;
    return Response::ok(std::move(image));
}

Response release(Key& key, const Command& cmd) {
    if (cmd.lc != 2) return Sw::data_length;
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    std::uint16_t id = get_u16(cmd.data.data());
    auto& ram = key.state().ram;
    auto it = std::find_if(ram.session_keys.begin(), ram.session_keys.end(),
                           [&](const SessionKey& k) { return k.id == id; });
    if (it == ram.session_keys.end()) return Sw::key_not_found;
    ram.session_keys.erase(it);
    // An operation cannot outlive its key.
    if (ram.mac.active && ram.mac.key_id == id) ram.mac = MacOp{};
    if (ram.cipher.dir != CipherOp::Dir::none && ram.cipher.key_id == id) ram.cipher = CipherOp{};
    return Sw::ok;
}

}  // namespace

void register_frame(Dispatch& d) {
    d.add({.ins = kInsGetChallenge, .fn = get_challenge, .name = "get challenge"});
    d.add({.ins = kInsDeviceInfo, .fn = get_device_info, .name = "get device information"});
    d.add({.ins = kInsRelease, .fn = release, .name = "release session key"});
}

}  // namespace vkey
