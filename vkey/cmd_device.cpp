// The key's device commands: label and serial number, initialisation, device
// authentication and its key, clear secure state, and the maker's clear
// (which also erases the CD area), random, prime, chip serial number and
// self-test. No command writes the CD area: a 2048-byte sector is more than
// one command report carries.
#include <openssl/bn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "vkey/crypto.h"
#include "vkey/dispatch.h"
#include "vkey/key.h"
#include "vkey/virtual_key.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsSetName = 0x02;
constexpr std::uint8_t kInsPrime = 0x06;
constexpr std::uint8_t kInsClear = 0x07;
constexpr std::uint8_t kInsRandomWithData = 0x0F;
constexpr std::uint8_t kInsDevAuth = 0x10;
constexpr std::uint8_t kInsChangeDevAuthKey = 0x12;
constexpr std::uint8_t kInsClearSecureState = 0x1C;
constexpr std::uint8_t kInsDevInit = 0xE4;
constexpr std::uint8_t kInsChip = 0xEE;

constexpr std::uint8_t kDevAuthP2 = 0x02;
constexpr std::uint8_t kChipSerialP2 = 0x00;
constexpr std::uint8_t kSelfTestP2 = 0x02;
constexpr std::uint8_t kClearCd = 0x01;  // mode 0 forgets RAM only

// DEVINFO's text fields hold a terminator, so a value has at most width - 1 characters.
constexpr std::size_t kNameField = 32;
constexpr std::size_t kMaxPrimeBytes = 256;

// The initialisation record, after the command's two leading zero bytes.
constexpr std::size_t kInitRecordSize = 228;
constexpr std::size_t kInitDataSize = 2 + kInitRecordSize;
constexpr std::size_t kInitManufacturer = 2, kInitIssuer = 66, kInitLabel = 130, kInitSerial = 162;
constexpr std::size_t kInitSmKey = 194;
constexpr std::size_t kInitTrailer = 226;

std::string text_field(const std::uint8_t* p, std::size_t width) {
    const std::uint8_t* end = std::find(p, p + width - 1, std::uint8_t{0});
    return std::string(p, end);
}

// P1 0x00 the label, P1 0x01 the serial number (the device name).
Response set_name(Key& key, const Command& cmd) {
    if (cmd.p1 > 1 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.data.size() > kNameField - 1) return Sw::name_length;
    if (std::find(cmd.data.begin(), cmd.data.end(), 0) != cmd.data.end()) return Sw::bad_param;
    std::string& field = cmd.p1 == 0 ? key.state().device.label : key.state().device.serial;
    field.assign(cmd.data.begin(), cmd.data.end());
    key.changed();
    return Sw::ok;
}

// Checks the record, then puts the key back to factory state with the
// record's secure-messaging key and identity. The chip keeps its serial number.
Response dev_init(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.data.size() != kInitDataSize) return Sw::data_length;
    if (cmd.data[0] != 0 || cmd.data[1] != 0) return Sw::bad_param;
    const std::uint8_t* rec = cmd.data.data() + 2;
    if (rec[0] != 1 || rec[1] != 0 || get_u16(rec + kInitTrailer) != 1) return Sw::bad_param;

    State& s = key.state();
    State fresh = State::factory(key.config());
    fresh.device.chip_serial = s.device.chip_serial;
    std::memcpy(fresh.device.sm_key.data(), rec + kInitSmKey, 16);
    const struct {
        std::size_t offset, width;
        std::string* field;
    } texts[] = {{kInitManufacturer, 64, &fresh.device.manufacturer},
                 {kInitIssuer, 64, &fresh.device.issuer},
                 {kInitLabel, kNameField, &fresh.device.label},
                 {kInitSerial, kNameField, &fresh.device.serial}};
    for (const auto& t : texts) {
        std::string v = text_field(rec + t.offset, t.width);
        if (!v.empty()) *t.field = std::move(v);
    }
    crypto::cleanse(s.device.sm_key.data(), s.device.sm_key.size());
    s = std::move(fresh);
    key.changed();
    return Sw::ok;
}

// The cryptogram answers the latest challenge, which this uses up either way.
Response dev_auth(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != kDevAuthP2) return Sw::bad_param;
    const std::optional<Block16> challenge = key.take_challenge();
    State& s = key.state();
    s.ram.dev_authenticated = false;
    if (!challenge) return Sw::no_challenge;
    if (cmd.data.size() != 16) return Sw::data_length;
    Block16 want = crypto::sm4_encrypt_block(s.device.dev_auth_key, *challenge);
    const bool ok = crypto::equal(want.data(), cmd.data.data(), 16);
    crypto::cleanse(want.data(), want.size());
    if (!ok) return Sw::hash_mismatch;
    s.ram.dev_authenticated = true;
    return Sw::ok;
}

// Arrives under the current device-authentication key (see register_device).
Response change_dev_auth_key(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != kDevAuthP2) return Sw::bad_param;
    if (cmd.data.size() != 18) return Sw::data_length;
    if (cmd.data[0] != 0 || cmd.data[1] != 0) return Sw::bad_param;
    State& s = key.state();
    if (!s.ram.dev_authenticated) return Sw::not_logged_in;
    std::memcpy(s.device.dev_auth_key.data(), cmd.data.data() + 2, 16);
    key.changed();
    return Sw::ok;
}

// Logs the application out: both PINs, and the hashes that secure messaging would use.
Response clear_secure_state(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.data.size() != 2) return Sw::data_length;
    Application* app = key.state().find_app(get_u16(cmd.data.data()));
    if (app == nullptr) return Sw::app_not_found;
    for (auto& h : app->ram.verified_hash) {
        if (h) crypto::cleanse(h->data(), h->size());
    }
    app->ram = Application::Ram{};
    return Sw::ok;
}

// P1 0x00 forgets RAM (logins, challenge, session keys, operations), as a
// power cycle does; P1 0x01 erases the CD area as well.
Response clear(Key& key, const Command& cmd) {
    if (cmd.p2 != 0 || cmd.p1 > kClearCd) return Sw::bad_param;
    if (!cmd.data.empty()) return Sw::data_length;
    State& s = key.state();
    s.power_off();
    if (cmd.p1 == kClearCd && !s.cd.empty()) {
        s.cd.clear();
        key.changed();
    }
    return Sw::ok;
}

// The host's bytes are taken and forgotten; the answer is as many fresh random bytes.
Response random_with_data(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    Bytes out(cmd.data.size());
    key.random(out.data(), out.size());
    return Response::ok(std::move(out));
}

// A probable prime of exactly Le bytes (its top bit set), big-endian.
Response prime(Key&, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (!cmd.data.empty()) return Sw::data_length;
    if (cmd.le == 0 || cmd.le > kMaxPrimeBytes) return Sw::bad_param;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_new(), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    if (!p || !ctx || BN_generate_prime_ex2(p.get(), cmd.le * 8, 0, nullptr, nullptr, nullptr, ctx.get()) != 1 ||
        BN_num_bytes(p.get()) != cmd.le) {
        throw crypto::CryptoError("prime generation failed");
    }
    Bytes out(cmd.le);
    BN_bn2binpad(p.get(), out.data(), static_cast<int>(out.size()));
    return Response::ok(std::move(out));
}

// Known answers of the key's own algorithms (GB/T 32907 and GB/T 32905 examples).
bool self_test_passes() {
    const std::optional<Bytes> k = from_hex("0123456789abcdeffedcba9876543210");
    const std::optional<Bytes> c = from_hex("681edf34d206965e86b3e94f536e4246");
    const std::optional<Bytes> h = from_hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    Block16 key{};
    std::memcpy(key.data(), k->data(), 16);
    const Block16 out = crypto::sm4_encrypt_block(key, key);
    const auto sm3 = crypto::sm3(reinterpret_cast<const std::uint8_t*>("abc"), 3);
    return std::equal(out.begin(), out.end(), c->begin()) && std::equal(sm3.begin(), sm3.end(), h->begin());
}

// P2 0x00 answers the chip serial number (at most Le bytes), P2 0x02 runs the self-test.
Response chip(Key& key, const Command& cmd) {
    if (cmd.p1 != 0) return Sw::bad_param;
    if (!cmd.data.empty()) return Sw::data_length;
    if (cmd.p2 == kChipSerialP2) {
        const Bytes& sn = key.state().device.chip_serial;
        if (cmd.le < sn.size()) return Sw::buffer_too_small;
        return Response::ok(sn);
    }
    if (cmd.p2 == kSelfTestP2) return self_test_passes() ? Sw::ok : Sw::failed;
    return Sw::bad_param;
}

}  // namespace

void register_device(Dispatch& d) {
    d.add({.ins = kInsSetName, .fn = set_name, .name = "set label or serial number"});
    d.add({.ins = kInsDevInit, .fn = dev_init, .name = "device initialisation",
           .sm_key = SmKey::secure_messaging, .sm_data = SmData::block_at_2, .sm_required = true,
           .redact = redact_bytes(2 + kInitSmKey, 16)});
    d.add({.ins = kInsDevAuth, .fn = dev_auth, .name = "device authentication"});
    d.add({.ins = kInsChangeDevAuthKey, .fn = change_dev_auth_key, .name = "change device-authentication key",
           // The library protects every key change with the default key, so the
           // key does too: a change after the first must still get through. The
           // right to change comes from the device authentication before it.
           .sm_key = SmKey::factory_dev_auth, .sm_data = SmData::block_at_2, .sm_required = true});
    d.add({.ins = kInsClearSecureState, .fn = clear_secure_state, .name = "clear secure state"});
    d.add({.ins = kInsClear, .fn = clear, .name = "clear"});
    d.add({.ins = kInsRandomWithData, .fn = random_with_data, .name = "random with data"});
    d.add({.ins = kInsPrime, .fn = prime, .name = "prime"});
    d.add({.ins = kInsChip, .fn = chip, .name = "chip serial number and self-test"});
}

}  // namespace vkey
