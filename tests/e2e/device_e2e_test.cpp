// Device management end to end: the library against the in-process virtual
// key, whose cryptography is OpenSSL's. Independent checks use OpenSSL too.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "support/vk_inprocess.h"
#include "vkey/dispatch.h"
#include "vkey/key.h"
#include "zephskf/skf.h"
#include "zephskf_settings.h"

namespace zeph {
namespace {

using vkey::Block16;
using vkey::Bytes;

// The wait sleeps for real here, so other threads get their turn.
class RealClock final : public Clock {
public:
    std::uint32_t tick_ms() override {
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    void sleep_ms(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

Block16 sm4_encrypt(const Block16& key, const Block16& in) {
    Block16 out{};
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), 16), 1);
    return out;
}

class DeviceE2E : public ::testing::Test {
protected:
    // Bus devices in order: a key for each serial, a foreign device for "".
    void bus_of(std::initializer_list<std::pair<const char*, const char*>> devices) {
        bus = std::make_unique<vkey::VirtualBus>();
        for (const auto& [serial, label] : devices) {
            vkey::DeviceSpec d;
            if (*serial == '\0') {
                d.is_key = false;
                d.vendor_id = 0x046D;
                d.product_id = 0xC52B;
            } else {
                d.serial = serial;
                d.label = label;
            }
            bus->add(d);
        }
        test::install_fakes_with(std::make_unique<test::vk::BusRef>(*bus), std::make_unique<RealClock>());
    }
    void SetUp() override { bus_of({{"A1", "KEY2"}, {"", ""}, {"B22", "KEY"}}); }

    vkey::VirtualKey& key(std::size_t position) { return *bus->key_at(position); }
    DEVHANDLE connect(const char* serial) {
        DEVHANDLE h = nullptr;
        std::string s = serial;
        EXPECT_EQ(SKF_ConnectDev(s.data(), &h), 0u) << serial;
        return h;
    }
    ULONG state_of(const char* serial) {
        std::string s = serial;
        ULONG st = 9;
        EXPECT_EQ(SKF_GetDevState(s.data(), &st), 0u);
        return st;
    }
    std::string list(BOOL fresh) {
        char buf[256];
        ULONG size = sizeof buf;
        const ULONG rc = SKF_EnumDev(fresh, buf, &size);
        return rc == 0 ? std::string(buf, size) : "error " + std::to_string(rc);
    }

    std::unique_ptr<vkey::VirtualBus> bus;
};

TEST_F(DeviceE2E, ListsConnectsAndNamesKeysAroundAForeignDevice) {
    EXPECT_EQ(list(TRUE), std::string("A1\0B22\0\0", 8));
    DEVHANDLE h = nullptr;
    std::string name = "KEY2";
    ASSERT_EQ(SKF_ConnectSpecLabelDev(name.data(), &h), 0u);
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(h, &info), 0u);
    EXPECT_STREQ(info.SerialNumber, "B22");  // the second key's label name is KEY2; the first's is KEY21
    const ULONG auth_alg = info.DevAuthAlgId;  // packed: no reference to the field
    EXPECT_EQ(auth_alg, 0x401u);
    SKF_DisConnectDev(h);
    name = "KEY21";
    ASSERT_EQ(SKF_ConnectSpecLabelDev(name.data(), &h), 0u);
    ASSERT_EQ(SKF_GetDevInfo(h, &info), 0u);
    EXPECT_STREQ(info.SerialNumber, "A1");
    SKF_DisConnectDev(h);

    bus->unplug(2);
    EXPECT_EQ(list(FALSE), std::string("A1\0\0", 4));
    bus->plug(2);
    EXPECT_EQ(list(FALSE), std::string("A1\0\0", 4));  // the re-check no longer looks there
    EXPECT_EQ(list(TRUE), std::string("A1\0B22\0\0", 8));
    bus->unplug(0);
    bus->unplug(2);
    EXPECT_EQ(list(TRUE), "error " + std::to_string(0x0A000001));
}

TEST_F(DeviceE2E, LabelAndSerialNumberBecomeTheNames) {
    DEVHANDLE h = connect("A1");
    std::string sn = "NEW-SN", label = "LBL";
    ASSERT_EQ(SKF_SetSN(h, sn.data()), 0u);
    ASSERT_EQ(SKF_SetLabel(h, label.data()), 0u);
    SKF_DisConnectDev(h);
    EXPECT_EQ(list(TRUE), std::string("NEW-SN\0B22\0\0", 12));
    DEVHANDLE g = nullptr;
    label = "LBL1";
    EXPECT_EQ(SKF_ConnectSpecLabelDev(label.data(), &g), 0u);
    // The key keeps a terminator in its 32-byte fields: 31 characters at most.
    std::string s32(32, 'S'), s31(31, 'S');
    EXPECT_EQ(SKF_SetSN(g, s32.data()), 0x0A000009u);
    EXPECT_EQ(SKF_SetSN(g, s31.data()), 0u);
    SKF_DisConnectDev(g);
    EXPECT_EQ(state_of(s31.c_str()), 1u);
}

TEST_F(DeviceE2E, ExterAuthAndAChangedDevAuthKey) {
    DEVHANDLE h = connect("B22");
    EXPECT_EQ(ExterAuth(h, nullptr), 1);
    EXPECT_EQ(state_of("B22"), 1u);

    Block16 fresh{};
    for (int i = 0; i < 16; ++i) fresh[i] = static_cast<std::uint8_t>(0x30 + i);
    ASSERT_EQ(SKF_ChangeDevAuthKey(h, fresh.data(), 16), 0u);
    key(2).inspect([&](const vkey::State& s) { EXPECT_EQ(s.device.dev_auth_key, fresh); });
    EXPECT_EQ(ExterAuth(h, nullptr), 0);
    EXPECT_EQ(ExterAuth(h, fresh.data()), 1);
    EXPECT_EQ(state_of("B22"), 0u);  // refuses the default key: reported absent
    EXPECT_EQ(state_of("A1"), 1u);

    // Every change travels under the default key, the first as the later
    // ones, so a key changed once can be changed again.
    Block16 other{};
    other.fill(0x77);
    EXPECT_EQ(ExterAuth(h, fresh.data()), 1);
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, other.data(), 16), 0u);
    key(2).inspect([&](const vkey::State& s) { EXPECT_EQ(s.device.dev_auth_key, other); });
    EXPECT_EQ(ExterAuth(h, other.data()), 1);
    SKF_DisConnectDev(h);
}

TEST_F(DeviceE2E, ChangingTheDevAuthKeyNeedsADeviceAuthentication) {
    DEVHANDLE h = connect("A1");
    Block16 k{};
    k.fill(0x11);
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, k.data(), 16), 0x0A00002Du);
    EXPECT_EQ(ExterAuth(h, k.data()), 0);  // a failed authentication grants nothing
    EXPECT_EQ(SKF_ChangeDevAuthKey(h, k.data(), 16), 0x0A00002Du);
    key(0).inspect([&](const vkey::State& s) { EXPECT_EQ(s.device.dev_auth_key, settings::kDefaultDevAuthKey); });
    SKF_DisConnectDev(h);
}

TEST_F(DeviceE2E, DevAuthAnswersAChallengeOnceWithTheCallersCryptogram) {
    DEVHANDLE h = connect("A1");
    BYTE get_challenge[] = {0x80, 0x50, 0, 0, 0, 0, 8, 0};
    BYTE c[8];
    ULONG n = sizeof c;
    ASSERT_EQ(SKF_Transmit(h, get_challenge, 8, c, &n), 0u);
    ASSERT_EQ(n, 8u);
    Block16 block{};
    std::memcpy(block.data(), c, 8);
    Block16 crypt = sm4_encrypt(settings::kDefaultDevAuthKey, block);
    EXPECT_EQ(SKF_DevAuth(h, crypt.data(), 16), 0u);
    key(0).inspect([](const vkey::State& s) { EXPECT_TRUE(s.ram.dev_authenticated); });
    EXPECT_EQ(SKF_DevAuth(h, crypt.data(), 16), 0x0A000001u);  // the challenge is used up
    key(0).inspect([](const vkey::State& s) { EXPECT_FALSE(s.ram.dev_authenticated); });
    SKF_DisConnectDev(h);
}

TEST_F(DeviceE2E, DevInitResetsTheKeyAndKeepsTheFactoryKeyOutOfTheCallersRecord) {
    // Both sides start on another secure-messaging key, so the stored one
    // can only have come from the record.
    Block16 other{};
    other.fill(0x3C);
    key(0).modify([&](vkey::State& s) {
        s.device.sm_key = other;
        vkey::Application a;
        a.name = "APP";
        a.id = 1;
        s.apps.push_back(a);
    });
    {
        LockScope l(process().lock());
        std::memcpy(process().sm_key.data(), other.data(), 16);
    }
    DEVHANDLE h = connect("A1");
    std::uint8_t record[228] = {};
    std::memcpy(record + 130, "FRESH", 5);
    std::memcpy(record + 162, "SN-INIT", 7);
    std::memset(record + 194, 0xAB, 16);
    ASSERT_EQ(DevInit(h, record), 0u);
    for (int i = 194; i < 210; ++i) ASSERT_EQ(record[i], 0xAB);
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[226], 1);
    key(0).inspect([](const vkey::State& s) {
        EXPECT_EQ(s.device.sm_key, settings::kSecureMessagingKey);
        EXPECT_EQ(s.device.label, "FRESH");
        EXPECT_EQ(s.device.serial, "SN-INIT");
        EXPECT_TRUE(s.apps.empty());
        EXPECT_EQ(s.device.dev_auth_key, settings::kDefaultDevAuthKey);
    });
    // The history shows the record but not the keys it carries.
    const auto history = key(0).history();
    const vkey::HistoryEntry& e = history.back();
    ASSERT_EQ(e.ins, 0xE4);
    EXPECT_EQ(e.lc, 234u);
    for (std::size_t i = 2; i < 18; ++i) EXPECT_TRUE(e.redacted[i]);
    for (std::size_t i = 196; i < 212; ++i) EXPECT_TRUE(e.redacted[i]) << i;
    EXPECT_FALSE(e.redacted[18]);
    SKF_DisConnectDev(h);
    EXPECT_EQ(list(TRUE), std::string("SN-INIT\0B22\0\0", 13));
}

TEST_F(DeviceE2E, AfterChangeDevAuthKeyDevInitIsRefusedByAKeyThatChecksItsOwnKey) {
    DEVHANDLE h = connect("A1");
    ASSERT_EQ(ExterAuth(h, nullptr), 1);
    Block16 k = settings::kDefaultDevAuthKey;  // changed to the same key: only the library's side moves
    ASSERT_EQ(SKF_ChangeDevAuthKey(h, k.data(), 16), 0u);
    std::uint8_t record[228] = {};
    EXPECT_EQ(DevInit(h, record), 0x0A000011u);  // MACed under the default device-authentication key
    key(0).inspect([](const vkey::State& s) { EXPECT_EQ(s.device.serial, "A1"); });
    SKF_DisConnectDev(h);
}

TEST_F(DeviceE2E, ClearSecureStateLogsTheApplicationOut) {
    key(0).modify([](vkey::State& s) {
        vkey::Application a;
        a.name = "APP";
        a.id = 7;
        a.ram.logged_in = {true, true};
        s.apps.push_back(a);
    });
    DEVHANDLE h = connect("A1");
    HandleRecord* app = nullptr;
    {
        LockScope l(process().lock());
        app = process().handles.create(HandleKind::application);
        app->object_id = 7;
        app->dev = h;
    }
    ASSERT_EQ(SKF_ClearSecureState(app), 0u);
    key(0).inspect([](const vkey::State& s) {
        EXPECT_FALSE(s.apps[0].ram.logged_in[0]);
        EXPECT_FALSE(s.apps[0].ram.logged_in[1]);
    });
    app->object_id = 8;
    EXPECT_EQ(SKF_ClearSecureState(app), 0x0A00002Eu);
    {
        LockScope l(process().lock());
        process().handles.destroy(app);
    }
    SKF_DisConnectDev(h);
}

TEST_F(DeviceE2E, MakersFunctions) {
    DEVHANDLE h = connect("A1");
    for (ULONG len : {1u, 16u, 64u}) {
        Bytes prime(len + 1, 0xEE);
        ASSERT_EQ(ZEPH_GenPrime(h, prime.data(), len), 0u) << len;
        EXPECT_EQ(prime[len], 0xEE);
        EXPECT_GE(prime[0], 0x80);  // exactly len bytes long
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(prime.data(), static_cast<int>(len), nullptr), BN_free);
        EXPECT_EQ(BN_check_prime(bn.get(), nullptr, nullptr), 1) << len;
    }
    Bytes big(300);
    EXPECT_EQ(ZEPH_GenPrime(h, big.data(), 257), 0x0A000006u);

    std::uint8_t sn[32] = {};
    ASSERT_EQ(ZP_ReadChipSN(h, sn), 0u);
    key(0).inspect([&](const vkey::State& s) { EXPECT_EQ(Bytes(sn, sn + s.device.chip_serial.size()), s.device.chip_serial); });
    EXPECT_EQ(ZP_TestAlg(h), 0u);
    EXPECT_EQ(ZEPH_RandXN(h, 100), 0u);

    ASSERT_EQ(ExterAuth(h, nullptr), 1);
    key(0).modify([](vkey::State& s) { s.cd[3] = Bytes(vkey::kCdSectorSize, 1); });
    EXPECT_EQ(ZEPH_Clear(h, 0), 0u);
    key(0).inspect([](const vkey::State& s) {
        EXPECT_FALSE(s.ram.dev_authenticated);
        EXPECT_EQ(s.cd.size(), 1u);
    });
    EXPECT_EQ(ZEPH_Clear(h, 0x101), 0u);  // only the low byte travels
    key(0).inspect([](const vkey::State& s) { EXPECT_TRUE(s.cd.empty()); });
    EXPECT_EQ(ZEPH_Clear(h, 2), 0x0A000006u);

    BYTE info[] = {0x80, 0x04, 0, 0, 0, 0, 0x1E, 0x01};
    Bytes out(286);
    ULONG n = 286;
    ASSERT_EQ(SKF_Transmit(h, info, 8, out.data(), &n), 0u);
    EXPECT_EQ(n, 286u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()) + 162), "A1");
    SKF_DisConnectDev(h);
}

// The key gives at most 256 random bytes in one answer and its device
// information only for Le 286: the library asks within both, and a caller's
// own command that does not is refused as any wrong Le is.
TEST_F(DeviceE2E, RandomComesInAnswersTheKeyGivesAndWrongLesAreRefused) {
    DEVHANDLE h = connect("A1");
    key(0).clear_history();
    Bytes r(1000);
    ASSERT_EQ(SKF_GenRandom(h, r.data(), 1000), 0u);
    std::size_t asked = 0;
    for (const vkey::HistoryEntry& e : key(0).history()) {
        ASSERT_EQ(e.ins, 0x50);
        EXPECT_LE(e.le, 256u);
        EXPECT_EQ(e.sw, 0u);
        asked += e.le;
    }
    EXPECT_EQ(asked, 1000u);
    DEVINFO info{};
    EXPECT_EQ(SKF_GetDevInfo(h, &info), 0u);
    EXPECT_STREQ(info.SerialNumber, "A1");

    struct Case {
        const char* what;
        BYTE command[8];
    };
    const Case refused[] = {
        {"random beyond one answer", {0x80, 0x50, 0, 0, 0, 0, 0x01, 0x01}},  // Le 257
        {"device information, Le 285", {0x80, 0x04, 0, 0, 0, 0, 0x1D, 0x01}},
        {"device information, Le 287", {0x80, 0x04, 0, 0, 0, 0, 0x1F, 0x01}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        Bytes out(300);
        ULONG n = static_cast<ULONG>(out.size());
        BYTE cmd[8];
        std::memcpy(cmd, c.command, 8);
        EXPECT_EQ(SKF_Transmit(h, cmd, 8, out.data(), &n), 0x0A000006u);
    }
    SKF_DisConnectDev(h);
}

TEST_F(DeviceE2E, FormatCdRefusesAnImageHoldingASectorAndLeavesTheCdAlone) {
    DEVHANDLE h = connect("A1");
    key(0).modify([](vkey::State& s) { s.cd[0] = Bytes(vkey::kCdSectorSize, 7); });
    const std::string path = ::testing::TempDir() + "device_e2e_cd.img";
    std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
    std::string p = path;
    EXPECT_EQ(SKF_FormatCD(h, p.data()), 0x0A000004u);
    key(0).inspect([&](const vkey::State& s) {
        ASSERT_EQ(s.cd.size(), 1u);
        EXPECT_EQ(s.cd.at(0), Bytes(vkey::kCdSectorSize, 7));
    });
    // The key has no command that takes part of a sector.
    BYTE half[] = {0x80, 0x0A, 0, 0, 0x02, 0x04, 0, 0};
    std::vector<BYTE> cmd(half, half + sizeof half);
    cmd.resize(8 + 2 + 1024 + 2, 0);
    ULONG n = 0;
    EXPECT_NE(SKF_Transmit(h, cmd.data(), static_cast<ULONG>(cmd.size()), nullptr, &n), 0u);
    key(0).inspect([&](const vkey::State& s) { EXPECT_EQ(s.cd.at(0), Bytes(vkey::kCdSectorSize, 7)); });
    std::filesystem::remove(path);
    SKF_DisConnectDev(h);
}

// What the key refuses, command by command, before it changes anything.
TEST(DeviceVkey, RefusesMalformedDeviceCommands) {
    namespace vk = test::vk;
    vkey::VirtualKey k;
    const Block16 sm = settings::kSecureMessagingKey;
    const Block16 da = settings::kDefaultDevAuthKey;
    Bytes record(230, 0);
    record[2] = 1;
    record[2 + 226] = 1;
    Bytes bad_record = record;
    bad_record[2] = 2;
    struct Case {
        const char* what;
        std::function<vk::Reply()> send;
        std::uint16_t sw;
    };
    const Case cases[] = {
        {"name P1 2", [&] { return vk::transact(k, 0x80, 0x02, 2, 0, vk::hex("41"), 0); }, 0x0006},
        {"name of 32", [&] { return vk::transact(k, 0x80, 0x02, 0, 0, Bytes(32, 'A'), 0); }, 0x0009},
        {"name with a zero", [&] { return vk::transact(k, 0x80, 0x02, 1, 0, vk::hex("410042"), 0); }, 0x0006},
        {"auth without challenge", [&] { return vk::transact(k, 0x80, 0x10, 0, 2, Bytes(16), 0); }, 0x000C},
        {"auth P2 0", [&] { return vk::transact(k, 0x80, 0x10, 0, 0, Bytes(16), 0); }, 0x0006},
        {"init in clear", [&] { return vk::transact(k, 0x80, 0xE4, 0, 0, record, 0); }, 0x0006},
        {"init version 2", [&] { return vk::secure_transact(k, sm, 0xE4, 0, 0, bad_record, 0, true); }, 0x0006},
        {"init short", [&] { return vk::secure_transact(k, sm, 0xE4, 0, 0, Bytes(229), 0, true); }, 0x0010},
        {"key change unauthenticated", [&] { return vk::secure_transact(k, da, 0x12, 0, 2, Bytes(18), 0, true); }, 0x002D},
        {"key change under the SM key", [&] { return vk::secure_transact(k, sm, 0x12, 0, 2, Bytes(18), 0, true); }, 0x0011},
        {"clear state short", [&] { return vk::transact(k, 0x80, 0x1C, 0, 0, Bytes(1), 0); }, 0x0010},
        {"clear state no app", [&] { return vk::transact(k, 0x80, 0x1C, 0, 0, Bytes(2), 0); }, 0x002E},
        {"prime Le 0", [&] { return vk::transact(k, 0x80, 0x06, 0, 0, {}, 0); }, 0x0006},
        {"prime Le 257", [&] { return vk::transact(k, 0x80, 0x06, 0, 0, {}, 257); }, 0x0006},
        {"chip P2 1", [&] { return vk::transact(k, 0x80, 0xEE, 0, 1, {}, 32); }, 0x0006},
        {"chip serial Le 8", [&] { return vk::transact(k, 0x80, 0xEE, 0, 0, {}, 8); }, 0x0020},
        {"clear mode 2", [&] { return vk::transact(k, 0x80, 0x07, 2, 0, {}, 0); }, 0x0006},
    };
    std::string before;
    k.inspect([&](const vkey::State& s) { before = s.device.label + s.device.serial + vk::to_hex(Bytes(s.device.sm_key.begin(), s.device.sm_key.end())); });
    for (const Case& c : cases) {
        const vk::Reply r = c.send();
        EXPECT_TRUE(r.delivered) << c.what;
        EXPECT_EQ(r.sw, c.sw) << c.what;
    }
    k.inspect([&](const vkey::State& s) {
        EXPECT_EQ(s.device.label + s.device.serial + vk::to_hex(Bytes(s.device.sm_key.begin(), s.device.sm_key.end())), before);
        EXPECT_EQ(s.device.dev_auth_key, settings::kDefaultDevAuthKey);
    });
    // A wrong cryptogram uses the challenge up too.
    ASSERT_EQ(vk::transact(k, 0x80, 0x50, 0, 0, {}, 8).sw, 0);
    EXPECT_EQ(vk::transact(k, 0x80, 0x10, 0, 2, Bytes(16), 0).sw, 0x001A);
    EXPECT_EQ(vk::transact(k, 0x80, 0x10, 0, 2, Bytes(16), 0).sw, 0x000C);
}

class WaitE2E : public DeviceE2E {
protected:
    void SetUp() override { bus_of({{"W1", "KEY"}}); }
};

TEST_F(WaitE2E, PlugAndUnplugAtPositionZero) {
    bus->unplug(0);
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bus->plug(0);
    });
    char name[128];
    ULONG len = sizeof name, event = 0;
    ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0u);
    plug.join();
    EXPECT_EQ(event, 1u);
    EXPECT_STREQ(name, "W1");
    EXPECT_EQ(len, 2u);

    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bus->unplug(0);
    });
    len = sizeof name;
    ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0u);
    unplug.join();
    EXPECT_EQ(event, 2u);
    EXPECT_STREQ(name, "W1");
}

TEST_F(WaitE2E, OtherCallsCompleteDuringAWaitAndACancelEndsIt) {
    std::atomic<bool> done{false};
    ULONG rc = 0;
    std::thread waiter([&] {
        char name[128];
        ULONG len = 0, event = 0;
        rc = SKF_WaitForDevEvent(name, &len, &event);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Key traffic from another thread gets through between the wait's looks.
    DEVHANDLE h = connect("W1");
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(h, &info), 0u);
    EXPECT_EQ(ExterAuth(h, nullptr), 1);
    SKF_DisConnectDev(h);
    EXPECT_FALSE(done);
    // A cancel that came before the wait's start would be lost: repeat until it ends.
    while (!done) {
        EXPECT_EQ(SKF_CancelWaitForDevEvent(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    waiter.join();
    EXPECT_EQ(rc, 0x0A000001u);
}

}  // namespace
}  // namespace zeph
