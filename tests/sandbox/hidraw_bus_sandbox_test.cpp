// The Linux bus through the kernel's interface, against virtual keys served
// as hidraw nodes by zephskf-sandbox: --key serial=A1 --foreign 046d:c52b
// --key serial=B22 (see tests/CMakeLists.txt).
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/hidraw_bus.h"
#include "sandbox/sandbox_control.h"

namespace zeph::hidraw {
namespace {

using test::sandbox::control;
using Bytes = std::vector<std::uint8_t>;

// Keeps its own copy of each debug message, so a test can count the messages and search their text
// after the call that wrote them.
class Capture final : public DebugOut {
public:
    std::vector<std::string> lines;
    void write(const char* text) override { lines.emplace_back(text); }
};

// Get device information, as the library lays it out in report 1.
Bytes devinfo_report() {
    // The rest stays zero. Bytes 10 and 11 hold 0x011E, low byte first, which is 286: the data
    // length the answer is checked against below.
    Bytes r(65, 0);
    r[0] = 1;
    r[4] = 0x80;
    r[5] = 0x04;
    r[10] = 0x1E;
    r[11] = 0x01;
    return r;
}

// The serial number from an answer report to get device information.
std::string serial_in(const Bytes& answer) {
    // The serial starts at byte 170 of the answer. strnlen stops at 32 bytes, so a serial that
    // fills its field without a terminating zero is not read past its end.
    const char* sn = reinterpret_cast<const char*>(answer.data()) + 8 + 162;
    return std::string(sn, strnlen(sn, 32));
}

// Clears the buffer on each call, so bytes of an earlier answer cannot pass for a new one. The
// first byte names the report wanted, 32, and has to be set again each time because the answer
// overwrites the buffer.
ReadStatus read_answer(HidBus& bus, DevHandle h, Bytes& answer) {
    answer.assign(2048, 0);
    answer[0] = 32;
    return bus.get_feature(h, answer.data(), answer.size());
}

// Counts on all three nodes being present, so a test that unplugs a key has to plug it back before
// it ends.
TEST(HidrawSandbox, ListsKeysAndTheForeignDeviceInNodeOrder) {
    auto bus = make_hidraw_bus();
    const auto list = bus->list();
    // An assertion, not an expectation: the loop below indexes three entries and must not run on a
    // shorter list.
    ASSERT_EQ(list.size(), 3u);
    const struct {
        const char* path;
        std::uint16_t vid, pid;
    } want[] = {{"/dev/hidraw0", 0x6588, 0x1513}, {"/dev/hidraw1", 0x046D, 0xC52B}, {"/dev/hidraw2", 0x6588, 0x1513}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].path, want[i].path);
        EXPECT_EQ(list[i].vendor_id, want[i].vid) << list[i].path;
        EXPECT_EQ(list[i].product_id, want[i].pid) << list[i].path;
    }
}

TEST(HidrawSandbox, FeatureReportsReachTheKeyAndComeBack) {
    auto bus = make_hidraw_bus();
    DevHandle h = bus->open("/dev/hidraw2");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bus->feature_report_length(h), 2049) << "the key's descriptor, read through HIDIOCGRDESC";
    const Bytes cmd = devinfo_report();
    ASSERT_TRUE(bus->set_feature(h, cmd.data(), cmd.size()));
    Bytes answer;
    ASSERT_EQ(read_answer(*bus, h, answer), ReadStatus::ok);
    // The length is in bytes 4 and 5, low byte first: 0x20 and 0x01 give 0x0120, which is 288, or
    // 2 + 286.
    EXPECT_EQ(answer[4] | answer[5] << 8, 2 + 286);
    EXPECT_EQ(serial_in(answer), "B22");

    // A report the key does not take fails as the device's refusal, not as a removal.
    Bytes bad(100, 0);
    bad[0] = 9;
    EXPECT_FALSE(bus->set_feature(h, bad.data(), bad.size()));
    bus->close(h);

    DevHandle mouse = bus->open("/dev/hidraw1");
    ASSERT_NE(mouse, nullptr);
    EXPECT_EQ(bus->feature_report_length(mouse), 0) << "a mouse declares no feature report";
    bus->close(mouse);
}

TEST(HidrawSandbox, BusyKeyReadsAsNotReadyUntilItAnswers) {
    auto bus = make_hidraw_bus();
    DevHandle h = bus->open("/dev/hidraw0");
    ASSERT_NE(h, nullptr);
    const Bytes cmd = devinfo_report();
    ASSERT_TRUE(bus->set_feature(h, cmd.data(), cmd.size()));
    // Set after the command has been accepted and before the first read, so the two refusals fall
    // on the reads below. The third read gets the answer without the command being sent again.
    control("fault 0 not_ready_reads=2");
    Bytes answer;
    EXPECT_EQ(read_answer(*bus, h, answer), ReadStatus::not_ready);
    EXPECT_EQ(read_answer(*bus, h, answer), ReadStatus::not_ready);
    ASSERT_EQ(read_answer(*bus, h, answer), ReadStatus::ok);
    EXPECT_EQ(serial_in(answer), "A1");
    bus->close(h);
}

// The first handle is kept open across both the unplug and the replug, so that it can be tried
// again once a working key is back under the same path.
TEST(HidrawSandbox, UnplugFailsOpenHandlesAndReplugIsANewDevice) {
    auto bus = make_hidraw_bus();
    DevHandle h = bus->open("/dev/hidraw0");
    ASSERT_NE(h, nullptr);
    control("unplug 0");
    const Bytes cmd = devinfo_report();
    EXPECT_FALSE(bus->set_feature(h, cmd.data(), cmd.size()));
    Bytes answer;
    // A removed key must read as failed and not as not_ready, or a caller that polls a busy key
    // would go on waiting for it.
    EXPECT_EQ(read_answer(*bus, h, answer), ReadStatus::failed);
    auto list = bus->list();
    ASSERT_EQ(list.size(), 2u);
    // The remaining nodes keep their numbers: hidraw1 moves to the front of the list but is not
    // renamed.
    EXPECT_EQ(list[0].path, "/dev/hidraw1");
    EXPECT_EQ(bus->open("/dev/hidraw0"), nullptr);

    control("plug 0");
    list = bus->list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "/dev/hidraw0") << "the lowest free minor, as the kernel hands out";
    EXPECT_FALSE(bus->set_feature(h, cmd.data(), cmd.size())) << "a handle from before the unplug stays dead";
    bus->close(h);
    // The same path opened afresh reaches the key again, which shows that it is the old handle
    // that is dead and not the key.
    DevHandle again = bus->open("/dev/hidraw0");
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(bus->set_feature(again, cmd.data(), cmd.size()));
    ASSERT_EQ(read_answer(*bus, again, answer), ReadStatus::ok);
    EXPECT_EQ(serial_in(answer), "A1");
    bus->close(again);
}

// A descriptor of the key from before an unplug answers the info, descriptor
// and feature ioctls with ENODEV, also once the key is back: that is a new
// device, as the kernel makes it.
TEST(HidrawSandbox, ADescriptorFromBeforeAnUnplugStaysDeadAfterTheReplug) {
    // Opened directly, without the bus class, so that the errno of each ioctl can be seen.
    const int fd = ::open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    hidraw_devinfo info{};
    // Shows that the descriptor works before the unplug, so the failures below come from the
    // removal.
    ASSERT_EQ(::ioctl(fd, HIDIOCGRAWINFO, &info), 0) << std::strerror(errno);
    int size = 0;
    hidraw_report_descriptor desc{};
    Bytes feature = devinfo_report(), answer(2048, 0);
    struct Call {
        const char* name;
        std::function<int()> run;
    } calls[] = {
        {"HIDIOCGRAWINFO", [&] { return ::ioctl(fd, HIDIOCGRAWINFO, &info); }},
        {"HIDIOCGRDESCSIZE", [&] { return ::ioctl(fd, HIDIOCGRDESCSIZE, &size); }},
        {"HIDIOCGRDESC", [&] { desc.size = 16; return ::ioctl(fd, HIDIOCGRDESC, &desc); }},
        {"HIDIOCSFEATURE", [&] { return ::ioctl(fd, HIDIOCSFEATURE(feature.size()), feature.data()); }},
        {"HIDIOCGFEATURE", [&] { answer[0] = 32; return ::ioctl(fd, HIDIOCGFEATURE(answer.size()), answer.data()); }},
    };
    control("unplug 0");
    // Each call is tried twice on the same descriptor, first with the key gone and then with it
    // back. The second round's plug also restores the node for other tests.
    for (const char* when : {"unplugged", "plugged in again"}) {
        if (std::string(when) != "unplugged") control("plug 0");
        for (const Call& c : calls) {
            // Cleared before each call, so an ENODEV left by the previous one cannot satisfy the
            // check.
            errno = 0;
            EXPECT_EQ(c.run(), -1) << c.name << ", " << when;
            EXPECT_EQ(errno, ENODEV) << c.name << ", " << when;
        }
    }
    ::close(fd);
}

// Runs `body` as an unprivileged user in a child; its exit status is the verdict.
int as_nobody(void (*body)()) {
    // The child leaves through _exit, so it neither returns into the test runner nor flushes
    // output buffers copied from the parent.
    const pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because once the user id is no longer root the process may
        // not change its group ids freely. Status 99 means the change of user failed.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal gives 100 plus the signal number, for example 111 for signal 11,
    // which keeps it apart from the small codes a body uses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(HidrawSandbox, KeyTheUserMayNotOpenIsReportedPresentButNotAccessible) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The lambda captures nothing, since as_nobody takes a plain function pointer. A failed
    // expectation in the child would not reach the parent's results, so each check has an exit
    // code of its own.
    const int verdict = as_nobody([] {
        Capture debug;
        auto bus = make_hidraw_bus(&debug);
        if (bus->list().size() != 3) _exit(1);  // the nodes are listed to anyone
        if (bus->open("/dev/hidraw0") != nullptr) _exit(2);
        // Exactly one message is allowed, so neither the listing nor a repeated warning may add
        // another.
        if (debug.lines.size() != 1) _exit(3);
        // The one message has to name the node, say that it is not accessible and contain the text
        // of kUdevRule.
        const std::string& line = debug.lines[0];
        if (line.find("/dev/hidraw0") == std::string::npos || line.find("not accessible") == std::string::npos ||
            line.find(kUdevRule) == std::string::npos)
            _exit(4);
        // A node that is simply gone is no permission problem.
        if (bus->open("/dev/hidraw9") != nullptr || debug.lines.size() != 1) _exit(5);
    });
    EXPECT_EQ(verdict, 0) << "1 list, 2 opened, 3 no single debug line, 4 wrong text, 5 spoke for a missing node";
}

}  // namespace
}  // namespace zeph::hidraw
