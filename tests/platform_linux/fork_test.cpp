// fork() while another thread is inside the hidraw bus: the child must not
// start with the bus's mutex held by a thread it does not have.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/hidraw_bus.h"

namespace zeph {
namespace {

// Exit status of the child, or -1 when it had to be killed after 10 s.
int wait_child(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(HidrawFork, ChildrenForkedUnderABusyThreadUseTheBusAndTheParentGoesOn) {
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
        const int rc = wait_child(pid);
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
