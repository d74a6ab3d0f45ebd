// Clock, process liveness and the assembled platform.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

TEST(MonotonicClock, SleepAdvancesTheTick) {
    auto clock = make_clock();
    std::uint32_t before = clock->tick_ms();
    clock->sleep_ms(30);
    std::uint32_t elapsed = clock->tick_ms() - before;
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 5000u);
}

TEST(ProcessInfo, TellsLiveFromGone) {
    auto info = make_process_info();
    EXPECT_EQ(info->current_pid(), static_cast<std::uint32_t>(getpid()));
    EXPECT_TRUE(info->alive(info->current_pid()));
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(info->alive(static_cast<std::uint32_t>(child)));
    // 0 and values above INT_MAX would name process groups (-1: everyone) to kill().
    EXPECT_FALSE(info->alive(0));
    EXPECT_FALSE(info->alive(0xFFFFFFFFu));
    EXPECT_FALSE(info->alive(static_cast<std::uint32_t>(INT_MAX) + 1));
}

// The pid is kept between calls; a forked child must still see its own.
TEST(ProcessInfo, ForkedChildKnowsItsOwnPid) {
    auto info = make_process_info();
    const std::uint32_t parent = info->current_pid();
    pid_t child = fork();
    if (child == 0) _exit(info->current_pid() == static_cast<std::uint32_t>(getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(info->current_pid(), parent);
}

}  // namespace
}  // namespace zeph::posix

namespace zeph {
namespace {

TEST(LinuxPlatform, AssemblesEveryPiece) {
    Platform p = make_platform();
    EXPECT_TRUE(p.bus && p.lock && p.clock && p.process && p.debug);
    p.debug->write("zephskf platform test");  // reaches syslog; must not treat the text as a format
    p.debug->write("%s%n%s");
}

}  // namespace
}  // namespace zeph
