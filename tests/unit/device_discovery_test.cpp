// Listing, connecting, state and event wait against scripted keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device_fake_keys.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

using test::Bytes;
using test::ScriptedBus;
using test::to_hex;

// Runs the SKF device calls against scripted keys instead of hardware: listing, connecting by
// serial or by label, the state query and the wait for plug events. A typical test fills the bus,
// makes the SKF call, then checks the return code, the bytes written, the handles still open and
// the flags kept in process(). The keys compute their answers as commands are written, so a test
// changes a key's fields between calls and queues no replies. The wait tests change the bus from
// the fake clock's on_sleep, which runs between two looks.
constexpr const char* kGetInfo = "800400000000" "1e01";

// The keys hook themselves into the bus through a captured pointer, so they live in the fixture
// beside the fakes and last for the whole test.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = test::install_fakes();
        // The on_write hook is set on the bus that install_fakes() returned, so the fakes have to
        // come first.
        keys.attach(*fake.bus);
    }
    // Bus devices in order; a foreign device where serial is empty.
    void bus_of(std::initializer_list<const char*> serials) {
        fake.bus->devices.clear();
        keys.keys.clear();
        for (const char* s : serials) {
            ScriptedBus::Device d;
            if (*s == '\0') {
                d.vid = 0x046D;
                d.pid = 0xC52B;
            } else {
                // The entry is keyed by the index the device is about to get, so it must be made
                // before the push_back. For {"A1", "", "B22"} the keys land at 0 and 2. Index 1
                // gets no entry, and a command sent there would throw from keys.at().
                keys.keys[fake.bus->devices.size()].serial = s;
            }
            fake.bus->devices.push_back(d);
        }
    }
    // Takes the length explicitly because the list holds NUL bytes between the names; building
    // from the pointer alone would stop after the first name.
    std::string list_of(const char* buf, ULONG n) { return std::string(buf, n); }

    test::FakePlatform fake{};
    test::FakeKeys keys;
};

TEST_F(DiscoveryTest, FreshScanListsKeysAroundAForeignDevice) {
    bus_of({"A1", "", "B22"});
    char buf[256];
    ULONG size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &size), 0u);
    // Each name ends in a NUL and one more NUL closes the list: 2+1 for A1, 3+1 for B22, plus 1
    // gives 8.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(list_of(buf, size), std::string("A1\0B22\0\0", 8));
    ASSERT_EQ(fake.bus->written.size(), 2u);
    // The trailing 1e01 is the expected length, low byte first: 0x011E = 286, the size of the
    // block devinfo() builds.
    EXPECT_EQ(to_hex(fake.bus->command(0)), kGetInfo);
    EXPECT_EQ(fake.bus->write_dev[0], ScriptedBus::handle_of(0));
    EXPECT_EQ(fake.bus->write_dev[1], ScriptedBus::handle_of(2));
    EXPECT_EQ(fake.bus->open_count, 0);
    // Presence flags count keys, not bus devices: B22 is device 2 but holds position 1, since the
    // foreign device takes no position.
    EXPECT_EQ(process().presence[0], 1u);
    EXPECT_EQ(process().presence[1], 1u);
}

TEST_F(DiscoveryTest, ListSizeIsReportedAndAListThatDoesNotFitIsRefused) {
    bus_of({"A1", "B22"});
    ULONG size = 0;
    // A null buffer asks only for the size, and the size passed in, here 0, does not cause a
    // refusal.
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), 0u);
    EXPECT_EQ(size, 8u);

    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // One byte short of the 8 needed. The refusal writes the needed size back and leaves the
    // buffer alone, so the same variable can be used for the retry below.
    size = 7;
    EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), 0x0A000020u);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(SKF_EnumDev(TRUE, buf, &size), 0u);
}

TEST_F(DiscoveryTest, TenLongNamesMakeAListBeyond255Bytes) {
    fake.bus->devices.assign(10, ScriptedBus::Device{});
    for (std::size_t i = 0; i < 10; ++i) keys.keys[i].serial = std::string(31, 'a') + char('0' + i);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), 0u);
    // Ten names of 32 characters with their NULs take 330 bytes, and the closing NUL makes 331. A
    // size cut to one byte would come out as 75.
    EXPECT_EQ(size, 331u);
    std::string buf(331, 'x');
    ASSERT_EQ(SKF_EnumDev(TRUE, buf.data(), &size), 0u);
    // The last name starts at 9 * 33 = 297 and is followed by its own NUL and the closing one.
    EXPECT_EQ(buf.substr(297), std::string(31, 'a') + "9" + std::string(2, '\0'));
    // Without pulSize the buffer is taken to be the classic 256 bytes.
    EXPECT_EQ(SKF_EnumDev(TRUE, buf.data(), nullptr), 0x0A000020u);
}

TEST_F(DiscoveryTest, NoKeyFailsWithSize256) {
    bus_of({""});
    ULONG size = 0;
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), 0x0A000001u);
    // Even the failing call sets the size, so a caller sees 256 here and not the 0 it passed in.
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(SKF_EnumDev(FALSE, nullptr, &size), 0x0A000001u);
}

TEST_F(DiscoveryTest, RecheckDropsARemovedKeyAndClearsItsFlag) {
    bus_of({"A1", "B22"});
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), 0u);
    // The first scan set the flags of both positions; the re-check works from those flags, so the
    // key goes away only after that scan.
    fake.bus->devices[1].present = false;
    char buf[256];
    size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(FALSE, buf, &size), 0u);
    EXPECT_EQ(list_of(buf, size), std::string("A1\0\0", 4));
    EXPECT_EQ(process().presence[1], 0u);
    // Back again: the re-check no longer looks there, a fresh scan does.
    fake.bus->devices[1].present = true;
    size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(FALSE, buf, &size), 0u);
    EXPECT_EQ(size, 4u);
    size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &size), 0u);
    EXPECT_EQ(size, 8u);
}

TEST_F(DiscoveryTest, AKeyThatCannotTellItsNameIsNeverListedOrMatched) {
    bus_of({"A1", "B22", "C333"});
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), 0u);
    // The name fails only after a good scan has marked all three positions. C333 can still be
    // found by the re-check because the fresh scan that stops at B22 leaves the later flag
    // standing.
    keys.keys[1].info_fails = true;
    char buf[256];
    // The fresh scan stops there; the re-check skips it and goes on.
    size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(TRUE, buf, &size), 0u);
    EXPECT_EQ(list_of(buf, size), std::string("A1\0\0", 4));
    size = sizeof buf;
    ASSERT_EQ(SKF_EnumDev(FALSE, buf, &size), 0u);
    EXPECT_EQ(list_of(buf, size), std::string("A1\0C333\0\0", 9));
    // The key is still plugged in, so a failed name read does not clear its flag the way a removal
    // does.
    EXPECT_EQ(process().presence[1], 1u);

    DEVHANDLE h = nullptr;
    // A key whose name could not be read must not count as one with an empty name, or this connect
    // would open B22.
    char empty[] = "";
    EXPECT_EQ(SKF_ConnectDev(empty, &h), 0x0A000002u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(fake.bus->open_count, 0);
}

TEST_F(DiscoveryTest, ConnectByNameLeavesTheKeyOpenAndResetsTheFailedFlags) {
    bus_of({"A1", "", "B22"});
    // The first value is the failed flag and the second the retry count. Both positions start as
    // failed to show that connecting to B22 resets the flag of A1 too, while the retries stay.
    process().pins[0] = {1, 3};
    process().pins[1] = {1, 2};
    DEVHANDLE h = nullptr;
    char name[] = "B22";
    ASSERT_EQ(SKF_ConnectDev(name, &h), 0u);
    EXPECT_EQ(h, ScriptedBus::handle_of(2));
    EXPECT_EQ(fake.bus->open_count, 1);
    EXPECT_EQ(process().pins[0].failed, 0u);
    EXPECT_EQ(process().pins[1].failed, 0u);
    EXPECT_EQ(process().pins[1].retries, 2u);
    EXPECT_EQ(SKF_DisConnectDev(h), 0u);
    EXPECT_EQ(fake.bus->open_count, 0);
    // The two writes are the name queries to A1 and B22 made by the connect.
    EXPECT_EQ(fake.bus->written.size(), 2u);  // the disconnect sends nothing

    // Serials are compared with case, so this finds no key, and the handles opened during the
    // search are closed again.
    char other[] = "b22";
    EXPECT_EQ(SKF_ConnectDev(other, &h), 0x0A000002u);
    EXPECT_EQ(fake.bus->open_count, 0);
}

// A handle the library did not open is left alone, and the disconnect still succeeds.
TEST_F(DiscoveryTest, DisconnectOfAForeignHandleSucceedsAndTouchesNothing) {
    bus_of({"A1"});
    DEVHANDLE h = nullptr;
    char name[] = "A1";
    ASSERT_EQ(SKF_ConnectDev(name, &h), 0u);
    const std::size_t sent = fake.bus->written.size();
    EXPECT_EQ(SKF_DisConnectDev(reinterpret_cast<DEVHANDLE>(0x7777)), 0u);
    EXPECT_EQ(fake.bus->open_count, 1);  // the library's own handle stays open
    EXPECT_EQ(fake.bus->written.size(), sent);
    SKF_DisConnectDev(h);
}

TEST_F(DiscoveryTest, ConnectByLabelAddsThePosition) {
    bus_of({"A1", "B22"});
    // The name to match is the label followed by the key's position counted from 1. The labels are
    // chosen so that "KEY2" equals the first key's bare label but the second key's full name; a
    // match on the bare label would return handle 0.
    keys.keys[0].label = "KEY2";  // label name KEY21
    keys.keys[1].label = "KEY";   // label name KEY2
    process().pins[1] = {1, 2};
    DEVHANDLE h = nullptr;
    char name[] = "KEY2";
    ASSERT_EQ(SKF_ConnectSpecLabelDev(name, &h), 0u);
    EXPECT_EQ(h, ScriptedBus::handle_of(1));
    EXPECT_EQ(process().pins[1].failed, 1u);  // untouched by the label connect
    SKF_DisConnectDev(h);
    char first[] = "KEY21";
    ASSERT_EQ(SKF_ConnectSpecLabelDev(first, &h), 0u);
    EXPECT_EQ(h, ScriptedBus::handle_of(0));
    SKF_DisConnectDev(h);
    // A serial is no label name, so the two ways of connecting do not stand in for each other.
    char serial[] = "A1";
    EXPECT_EQ(SKF_ConnectSpecLabelDev(serial, &h), 0x0A000002u);
}

TEST_F(DiscoveryTest, NullArgumentsAreRefusedBeforeTheLock) {
    char name[] = "A1";
    DEVHANDLE h = nullptr;
    ULONG u = 0;
    struct Case {
        const char* fn;
        ULONG rc;
    };
    // The calls run while the array is initialised, and a braced list is evaluated left to right,
    // so debug line i belongs to case i.
    const Case cases[] = {
        {"SKF_ConnectDev", SKF_ConnectDev(nullptr, &h)},
        {"SKF_ConnectDev", SKF_ConnectDev(name, nullptr)},
        {"SKF_ConnectSpecLabelDev", SKF_ConnectSpecLabelDev(name, nullptr)},
        {"SKF_DisConnectDev", SKF_DisConnectDev(nullptr)},
        {"SKF_GetDevState", SKF_GetDevState(nullptr, &u)},
        {"SKF_GetDevState", SKF_GetDevState(name, nullptr)},
        {"SKF_WaitForDevEvent", SKF_WaitForDevEvent(name, &u, nullptr)},
        {"SKF_WaitForDevEvent", SKF_WaitForDevEvent(nullptr, &u, &u)},
    };
    ASSERT_EQ(fake.debug->lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].rc, 0x0A000006u) << i;
        EXPECT_EQ(fake.debug->lines[i], std::string(cases[i].fn) + ", warning!! input pointer parameter is NULL, return!! \n");
    }
    EXPECT_EQ(fake.lock->acquisitions, 0);
}

TEST_F(DiscoveryTest, StateIsPresentOnlyForAKeyThatPassesDefaultAuthentication) {
    bus_of({"A1", "", "B22"});
    // This key answers the name query but rejects the default authentication, so it is found and
    // still reported as absent.
    keys.keys[0].auth_key.fill(0x55);
    char a1[] = "A1", b22[] = "B22", none[] = "C3";
    ULONG state = 9;
    ASSERT_EQ(SKF_GetDevState(b22, &state), 0u);
    EXPECT_EQ(state, 1u);
    // Challenge, device authentication with SM4(default key, challenge block), then the name.
    ASSERT_EQ(fake.bus->written.size(), 5u);
    EXPECT_EQ(to_hex(fake.bus->command(2)), "8050000000000800");
    // The 8 challenge bytes fill the front of the block and the other 8 stay zero, as FakeKeys
    // builds its own expected value.
    std::uint8_t want[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    sm4::Schedule(settings::kDefaultDevAuthKey.data()).encrypt_block(want, want);
    EXPECT_EQ(to_hex(fake.bus->command(3)), "8010000210000000" + to_hex(want, 16));
    EXPECT_EQ(to_hex(fake.bus->command(4)), kGetInfo);

    ASSERT_EQ(SKF_GetDevState(a1, &state), 0u);
    EXPECT_EQ(state, 0u);
    ASSERT_EQ(SKF_GetDevState(none, &state), 0u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(fake.bus->open_count, 0);

    // Without the lock the call fails, yet it still writes a state, 2, distinct from absent and
    // present.
    fake.lock->fail = true;
    EXPECT_EQ(SKF_GetDevState(b22, &state), 0x0C00000Au);
    EXPECT_EQ(state, 2u);
}

class WaitTest : public DiscoveryTest {};

TEST_F(WaitTest, PlugInAtPositionZeroGivesEvent1AndTheName) {
    bus_of({"A1"});
    fake.bus->devices[0].present = false;
    int looks = 0;
    fake.clock->on_sleep = [&](std::uint32_t ms) {
        EXPECT_EQ(ms, 100u);
        EXPECT_EQ(fake.lock->held, 0);  // never asleep holding the lock
        // The key appears during the third sleep, so the fourth look finds it after 3 * 100 = 300
        // ms.
        if (++looks == 3) fake.bus->devices[0].present = true;
    };
    char name[128];
    ULONG len = sizeof name, event = 0;
    ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0u);
    EXPECT_EQ(event, 1u);
    // The length on return leaves out the terminating NUL, unlike the list sizes of SKF_EnumDev.
    EXPECT_EQ(len, 2u);
    EXPECT_STREQ(name, "A1");
    EXPECT_EQ(fake.clock->slept, 300u);
    EXPECT_GE(fake.lock->acquisitions, 4);  // one per look
    EXPECT_EQ(fake.bus->open_count, 0);
}

TEST_F(WaitTest, PullOutAtPositionZeroGivesEvent2AndTheKeptName) {
    bus_of({"B22", "A1"});
    fake.clock->on_sleep = [&](std::uint32_t) {
        EXPECT_EQ(fake.lock->held, 0);
        // Pulling out the second key is no event.
        if (fake.bus->devices[1].present) fake.bus->devices[1].present = false;
        else fake.bus->devices[0].present = false;
    };
    char name[128];
    ULONG len = sizeof name, event = 0;
    ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0u);
    EXPECT_EQ(event, 2u);
    EXPECT_EQ(len, 3u);
    // A key that is gone cannot be asked for its name, so the name must come from a look made
    // while it was still there.
    EXPECT_STREQ(name, "B22");
    EXPECT_EQ(fake.clock->slept, 200u);
}

TEST_F(WaitTest, CancelStopsTheWaitAndAnEarlierCancelIsLost) {
    bus_of({"A1"});
    EXPECT_EQ(SKF_CancelWaitForDevEvent(), 0u);  // before the wait: forgotten when it starts
    int looks = 0;
    fake.clock->on_sleep = [&](std::uint32_t) {
        if (++looks == 2) {
            EXPECT_EQ(SKF_CancelWaitForDevEvent(), 0u);
        }
    };
    char name[128];
    ULONG len = sizeof name, event = 0;
    EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0x0A000001u);
    EXPECT_EQ(looks, 2);
    // A cancelled wait leaves the caller's length and event as they were.
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(event, 0u);
}

TEST_F(WaitTest, ALockLostBetweenLooksEndsTheWait) {
    bus_of({"A1"});
    // The first look succeeds; the lock fails from the first sleep on, so its error must come out
    // of the loop instead of another round of waiting.
    fake.clock->on_sleep = [&](std::uint32_t) { fake.lock->fail = true; };
    char name[128];
    ULONG len = sizeof name, event = 0;
    EXPECT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0x0C00000Au);
}

}  // namespace
}  // namespace zeph
