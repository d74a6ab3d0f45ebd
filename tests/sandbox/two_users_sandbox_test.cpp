// Two users with access to one key through the udev rule's group
// alternative: their processes share no cross-process lock (it is per user),
// and each one's commands must still meet the key one exchange after the
// other. Runs in zephskf-sandbox as root, with the bus of the sandbox tests.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform_linux/child_process.h"
#include "sandbox/sandbox_control.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

constexpr gid_t kKeyGroup = 4711;
constexpr int kRounds = 400;

// Exit codes of a user's process.
enum : int { done = 0, cannot_become_user = 2, no_connect = 3, call_failed = 4, wrong_answer = 5, not_ready = 6 };

// As `uid` in the key's group: device information and random numbers, in
// turn, each answer checked. Starts when the barrier opens.
int hammer(uid_t uid, int barrier) {
    const gid_t groups[] = {kKeyGroup};
    if (setgroups(1, groups) != 0 || setgid(kKeyGroup) != 0 || setuid(uid) != 0) return cannot_become_user;
    char go = 0;
    if (read(barrier, &go, 1) != 1) return not_ready;
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<LPSTR>("A1"), &dev) != 0) return no_connect;
    DEVINFO first{};
    if (SKF_GetDevInfo(dev, &first) != 0) return call_failed;
    for (int i = 0; i < kRounds; ++i) {
        DEVINFO info{};
        if (SKF_GetDevInfo(dev, &info) != 0) return call_failed;
        if (std::memcmp(&info, &first, sizeof info) != 0) return wrong_answer;
        BYTE random[40] = {};
        const ULONG len = 8 + static_cast<ULONG>(i % 32);
        if (SKF_GenRandom(dev, random, len) != 0) return call_failed;
        for (ULONG k = len; k < sizeof random; ++k)
            if (random[k] != 0) return wrong_answer;
    }
    SKF_DisConnectDev(dev);
    return done;
}

TEST(TwoUsersSandbox, TwoUsersHammeringOneKeyNeverCrossTheirExchanges) {
    if (geteuid() != 0) GTEST_SKIP() << "two users need root to become them";
    sandbox::control("access 0 0660 " + std::to_string(kKeyGroup));
    const long crossed_before = sandbox::counter(0, "crossed_answers");
    ASSERT_GE(crossed_before, 0);

    int barrier[2];
    ASSERT_EQ(pipe(barrier), 0);
    pid_t users[2];
    for (int u = 0; u < 2; ++u) {
        users[u] = fork();
        ASSERT_GE(users[u], 0);
        if (users[u] == 0) {
            close(barrier[1]);
            _exit(hammer(static_cast<uid_t>(47110 + u), barrier[0]));
        }
    }
    close(barrier[0]);
    const char go[2] = {1, 1};
    ASSERT_EQ(write(barrier[1], go, 2), 2);
    close(barrier[1]);
    for (pid_t u : users) EXPECT_EQ(wait_child(u, 120), done) << "user process " << u;

    EXPECT_EQ(sandbox::counter(0, "crossed_answers"), crossed_before)
        << "an answer went to the other user's open file";
    sandbox::control("access 0 0600 0");
}

// A user's process killed in the middle of a call, the key held: the other
// user's next call goes through.
TEST(TwoUsersSandbox, HolderKilledInTheMiddleOfACallLeavesTheKeyToTheOtherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "two users need root to become them";
    sandbox::control("access 0 0660 " + std::to_string(kKeyGroup));
    int barrier[2], inside[2];
    ASSERT_EQ(pipe(barrier), 0);
    ASSERT_EQ(pipe(inside), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const gid_t groups[] = {kKeyGroup};
        if (setgroups(1, groups) != 0 || setgid(kKeyGroup) != 0 || setuid(47110) != 0) _exit(cannot_become_user);
        DEVHANDLE dev = nullptr;
        if (SKF_ConnectDev(const_cast<LPSTR>("A1"), &dev) != 0) _exit(no_connect);
        char c = 1;
        if (write(inside[1], &c, 1) != 1 || read(barrier[0], &c, 1) != 1) _exit(not_ready);
        BYTE random[8];
        SKF_GenRandom(dev, random, sizeof random);
        _exit(done);
    }
    char c = 0;
    ASSERT_EQ(read(inside[0], &c, 1), 1);
    // The key keeps saying "not ready": the call waits, the key held.
    sandbox::control("fault 0 not_ready_reads=1000");
    const long before = sandbox::counter(0, "commands");
    ASSERT_EQ(write(barrier[1], &c, 1), 1);
    ASSERT_TRUE(sandbox::eventually([before] { return sandbox::counter(0, "commands") > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a read or two "not ready"

    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(barrier[1]);
        _exit(hammer(47111, barrier[0]));
    }
    ASSERT_EQ(write(barrier[1], &c, 1), 1);
    close(barrier[0]);
    close(barrier[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits for the key
    kill(holder, SIGKILL);
    EXPECT_EQ(wait_child(holder, 20), 128 + SIGKILL);
    sandbox::control("fault 0 not_ready_reads=0");
    EXPECT_EQ(wait_child(other, 120), done);
    sandbox::control("access 0 0600 0");
}

}  // namespace
}  // namespace zeph::test
