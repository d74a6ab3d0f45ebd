// The cross-process lock hands itself over in turn: under processes and
// threads that take it back to back, no waiter waits much longer than the
// others' turns take. A lock that lets its releaser take it straight back
// starves the rest for seconds.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/linux/posix.h"
#include "reliability/proc_common.h"

namespace zeph::rel {
namespace {

TEST(LockFairness, NoWaiterStarvesWhileOthersTakeTheLockBackToBack) {
    const std::string name = "/zephskf-rel-fair." + std::to_string(getpid());
    posix::unlink_named_lock(name);
    auto* longest = static_cast<std::atomic<std::uint64_t>*>(
        mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(longest, MAP_FAILED);
    new (longest) std::atomic<std::uint64_t>(0);
    const std::uint64_t until = now_ns() + 3'000'000'000ull;
    std::vector<pid_t> children;
    for (int p = 0; p < 8; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::unique_ptr<NamedLock> lock = posix::make_named_lock(name);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&] {
                    while (now_ns() < until) {
                        const std::uint64_t start = now_ns();
                        if (lock->acquire() == LockStatus::failed) _exit(2);
                        const std::uint64_t waited = now_ns() - start;
                        std::uint64_t seen = longest->load();
                        while (waited > seen && !longest->compare_exchange_weak(seen, waited)) {
                        }
                        // A short command's worth of work under the lock.
                        const std::uint64_t held = now_ns();
                        while (now_ns() - held < 50'000) {
                        }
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
    // 32 takers of 50 us turns: a fair lock keeps every wait near 2 ms.
    EXPECT_LT(longest->load(), 500'000'000u) << "a waiter waited " << longest->load() / 1'000'000 << " ms";
    munmap(longest, sizeof(std::atomic<std::uint64_t>));
}

}  // namespace
}  // namespace zeph::rel
