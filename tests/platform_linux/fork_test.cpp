// fork() while another thread is inside the hidraw bus: the child must not
// start with the bus's mutex held by a thread it does not have.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child_process.h"
#include "platform/linux/hidraw_bus.h"

namespace zeph {
namespace {

TEST(HidrawFork, ChildrenForkedUnderABusyThreadUseTheBusAndTheParentGoesOn) {
    if (test::kForkUnsafeMalloc) GTEST_SKIP() << "the sanitizer's malloc is not fork-safe";
    std::unique_ptr<HidBus> bus = hidraw::make_hidraw_bus();
    std::atomic<bool> stop{false};
    std::atomic<unsigned> calls{0};
    // Any openable file stands in for a device: open and close take the mutex.
    std::thread busy([&] {
        while (!stop) {
            if (DevHandle h = bus->open("/dev/null")) bus->close(h);
            ++calls;
        }
    });
    int hung = 0, failed = 0;
    for (int i = 0; i < 200 && hung < 3; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            DevHandle h = bus->open("/dev/null");
            if (h == nullptr) _exit(2);
            bus->close(h);
            _exit(0);
        }
        const int rc = test::wait_child(pid, 10);
        hung += rc == -1;
        failed += rc > 0;
    }
    const unsigned before = calls;
    while (calls < before + 10) std::this_thread::yield();
    stop = true;
    busy.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace zeph
