// hidraw pieces that need no device: the report-descriptor parser, the
// uevent reader, and the bus's refusal of handles it did not open.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/hidraw_bus.h"

namespace zeph::hidraw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Items used below (prefix byte, then little-endian data).
Bytes report_id(std::uint8_t id) { return {0x85, id}; }
Bytes report_size(std::uint8_t bits) { return {0x75, bits}; }
// A count below 256 takes one data byte, a larger one two, low byte first: 64 becomes 95 40 and
// 2048 becomes 96 00 08. The low two bits of the prefix tell the parser how many data bytes
// follow.
Bytes report_count(std::uint16_t n) {
    return n < 0x100 ? Bytes{0x95, static_cast<std::uint8_t>(n)}
                     : Bytes{0x96, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
}
const Bytes kUsage = {0x09, 0x01};
const Bytes kFeature = {0xB1, 0x02}, kInput = {0x81, 0x02}, kOutput = {0x91, 0x02};
// Push and pop carry no data; they save and restore the global items, report size and count among
// them.
const Bytes kPush = {0xA4}, kPop = {0xB4};
const Bytes kOpen = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01};  // vendor page, application collection
const Bytes kClose = {0xC0};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Six feature reports with different IDs in one collection. The longest decides the expected
// length: 2048 data bytes plus the ID byte give 2049.
Bytes key_descriptor() {
    Bytes d = kOpen;
    for (std::uint8_t id = 1; id <= 5; ++id)
        d = cat({d, report_id(id), report_size(8), report_count(64), kUsage, kFeature});
    return cat({d, report_id(32), report_size(8), report_count(2048), kUsage, kFeature, kClose});
}

// The expected length is that of the longest feature report including its ID byte, 0 when the
// descriptor has no feature report, and -1 when it is malformed.
struct DescriptorCase {
    const char* what;
    Bytes descriptor;
    int length;
};

TEST(FeatureReportLength, Descriptors) {
    // Size and count stay in force until replaced, which several cases rely on. In the rounding
    // case 4 fields of 8 bits are followed by 4 of 1 bit, as the count is not repeated: 36 bits,
    // so 5 bytes, and 6 with the ID. In the pop case the count returns from 100 to 16, giving 17.
    // A long item states its data length in its second byte, so the truncated one promises 5 bytes
    // and has 1.
    const DescriptorCase cases[] = {
        {"the key's reports 1..5 of 64 bytes and 32 of 2048", key_descriptor(), 2049},
        {"input and output only",
         cat({kOpen, report_size(8), report_count(64), kUsage, kInput, kUsage, kOutput, kClose}), 0},
        {"empty", {}, 0},
        {"no report IDs: the ID byte still leads the buffer",
         cat({kOpen, report_size(8), report_count(8), kUsage, kFeature, kClose}), 9},
        {"items of one report add up, bits rounded up to bytes",
         cat({kOpen, report_id(1), report_size(8), report_count(4), kFeature, report_size(1), kFeature, kClose}),
         6},
        {"input items do not count towards a feature report",
         cat({kOpen, report_id(2), report_size(8), report_count(200), kInput, report_count(10), kFeature, kClose}),
         11},
        {"pop restores size and count",
         cat({kOpen, report_size(8), report_count(16), kPush, report_count(100), kInput, kPop, kFeature, kClose}),
         17},
        {"long item skipped", cat({{0xFE, 0x02, 0x10, 0xAA, 0xBB}, report_size(8), report_count(3), kFeature}), 4},
        {"truncated short item", {0x06, 0x00}, -1},
        {"truncated long item", {0xFE, 0x05, 0x10, 0x00}, -1},
        {"pop without push", cat({kPop}), -1},
        {"report ID 0 is invalid", cat({report_id(0), report_size(8), report_count(1), kFeature}), -1},
        {"absurd report size", cat({{0x77, 0xFF, 0xFF, 0xFF, 0xFF}, report_count(1), kFeature}), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(feature_report_length(c.descriptor), c.length) << c.what;
}

TEST(ParseHidId, ReadsTheLineAmongOthers) {
    std::uint16_t vid = 0, pid = 0;
    EXPECT_TRUE(parse_hid_id("DRIVER=hid-generic\nHID_ID=0003:00006588:00001513\nHID_NAME=x\n", vid, pid));
    EXPECT_EQ(vid, 0x6588);
    EXPECT_EQ(pid, 0x1513);
    // Refused here are an absent line, one without a product field, a vendor number too large for
    // 16 bits (0x16588 must not be cut to 0x6588), and a line with a stray character at its end.
    for (const char* bad : {"", "HID_NAME=x\n", "HID_ID=0003:00006588\n", "HID_ID=0003:00016588:00001513\n",
                            "HID_ID=0003:6588:1513x\n"})
        EXPECT_FALSE(parse_hid_id(bad, vid, pid)) << bad;
}

TEST(HidrawBus, HandlesItDidNotOpenAreNotTouched) {
    auto bus = make_hidraw_bus();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A handle is the descriptor plus one, so descriptor 0 does not become null. This one
    // therefore names a descriptor that is really open in the process, and the bus can refuse it
    // only by knowing which handles it gave out.
    DevHandle foreign = reinterpret_cast<DevHandle>(static_cast<std::intptr_t>(fds[0]) + 1);
    bus->close(foreign);
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the bus closed a descriptor it never opened";
    std::uint8_t buf[65] = {1};
    EXPECT_FALSE(bus->set_feature(foreign, buf, sizeof buf));
    EXPECT_EQ(bus->get_feature(foreign, buf, sizeof buf), ReadStatus::failed);
    EXPECT_EQ(bus->feature_report_length(foreign), -1);
    // Neither value stands for an open device; close must simply return for both.
    for (DevHandle h : {DevHandle{nullptr}, invalid_handle()}) {
        bus->close(h);
        EXPECT_EQ(bus->feature_report_length(h), -1);
    }
    close(fds[0]);
    close(fds[1]);
}

// Opening does not check that the node is a HID device. A caller learns it from the length of -1,
// and reads and writes then fail while the handle still has to be closed.
TEST(HidrawBus, NonHidFileOpensButHasNoReports) {
    auto bus = make_hidraw_bus();
    EXPECT_EQ(bus->open("/nonexistent/hidraw0"), nullptr);
    DevHandle h = bus->open("/dev/null");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bus->feature_report_length(h), -1);
    // The first byte selects the report, here 32, as the hidraw feature calls expect.
    std::uint8_t buf[2048] = {32};
    EXPECT_EQ(bus->get_feature(h, buf, sizeof buf), ReadStatus::failed);
    EXPECT_FALSE(bus->set_feature(h, buf, 65));
    bus->close(h);
}

// A read before any write (clearing a cancelled call's answer) is an
// exchange with the key too: it waits while another process, of any user,
// holds the node, or it could read that holder's answer.
TEST(HidrawBus, AReadWaitsWhileAnotherHoldsTheNode) {
    char dir[] = "/tmp/hidraw-node-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string node = std::string(dir) + "/hidraw0";
    const int other = ::open(node.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    // Zeroed first because open file description locks require l_pid to be 0.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // This kind of lock belongs to the open file description, not to the process. The bus opens
    // the node separately, so the two conflict even inside this one process; an ordinary fcntl
    // record lock would not stand in for another holder here.
    ASSERT_EQ(fcntl(other, F_OFD_SETLK, &fl), 0);  // the other holder's exchange

    auto bus = make_hidraw_bus();
    DevHandle h = bus->open(node.c_str());
    ASSERT_NE(h, nullptr);
    std::atomic<bool> read_done{false};
    // The read blocks, so it needs its own thread while this one keeps the lock. Its result is
    // ignored: the node is a plain file, and what matters is when the call returns.
    std::thread reader([&] {
        std::uint8_t buf[2048] = {32};
        (void)bus->get_feature(h, buf, sizeof buf);
        read_done = true;
    });
    usleep(200 * 1000);
    // An EXPECT, not an ASSERT: leaving here would destroy a thread that is still joinable and end
    // the program.
    EXPECT_FALSE(read_done.load()) << "the read went on while another held the node";
    fl.l_type = F_UNLCK;
    // Unlocks the same byte range, and must come before the join, which would otherwise wait for a
    // reader that is waiting for this lock.
    ASSERT_EQ(fcntl(other, F_OFD_SETLK, &fl), 0);
    reader.join();
    EXPECT_TRUE(read_done.load());
    bus->close(h);
    ::close(other);
    unlink(node.c_str());
    rmdir(dir);
}

// Needs no device: with an empty list neither loop has anything to check.
TEST(HidrawBus, ListsInterfacesInDeviceNumberOrder) {
    auto bus = make_hidraw_bus();
    auto list = bus->list();
    for (std::size_t i = 1; i < list.size(); ++i) {
        // Compares numbers because text order would put hidraw10 before hidraw9; the 6 skips the
        // word "hidraw". The strict comparison also rules out the same node listed twice.
        auto number = [](const std::string& p) { return std::stol(p.substr(p.find("hidraw") + 6)); };
        EXPECT_LT(number(list[i - 1].path), number(list[i].path));
    }
    for (const auto& hid : list) EXPECT_EQ(hid.path.rfind("/dev/hidraw", 0), 0u) << hid.path;
}

}  // namespace
}  // namespace zeph::hidraw
