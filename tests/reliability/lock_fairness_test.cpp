// The cross-process lock hands itself over in turn: under processes and
// threads that take it back to back, no waiter is passed over for most of the
// run, as a lock that lets its releaser take it straight back would. Counted
// in the others' takes during a wait, not in time, so that a busy machine,
// which makes every wait longer, changes nothing.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/linux/posix.h"
#include "reliability/proc_common.h"

namespace zeph::rel {
namespace {

constexpr int kProcesses = 8;
constexpr int kThreads = 4;
constexpr int kTakesEach = 1500;
// A short command's worth of work under the lock.
constexpr std::uint64_t kHoldNs = 50'000;
constexpr std::uint64_t kTakes = kProcesses * kThreads * kTakesEach;
// A process keeps the lock for turns of 1.5 ms while others wait, and
// waiters queue for it, so a wait here sees the turns of those queued ahead:
// up to 1,000 of the others' takes seen, with 2 x nproc spinning processes
// beside the test as well. A lock whose processes, back from stepping back,
// take it before those who queued passes a waiter over for a third of the
// run or more (6,000 to 30,000 seen), and one that lets its releaser take it
// straight back for most of it (29,000 to 40,000 of its 48,000 takes).
constexpr std::uint64_t kMostPassed = kTakes / 8;

struct Shared {
    std::atomic<std::uint64_t> takes;        // counted under the lock
    std::atomic<std::uint64_t> most_passed;  // takes by others while one thread waited
    std::atomic<std::uint64_t> longest_wait_ns;
    std::atomic<int> inside;                 // holders at once
    std::atomic<int> overlaps;
};

void keep_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t seen = a.load();
    while (v > seen && !a.compare_exchange_weak(seen, v)) {
    }
}

TEST(LockFairness, NoWaiterStarvesWhileOthersTakeTheLockBackToBack) {
    const std::string name = "/zephskf-rel-fair." + std::to_string(getpid());
    posix::unlink_named_lock(name);
    auto* shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) Shared{};
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::unique_ptr<NamedLock> lock = posix::make_named_lock(name);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < kTakesEach; ++i) {
                        const std::uint64_t before = shared->takes.load();
                        const std::uint64_t start = now_ns();
                        if (lock->acquire() == LockStatus::failed) _exit(2);
                        if (shared->inside.fetch_add(1) != 0) ++shared->overlaps;
                        keep_max(shared->longest_wait_ns, now_ns() - start);
                        keep_max(shared->most_passed, shared->takes.fetch_add(1) - before);
                        const std::uint64_t held = now_ns();
                        while (now_ns() - held < kHoldNs) {
                        }
                        shared->inside.fetch_sub(1);
                        lock->release();
                    }
                });
            }
            for (auto& t : threads) t.join();
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    posix::unlink_named_lock(name);
    const std::uint64_t longest_ms = shared->longest_wait_ns.load() / 1'000'000;
    EXPECT_EQ(shared->takes.load(), kTakes);
    EXPECT_EQ(shared->overlaps.load(), 0);
    EXPECT_LE(shared->most_passed.load(), kMostPassed)
        << "a waiter saw " << shared->most_passed.load() << " takes by others; it waited " << longest_ms << " ms";
    // The wall-clock bar is for a machine left to the test (scripts/reliability.sh).
    if (const char* bar = std::getenv("ZEPHSKF_FAIRNESS_MAX_WAIT_MS")) {
        EXPECT_LT(longest_ms, std::strtoull(bar, nullptr, 10)) << "a waiter waited " << longest_ms << " ms";
    }
    std::printf("lock fairness: most takes by others during one wait %llu, longest wait %llu ms\n",
                static_cast<unsigned long long>(shared->most_passed.load()),
                static_cast<unsigned long long>(longest_ms));
    munmap(shared, sizeof(Shared));
}

}  // namespace
}  // namespace zeph::rel
