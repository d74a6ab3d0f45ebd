// Secure messaging on the key's side, against the golden values of
// shared/vectors.md ("Secure messaging"), which were computed with OpenSSL's
// SM4 apart from this project.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "support/vk_inprocess.h"
#include "vkey/dispatch.h"
#include "vkey/key.h"
#include "vkey/status.h"
#include "vkey/virtual_key.h"
#include "zephskf_settings.h"

namespace {

using namespace zeph::test::vk;
using vkey::code;
using vkey::Sw;

// The report literals below carry MACs computed from these values, so changing a key or the
// challenge means recomputing every one of them.
const Block16 kVectorKey = block("00112233445566778899aabbccddeeff");
// Eight challenge bytes, the amount the 0x50 command is asked for in the replay test, filled with
// zeros to one 16-byte block.
const Block16 kVectorChallenge = block("a1a2a3a4a5a6a7a80000000000000000");
// Used in two roles: as the hash stored for the user PIN, and as the SM4 key of a 0x16 exchange
// once that PIN is verified.
const Block16 kPin123456Hash = block("f41b44dbecccaccfbb4ccf6a7fc4921c");

// Shared by all tests in the process and never reset, so a test takes the value first and compares
// against that. Only echo counts; hello does not.
std::atomic<int> handler_runs{0};

// Returns the data exactly as the frame handed it over, after decryption and without the MAC, so
// the answer shows what a real handler would have received.
vkey::Response echo(vkey::Key&, const vkey::Command& c) {
    ++handler_runs;
    return vkey::Response::ok(c.data);
}

// Five fixed bytes: sealed, they become the count 7, these five and nine zeros, which is a single
// block.
vkey::Response hello(vkey::Key&, const vkey::Command&) { return vkey::Response::ok(hex("68656c6c6f")); }

// The frame's own commands, plus commands that show what the frame handed over.
const vkey::Dispatch& commands() {
    // Built on first use and static, because every device made here is given its address and the
    // table has to outlive them all.
    static const vkey::Dispatch d = [] {
        vkey::Dispatch t;
        vkey::register_frame(t);
        t.add({.ins = 0xF0, .fn = echo, .name = "echo"});
        t.add({.ins = 0xF1, .fn = hello, .name = "hello"});
        // These three differ only in the key the frame checks under. With block_at_2 the 16 bytes
        // after the two-byte application id are encrypted and the rest stays in clear; with
        // sm_required a command of class 0x80 is refused before the handler runs.
        t.add({.ins = 0x12, .fn = echo, .name = "echo under the device-authentication key",
               .sm_key = vkey::SmKey::device_auth, .sm_data = vkey::SmData::block_at_2, .sm_required = true});
        t.add({.ins = 0x16, .fn = echo, .name = "echo under the verified PIN", .sm_key = vkey::SmKey::verified_pin,
               .sm_data = vkey::SmData::block_at_2, .sm_required = true});
        t.add({.ins = 0x1A, .fn = echo, .name = "echo under the administrator PIN", .sm_key = vkey::SmKey::admin_pin,
               .sm_data = vkey::SmData::block_at_2, .sm_required = true});
        return t;
    }();
    return d;
}

// Application 0x0001 whose user PIN 123456 was just verified.
void add_verified_app(vkey::State& s) {
    vkey::Application app;
    app.name = "APP";
    app.id = 1;
    // Only the stored hash is set for the administrator PIN. That is enough for 0x1A, which uses
    // the stored hash, but not for 0x16, which wants a verified one.
    app.pins[vkey::admin_pin].hash = block("fe5567e8d769550852182cdf69d74bb1");
    app.pins[vkey::user_pin].hash = kPin123456Hash;
    // Kept apart from the stored hash: 0x16 takes its key from here, so without this line it
    // answers not_logged_in even to a correct MAC.
    app.ram.verified_hash[vkey::user_pin] = kPin123456Hash;
    s.apps.push_back(app);
}

// A device on which the fixed reports verify: it has their key and their challenge. It is good for
// one secure command, since checking a MAC uses the challenge up, whatever the result.
std::unique_ptr<vkey::VirtualKey> vector_key_device() {
    auto key = std::make_unique<vkey::VirtualKey>(vkey::Config{}, "", &commands());
    key->modify([](vkey::State& s) {
        s.device.sm_key = kVectorKey;
        add_verified_app(s);
    });
    key->set_challenge(kVectorChallenge);
    return key;
}

Bytes vector_report(const std::string& hex_to_mac) {
    Bytes r = hex(hex_to_mac);
    // Zero-fills to the full 65-byte report. The command's own length field says where it ends: 0c
    // 00 is 12, for 8 data bytes and the 4-byte MAC.
    r.resize(65, 0);
    return r;
}

// Decrypts a secure answer's data: the count L, then L - 2 bytes.
Bytes open_answer(const Block16& key, const Bytes& sealed) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(sealed.size() % 16, 0u);
    Bytes plain = sm4_ecb(key, sealed, false);
    // The count is little-endian and includes its own two bytes: 8 data bytes give 0a 00, then the
    // data, then six zeros to fill the block.
    std::size_t count = plain[0] | plain[1] << 8;
    EXPECT_GE(count, 2u);
    EXPECT_LE(count, plain.size());
    for (std::size_t i = count; i < plain.size(); ++i) EXPECT_EQ(plain[i], 0) << "padding byte " << i;
    // The clamp keeps the range inside the buffer when a wrong key has decrypted the count to a
    // large number; the check above has already reported it.
    return Bytes(plain.begin() + 2, plain.begin() + static_cast<long>(std::min(count, plain.size())));
}

TEST(VkeySecureMessaging, KnownAnswerMacsAreAcceptedAndTheDataDecrypted) {
    // The MAC covers the 8-byte header and the data as sent, zero-filled to whole blocks: 8 + 8 is
    // 16 with no block added, 8 + 9 grows to 32, 8 + 32 to 48. The 8- and 9-byte data travel in
    // clear, the 32 bytes encrypted. The key column is also the key that seals the answer.
    struct Case {
        const char* what;
        const char* report;
        Block16 key;
        const char* handler_sees;
    } cases[] = {
        {"Lc 8, data in clear, MAC over 16 bytes", "0100000084f000000c0000000102030405060708236b96be", kVectorKey,
         "0102030405060708"},
        {"Lc 32, data encrypted, MAC over 48 bytes",
         "0100000084f0000024000000ef9f47a4cbf2691cf770f6a8b0c215bb79dec904ed99edb8c8e26bca7c2a353a5415b033",
         kVectorKey, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
        {"Lc 9, MAC over 32 bytes", "0100000084f000000d000000010203040506070809fa372329", kVectorKey,
         "010203040506070809"},
        {"change PIN 123456 to 654321, secure exchange under the PIN hash",
         "0100000084160001160000000100f3de5a44dba811a109e784ef964d653c147937e1", kPin123456Hash,
         "010036353433323100000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case, since the one before has spent its challenge.
        auto key = vector_key_device();
        int runs = handler_runs;
        Reply r = transact_report(*key, vector_report(c.report));
        ASSERT_TRUE(r.delivered);
        ASSERT_EQ(r.sw, 0);
        EXPECT_EQ(handler_runs, runs + 1);
        // The echo's answer comes back encrypted under the command's key.
        EXPECT_EQ(to_hex(open_answer(c.key, r.data)), c.handler_sees);
        key->inspect([](const vkey::State& s) { EXPECT_FALSE(s.ram.challenge) << "the MAC used the challenge up"; });
    }
}

TEST(VkeySecureMessaging, GetDeviceInformationVectorAndItsSealedAnswer) {
    auto key = vector_key_device();
    // The length 04 00 is the MAC alone, and 1e 01 asks for 286 bytes, little-endian. With no data
    // the MAC covers just the header.
    Reply r = transact_report(*key, vector_report("010000008404000004001e014ae16352"));
    ASSERT_EQ(r.sw, 0);
    ASSERT_EQ(r.data.size(), 288u) << "L and 286 bytes, padded to 18 blocks";
    Bytes info = open_answer(kVectorKey, r.data);
    ASSERT_EQ(info.size(), 286u);
    EXPECT_EQ(info[0], 1);
}

TEST(VkeySecureMessaging, SecureAnswerVector) {
    auto key = vector_key_device();
    // The length byte is already 4, although there is no data: the MAC is computed over the header
    // as it will be sent, and that counts the MAC itself.
    Bytes header = {0x84, 0xF1, 0, 0, 4, 0, 0, 0};
    Bytes mac = command_mac(kVectorKey, kVectorChallenge, header, {});
    Reply r = transact(*key, 0x84, 0xF1, 0, 0, mac, 0);
    ASSERT_EQ(r.sw, 0);
    // ECB has no random part, so the sealed answer can be compared byte for byte.
    EXPECT_EQ(to_hex(r.data), "cbaf35dacf22c6aec6f5482edd581194");
}

TEST(VkeySecureMessaging, AnyAlteredByteIsRefusedAndHasNoEffect) {
    const Bytes good = vector_report(
        "0100000084f0000024000000ef9f47a4cbf2691cf770f6a8b0c215bb79dec904ed99edb8c8e26bca7c2a353a5415b033");
    // The MAC covers report bytes 4..11 (header) and 12..43 (data); 44..47 is the MAC.
    for (std::size_t at : {6u, 7u, 10u, 11u, 12u, 27u, 43u, 44u, 45u, 46u, 47u}) {
        // Bytes 4, 5, 8 and 9 are left out of the list: they hold the class, the instruction and
        // the length, and changing them would make it a different command rather than only spoil
        // the MAC.
        SCOPED_TRACE("byte " + std::to_string(at));
        auto key = vector_key_device();
        // A copy, because the unaltered report is sent to the same device afterwards.
        Bytes bad = good;
        bad[at] ^= 0x01;
        int runs = handler_runs;
        Reply r = transact_report(*key, bad);
        ASSERT_TRUE(r.delivered);
        EXPECT_EQ(r.sw, code(Sw::bad_mac));
        EXPECT_TRUE(r.data.empty());
        EXPECT_EQ(handler_runs, runs) << "the command did not run";
        key->inspect([](const vkey::State& s) { EXPECT_FALSE(s.ram.challenge) << "a failed check uses it up too"; });
        // And the good report no longer passes either: its challenge is gone.
        EXPECT_EQ(transact_report(*key, good).sw, code(Sw::no_challenge));
    }
}

TEST(VkeySecureMessaging, ReplayedOrMissingChallengeIsRefused) {
    auto key = vector_key_device();
    Bytes report = vector_report("0100000084f000000c0000000102030405060708236b96be");
    EXPECT_EQ(transact_report(*key, report).sw, 0);
    int runs = handler_runs;
    // The status tells the two refusals apart: no_challenge means that nothing was left to check
    // against, bad_mac that a check was made and failed.
    EXPECT_EQ(transact_report(*key, report).sw, code(Sw::no_challenge));
    EXPECT_EQ(handler_runs, runs);

    // A new challenge makes the old MAC wrong.
    ASSERT_EQ(transact(*key, 0x80, 0x50, 0, 0, {}, 8).sw, 0);
    EXPECT_EQ(transact_report(*key, report).sw, code(Sw::bad_mac));

    // Has the right key and lacks only the challenge, so the refusal cannot come from the key.
    auto fresh = std::make_unique<vkey::VirtualKey>(vkey::Config{}, "", &commands());
    fresh->modify([](vkey::State& s) { s.device.sm_key = kVectorKey; });
    EXPECT_EQ(transact_report(*fresh, report).sw, code(Sw::no_challenge)) << "no challenge ever fetched";
}

TEST(VkeySecureMessaging, EachCommandIsCheckedUnderTheKeyItsSpecNames) {
    auto key = std::make_unique<vkey::VirtualKey>(vkey::Config{}, "", &commands());
    key->modify(add_verified_app);
    // Read from the state and not assumed, so the cases follow whatever keys the device starts
    // with.
    Block16 sm{}, dev{};
    key->inspect([&](const vkey::State& s) {
        sm = s.device.sm_key;
        dev = s.device.dev_auth_key;
    });
    Block16 admin = block("fe5567e8d769550852182cdf69d74bb1");
    Bytes app1 = hex("0100");
    Bytes secret(16, 0x5A);
    Bytes data = app1;
    data.insert(data.end(), secret.begin(), secret.end());

    // P2 is the PIN type for 0x16: 0 is the administrator, 1 the user. The fourth case sends a MAC
    // that is right for the stored administrator hash and is still refused, because that PIN was
    // never verified.
    struct Case {
        const char* what;
        std::uint8_t ins, p2;
        Block16 key;
        std::uint16_t sw;
    } cases[] = {
        {"0x12 under the device-authentication key", 0x12, 0, dev, 0},
        {"0x12 under the secure-messaging key", 0x12, 0, sm, code(Sw::bad_mac)},
        {"0x16 under the verified user PIN's hash", 0x16, 1, kPin123456Hash, 0},
        {"0x16 of the administrator PIN, never verified", 0x16, 0, admin, code(Sw::not_logged_in)},
        {"0x16 of PIN type 2", 0x16, 2, kPin123456Hash, code(Sw::pin_type)},
        {"0x1A under the administrator PIN's hash", 0x1A, 0, admin, 0},
        {"0x1A under the user PIN's hash", 0x1A, 0, kPin123456Hash, code(Sw::bad_mac)},
        {"0xF0 under the secure-messaging key", 0xF0, 0, sm, 0},
        {"0xF0 under the device-authentication key", 0xF0, 0, dev, code(Sw::bad_mac)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper gets a challenge for each call, as none is set here. The last argument is
        // true for the commands registered with block_at_2, whose application id stays in clear.
        Reply r = secure_transact(*key, c.key, c.ins, 0, c.p2, data, 0, c.ins != 0xF0);
        ASSERT_TRUE(r.delivered);
        EXPECT_EQ(r.sw, c.sw);
        if (c.sw == 0) {
            EXPECT_EQ(r.data, data) << "decrypted as the library encrypted it";
        }
    }
    Bytes other_app = hex("0200");
    other_app.insert(other_app.end(), secret.begin(), secret.end());
    // The id in the data selects whose PIN hash is used, so an unknown application is reported
    // before any MAC could be checked.
    EXPECT_EQ(secure_transact(*key, kPin123456Hash, 0x16, 0, 1, other_app, 0, true).sw, code(Sw::app_not_found));
}

TEST(VkeySecureMessaging, MalformedSecureCommandsAreRefused) {
    auto key = vector_key_device();
    key->set_challenge(kVectorChallenge);
    EXPECT_EQ(transact(*key, 0x84, 0xF0, 0, 0, {1, 2, 3}, 0).sw, code(Sw::bad_param)) << "no room for a MAC";
    // Set again so that the refusal is about the length and cannot be about a missing challenge.
    key->set_challenge(kVectorChallenge);
    // 4 MAC bytes and 17 of data, one short of the two-byte id and the 16-byte block.
    EXPECT_EQ(transact(*key, 0x84, 0x16, 0, 1, Bytes(4 + 17, 0), 0).sw, code(Sw::bad_param))
        << "a secure exchange needs 18 data bytes";
    // The length is right this time; only the class 0x80 is wrong for a command with sm_required.
    EXPECT_EQ(transact(*key, 0x80, 0x16, 0, 1, Bytes(18, 0), 0).sw, code(Sw::bad_param))
        << "a secret command without secure messaging";
}

TEST(VkeySecureMessaging, SecretBytesAreRedactedInTheHistory) {
    auto key = vector_key_device();
    ASSERT_EQ(transact_report(*key, vector_report("0100000084160001160000000100f3de5a44dba811a109e784ef964d653c147937e1")).sw, 0);
    auto h = key->history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].lc, 22);
    ASSERT_EQ(h[0].data.size(), 22u);
    // Of the 22 bytes, 0 and 1 are the application id and 18 to 21 the MAC; both stay readable,
    // and the 16 between are hidden although they arrived encrypted.
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(bool(h[0].redacted[i]), i >= 2 && i < 18) << "byte " << i;
    for (std::size_t i = 2; i < 18; ++i) EXPECT_EQ(h[0].data[i], 0) << "the secret is not kept";
    // The line gives the number, the four header bytes in hex, both lengths in decimal and the
    // status. Each hidden byte prints as two asterisks, so 16 bytes make 32.
    EXPECT_EQ(vkey::trace_line(3, h[0]),
              "3 84 16 00 01 22 0 0000 0100" + std::string(32, '*') + "147937e1");
}

TEST(VkeySecureMessaging, FactoryKeysAreTheBuildSettings) {
    vkey::VirtualKey key;
    key.inspect([](const vkey::State& s) {
        EXPECT_EQ(s.device.sm_key, zeph::settings::kSecureMessagingKey);
        EXPECT_EQ(s.device.dev_auth_key, zeph::settings::kDefaultDevAuthKey);
    });
    // Made with the key from the settings, not the one read from the state, so success shows that
    // the device really checks under it.
    Reply r = secure_transact(key, zeph::settings::kSecureMessagingKey, 0x04, 0, 0, {}, 286);
    ASSERT_EQ(r.sw, 0);
    EXPECT_EQ(r.data.size(), 286u);
}

}  // namespace
