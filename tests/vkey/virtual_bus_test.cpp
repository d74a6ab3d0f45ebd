// The in-process virtual bus: listing, opening, unplugging, the trace.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/vk_inprocess.h"
#include "vkey/virtual_bus.h"
#include "vkey/virtual_key.h"

namespace {

using zeph::ReadStatus;
using namespace zeph::test::vk;

vkey::DeviceSpec key_spec(const std::string& serial) {
    vkey::DeviceSpec s;
    s.serial = serial;
    return s;
}

vkey::DeviceSpec foreign(std::uint16_t vid, std::uint16_t pid) {
    vkey::DeviceSpec s;
    s.is_key = false;
    s.vendor_id = vid;
    s.product_id = pid;
    return s;
}

// One get challenge through the bus; the answer's status, or -1.
int exchange(vkey::VirtualBus& bus, zeph::DevHandle h) {
    Bytes cmd = command_report(0x80, 0x50, 0, 0, {}, 8);
    if (!bus.set_feature(h, cmd.data(), cmd.size())) return -1;
    Bytes buf(2048, 0);
    buf[0] = 32;
    if (bus.get_feature(h, buf.data(), buf.size()) != ReadStatus::ok) return -1;
    return buf[6] | buf[7] << 8;
}

TEST(VkeyBus, ListsDevicesInOrderWithTheirIds) {
    vkey::VirtualBus bus;
    EXPECT_EQ(bus.add(key_spec("A1")), 0u);
    EXPECT_EQ(bus.add(foreign(0x046D, 0xC52B)), 1u);
    EXPECT_EQ(bus.add(key_spec("B22")), 2u);
    auto l = bus.list();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].path, "vkey:0");
    EXPECT_EQ(l[0].vendor_id, 0x6588);
    EXPECT_EQ(l[0].product_id, 0x1513);
    EXPECT_EQ(l[1].path, "vkey:1");
    EXPECT_EQ(l[1].vendor_id, 0x046D);
    EXPECT_EQ(l[1].product_id, 0xC52B);
    EXPECT_EQ(l[2].path, "vkey:2");
    EXPECT_NE(bus.key_at(0), nullptr);
    EXPECT_EQ(bus.key_at(1), nullptr);
    EXPECT_EQ(bus.key_at(3), nullptr);
    bus.key_at(2)->inspect([](const vkey::State& s) { EXPECT_EQ(s.device.serial, "B22"); });

    ASSERT_TRUE(bus.unplug(0));
    l = bus.list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].path, "vkey:1") << "paths stay with their positions";
    EXPECT_EQ(l[1].path, "vkey:2");
    EXPECT_FALSE(bus.plugged(0));
    EXPECT_FALSE(bus.unplug(3));
    EXPECT_FALSE(bus.plug(3));
}

TEST(VkeyBus, OpenGivesDistinctHandlesAndRefusesBadPaths) {
    auto bus = make_bus(2);
    zeph::DevHandle a = bus->open("vkey:0");
    zeph::DevHandle b = bus->open("vkey:0");
    zeph::DevHandle c = bus->open("vkey:1");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ((std::set<zeph::DevHandle>{a, b, c}).size(), 3u);
    EXPECT_EQ(bus->feature_report_length(a), 2048);
    EXPECT_EQ(exchange(*bus, a), 0);
    EXPECT_EQ(exchange(*bus, b), 0);
    for (const char* p : {"vkey:2", "vkey:", "vkey:x", "vkey:-1", "vkey:0 ", "hidraw0", "", "vkey:99999999999999999999"})
        EXPECT_EQ(bus->open(p), nullptr) << p;
    bus->close(b);
    EXPECT_EQ(exchange(*bus, b), -1) << "a closed handle";
    EXPECT_EQ(bus->feature_report_length(b), -1);
    EXPECT_EQ(exchange(*bus, a), 0) << "the other handle lives on";
    int not_a_handle = 0;
    bus->close(&not_a_handle);  // harmless
    EXPECT_EQ(exchange(*bus, &not_a_handle), -1);
    bus->close(a);
    bus->close(c);
}

// The virtual bus's list, open and close, which other processes' libraries
// send outside the busy flag, touch the handle table only: between a command
// and the read of its answer they leave the key's answer as it was.
TEST(VkeyBus, ListOpenAndCloseBetweenACommandAndItsAnswerLeaveTheAnswer) {
    auto bus = make_bus(1);
    zeph::DevHandle a = bus->open("vkey:0");
    ASSERT_NE(a, nullptr);
    const Bytes cmd = command_report(0x80, 0x50, 0, 0, {}, 8);
    ASSERT_TRUE(bus->set_feature(a, cmd.data(), cmd.size()));
    EXPECT_EQ(bus->list().size(), 1u);
    zeph::DevHandle b = bus->open("vkey:0");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bus->feature_report_length(b), 2048);
    bus->close(b);
    Bytes buf(2048, 0);
    buf[0] = 32;
    ASSERT_EQ(bus->get_feature(a, buf.data(), buf.size()), ReadStatus::ok);
    EXPECT_EQ(buf[6] | buf[7] << 8, 0) << "the challenge's answer";
    bus->close(a);
}

TEST(VkeyBus, ForeignDeviceOpensButAnswersNothing) {
    vkey::VirtualBus bus;
    bus.add(foreign(0x1234, 0x5678));
    zeph::DevHandle h = bus.open("vkey:0");
    ASSERT_NE(h, nullptr);
    EXPECT_GT(bus.feature_report_length(h), 0);
    EXPECT_EQ(exchange(bus, h), -1);
    bus.close(h);
}

TEST(VkeyBus, UnplugKillsHandlesEvenAfterReplug) {
    auto bus = make_bus(1);
    zeph::DevHandle h = bus->open("vkey:0");
    ASSERT_EQ(exchange(*bus, h), 0);
    ASSERT_TRUE(bus->unplug(0));
    EXPECT_EQ(exchange(*bus, h), -1);
    EXPECT_EQ(bus->feature_report_length(h), -1);
    EXPECT_EQ(bus->open("vkey:0"), nullptr);
    EXPECT_TRUE(bus->list().empty());
    bus->key_at(0)->inspect([](const vkey::State& s) { EXPECT_FALSE(s.ram.challenge) << "no power, no RAM"; });

    ASSERT_TRUE(bus->plug(0));
    EXPECT_EQ(exchange(*bus, h), -1) << "a re-plugged key is a new arrival";
    zeph::DevHandle again = bus->open("vkey:0");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(exchange(*bus, again), 0);
    bus->close(h);
    bus->close(again);
}

TEST(VkeyBus, TraceReportsEachCommandWithItsPosition) {
    auto bus = make_bus(2);
    std::vector<std::string> lines;
    bus->set_trace([&](std::size_t pos, const vkey::HistoryEntry& e) { lines.push_back(vkey::trace_line(pos, e)); });
    zeph::DevHandle h = bus->open("vkey:1");
    ASSERT_EQ(exchange(*bus, h), 0);
    Bytes release = command_report(0x80, 0xC4, 0, 0, {0x34, 0x12}, 0);
    ASSERT_TRUE(bus->set_feature(h, release.data(), release.size()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1 80 50 00 00 0 8 0000");
    EXPECT_EQ(lines[1], "1 80 c4 00 00 2 0 001b 3412");
    bus->set_trace(nullptr);
    ASSERT_EQ(exchange(*bus, h), 0);
    EXPECT_EQ(lines.size(), 2u);
    bus->close(h);
}

TEST(VkeyBus, TraceLineFormat) {
    vkey::HistoryEntry e;
    e.cla = 0x80;
    e.ins = 0x38;
    e.lc = 9;
    e.le = 256;
    e.data = hex("010000000300414243");
    e.redacted.assign(9, false);
    EXPECT_EQ(vkey::trace_line(0, e), "0 80 38 00 00 9 256 0000 010000000300414243");
    e.redacted[7] = e.redacted[8] = true;
    e.sw = 0x6A82;
    EXPECT_EQ(vkey::trace_line(12, e), "12 80 38 00 00 9 256 6a82 01000000030041****");
}

TEST(VkeyBus, ConcurrentClientsOnTwoKeys) {
    auto bus = make_bus(2);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            zeph::DevHandle h = bus->open(t % 2 == 0 ? "vkey:0" : "vkey:1");
            for (int i = 0; i < 200; ++i) {
                // Another thread's command may come between write and read;
                // each answer is still whole.
                if (exchange(*bus, h) != 0) ++failures;
            }
            bus->close(h);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bus->key_at(0)->history().size() + bus->key_at(1)->history().size(), 800u);
}

}  // namespace
