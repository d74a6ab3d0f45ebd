// PINs: verification answers the key's challenge with SM4 under the PIN
// hash; change and unblock arrive under secure messaging keyed by the hash
// of the PIN just verified (change) or of the administrator PIN (unblock).
#include "vkey/cmd_application.h"
#include "vkey/crypto.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsPinInfo = 0x14;
constexpr std::uint8_t kInsChange = 0x16;
constexpr std::uint8_t kInsVerify = 0x18;
constexpr std::uint8_t kInsUnblock = 0x1A;

constexpr std::size_t kPinData = 18;  // application identifier, then 16 bytes
constexpr std::uint16_t kInfoAnswer = 3;

void log_out(Application& app, std::uint8_t type) {
    app.ram.logged_in[type] = false;
    if (app.ram.verified_hash[type]) crypto::cleanse(app.ram.verified_hash[type]->data(), 16);
    app.ram.verified_hash[type].reset();
}

// Bytes 2..17 as a padded PIN, or nullopt when they are not one.
std::optional<Block16> new_padded_pin(const Command& cmd) {
    if (!padded_text(cmd.data.data() + 2, 16)) return std::nullopt;
    Block16 b;
    std::copy(cmd.data.begin() + 2, cmd.data.begin() + 18, b.begin());
    return b;
}

void set_pin(Key& key, Pin& pin, Block16& padded) {
    pin.hash = crypto::pin_hash(padded);
    crypto::cleanse(padded.data(), padded.size());
    pin.remaining = pin.max_retries;
    pin.is_default = false;
    key.changed();
}

Response verify(Key& key, const Command& cmd) {
    if (cmd.p1 != 0) return Sw::bad_param;
    if (cmd.p2 > user_pin) return Sw::pin_type;
    if (cmd.lc != kPinData) return Sw::data_length;
    Application* app = app_of(key, cmd);
    // The challenge is used up whatever the outcome.
    const std::optional<Block16> challenge = key.take_challenge();
    if (app == nullptr) return Sw::app_not_found;
    if (!challenge) return Sw::no_challenge;
    Pin& pin = app->pins[cmd.p2];
    if (pin.remaining == 0) return Sw::pin_locked;

    Block16 expected = crypto::sm4_encrypt_block(pin.hash, *challenge);
    const bool right = crypto::equal(expected.data(), cmd.data.data() + 2, 16);
    crypto::cleanse(expected.data(), expected.size());
    if (!right) {
        log_out(*app, cmd.p2);
        --pin.remaining;
        key.changed();
        if (pin.remaining == 0) return Sw::pin_locked;
        return Response::status(pin_incorrect_status(pin.remaining));
    }
    if (pin.remaining != pin.max_retries) {
        pin.remaining = pin.max_retries;
        key.changed();
    }
    app->ram.logged_in[cmd.p2] = true;
    app->ram.verified_hash[cmd.p2] = pin.hash;
    return Sw::ok;
}

Response change(Key& key, const Command& cmd) {
    if (cmd.p1 != 0) return Sw::bad_param;
    if (cmd.p2 > user_pin) return Sw::pin_type;
    if (cmd.lc != kPinData) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    if (!app->ram.logged_in[cmd.p2]) return Sw::not_logged_in;
    std::optional<Block16> padded = new_padded_pin(cmd);
    if (!padded) return Sw::pin_invalid;
    set_pin(key, app->pins[cmd.p2], *padded);
    app->ram.verified_hash[cmd.p2] = app->pins[cmd.p2].hash;
    return Sw::ok;
}

Response unblock(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc != kPinData) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    if (!app->ram.logged_in[admin_pin]) return Sw::not_logged_in;
    std::optional<Block16> padded = new_padded_pin(cmd);
    if (!padded) return Sw::pin_invalid;
    set_pin(key, app->pins[user_pin], *padded);
    // The new user PIN has not been verified yet.
    log_out(*app, user_pin);
    return Sw::ok;
}

Response pin_info(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.le != kInfoAnswer) return Sw::bad_param;
    if (cmd.p2 > user_pin) return Sw::pin_type;
    if (cmd.lc != 2) return Sw::data_length;
    const Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    const Pin& pin = app->pins[cmd.p2];
    return Response::ok(Bytes{pin.max_retries, pin.remaining, static_cast<std::uint8_t>(pin.is_default ? 1 : 0)});
}

}  // namespace

void register_pin(Dispatch& d) {
    d.add({.ins = kInsPinInfo, .fn = pin_info, .name = "PIN information"});
    d.add({.ins = kInsChange,
           .fn = change,
           .name = "change PIN",
           .sm_key = SmKey::verified_pin,
           .sm_data = SmData::block_at_2,
           .sm_required = true});
    d.add({.ins = kInsVerify, .fn = verify, .name = "verify PIN", .redact = redact_bytes(2, 16)});
    d.add({.ins = kInsUnblock,
           .fn = unblock,
           .name = "unblock user PIN",
           .sm_key = SmKey::admin_pin,
           .sm_data = SmData::block_at_2,
           .sm_required = true});
}

}  // namespace vkey
