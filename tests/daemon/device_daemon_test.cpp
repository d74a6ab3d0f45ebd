// Device management through libzephskf-virtual.so against a real vkeyd:
// several keys, a foreign device, plugging and unplugging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/daemon_util.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

std::string enum_list(BOOL fresh) {
    char buf[256];
    ULONG size = sizeof buf;
    const ULONG rc = SKF_EnumDev(fresh, buf, &size);
    return rc == 0 ? std::string(buf, size) : "error " + std::to_string(rc);
}

std::string serial_of(DEVHANDLE h) {
    DEVINFO info;
    if (SKF_GetDevInfo(h, &info) != 0) return "error";
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
}

ULONG connect(const char* name, bool by_label, DEVHANDLE* h) {
    std::string n = name;
    return by_label ? SKF_ConnectSpecLabelDev(n.data(), h) : SKF_ConnectDev(n.data(), h);
}

ULONG state_of(const char* name) {
    std::string n = name;
    ULONG st = 9;
    EXPECT_EQ(SKF_GetDevState(n.data(), &st), 0u);
    return st;
}

// Keys A1 (label KEY2) and B22 (label KEY), a mouse between them.
VkDaemon two_keys() {
    return VkDaemon({"--key", "serial=A1,label=KEY2", "--foreign", "046d:c52b", "--key", "serial=B22,label=KEY"},
                    daemon_options());
}

TEST(DeviceDaemon, TwoKeysWithAForeignDeviceBetweenThem) {
    VkDaemon d = two_keys();
    EXPECT_EQ(enum_list(TRUE), std::string("A1\0B22\0\0", 8));
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), 0u);
    EXPECT_EQ(size, 8u);
    for (const char* name : {"A1", "B22"}) {
        DEVHANDLE h = nullptr;
        ASSERT_EQ(connect(name, false, &h), 0u) << name;
        EXPECT_EQ(serial_of(h), name);
        EXPECT_EQ(SKF_DisConnectDev(h), 0u);
    }
    DEVHANDLE h = nullptr;
    EXPECT_EQ(connect("C333", false, &h), 0x0A000002u);
}

TEST(DeviceDaemon, LabelNamesCountPositionsFromOne) {
    VkDaemon d = two_keys();
    struct Case {
        const char* name;
        const char* serial;  // nullptr: no match
    };
    for (const Case c : {Case{"KEY2", "B22"}, Case{"KEY21", "A1"}, Case{"KEY1", nullptr}, Case{"KEY", nullptr}}) {
        DEVHANDLE h = nullptr;
        const ULONG rc = connect(c.name, true, &h);
        if (c.serial == nullptr) {
            EXPECT_EQ(rc, 0x0A000002u) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0u) << c.name;
        EXPECT_EQ(serial_of(h), c.serial) << c.name;
        SKF_DisConnectDev(h);
    }
}

TEST(DeviceDaemon, PresenceIsRecheckedAfterAnUnplug) {
    VkDaemon d = two_keys();
    ASSERT_EQ(enum_list(TRUE), std::string("A1\0B22\0\0", 8));
    d.unplug(2);
    EXPECT_EQ(enum_list(FALSE), std::string("A1\0\0", 4));
    EXPECT_EQ(state_of("B22"), 0u);
    d.plug(2);
    EXPECT_EQ(enum_list(FALSE), std::string("A1\0\0", 4));
    EXPECT_EQ(enum_list(TRUE), std::string("A1\0B22\0\0", 8));
    // Without the first key, B22 moves to position 0.
    d.unplug(0);
    EXPECT_EQ(enum_list(FALSE), std::string("B22\0\0", 5));
    d.unplug(2);
    EXPECT_EQ(enum_list(FALSE), "error " + std::to_string(0x0A000001));
}

TEST(DeviceDaemon, AKeyWithAChangedDevAuthKeyIsReportedAbsent) {
    VkDaemon d = two_keys();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(connect("B22", false, &h), 0u);
    EXPECT_EQ(ExterAuth(h, nullptr), 1);
    EXPECT_EQ(state_of("B22"), 1u);
    BYTE fresh[16];
    for (int i = 0; i < 16; ++i) fresh[i] = static_cast<BYTE>(0xA0 + i);
    ASSERT_EQ(SKF_ChangeDevAuthKey(h, fresh, 16), 0u);
    EXPECT_EQ(ExterAuth(h, nullptr), 0);
    EXPECT_EQ(ExterAuth(h, fresh), 1);
    EXPECT_EQ(state_of("B22"), 0u);
    EXPECT_EQ(state_of("A1"), 1u);
    SKF_DisConnectDev(h);
    // Without a state file the key comes back from the factory.
    d.restart();
    EXPECT_EQ(state_of("B22"), 1u);
}

TEST(DeviceDaemon, WaitSeesPlugAndUnplugAtPositionZero) {
    VkDaemon d({"--key", "serial=W1"}, daemon_options());
    d.unplug(0);
    char name[128];
    ULONG len = 0, event = 0;
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        d.plug(0);
    });
    ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0u);
    plug.join();
    EXPECT_EQ(event, 1u);
    EXPECT_STREQ(name, "W1");
    EXPECT_EQ(len, 2u);

    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        d.unplug(0);
    });
    ASSERT_EQ(SKF_WaitForDevEvent(name, &len, &event), 0u);
    unplug.join();
    EXPECT_EQ(event, 2u);
    EXPECT_STREQ(name, "W1");
}

TEST(DeviceDaemon, CallsOfOtherThreadsCompleteDuringAWaitAndACancelEndsIt) {
    VkDaemon d({"--key", "serial=W1", "--key", "serial=W2"}, daemon_options());
    std::atomic<bool> done{false};
    ULONG rc = 0;
    std::thread waiter([&] {
        char name[128];
        ULONG len = 0, event = 0;
        rc = SKF_WaitForDevEvent(name, &len, &event);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Pulling out the second key is no event for the wait.
    d.unplug(1);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(connect("W1", false, &h), 0u);
    EXPECT_EQ(serial_of(h), "W1");
    EXPECT_EQ(ExterAuth(h, nullptr), 1);
    EXPECT_EQ(enum_list(TRUE), std::string("W1\0\0", 4));
    SKF_DisConnectDev(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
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
}  // namespace zeph::test
