// The cross-process lock between processes of different PID namespaces that
// share /dev/shm (containers with the host's IPC, some sandboxes): their
// thread and process ids mean nothing to each other.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/linux/posix.h"
#include "child_process.h"

namespace zeph::posix {
namespace {

using namespace std::chrono_literals;

// Shared by the test and every process it starts, whatever its namespace.
struct Board {
    std::atomic<int> holders;      // inside the lock right now
    std::atomic<int> overlaps;     // times a taker found someone else inside
    std::atomic<int> failures;     // acquires that failed
    std::atomic<int> abandoned;    // takes that reported a dead holder
    std::atomic<int> takes[2];     // per worker
    std::atomic<int> holding;      // the victim holds the lock (until someone takes it over)
    std::atomic<pid_t> victim;     // its pid, as the test sees it
    std::atomic<bool> stop;
};

bool inside(Board& b, LockStatus st) {
    if (st == LockStatus::failed) {
        b.failures.fetch_add(1);
        return false;
    }
    if (st == LockStatus::taken_abandoned) {
        b.abandoned.fetch_add(1);
        b.holding.store(0);
    }
    if (b.holders.fetch_add(1) != 0 || b.holding.load() != 0) b.overlaps.fetch_add(1);
    return true;
}

// Older builds made the mutex priority-inheriting and error-checking; such a
// segment stays in /dev/shm until it is removed.
void make_mutex_as_older_builds_did(const std::string& name) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    auto* m = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(p) + 16);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    ASSERT_EQ(pthread_mutex_init(m, &attr), 0);
    pthread_mutexattr_destroy(&attr);
    munmap(p, 4096);
}

TEST(NamedLockAcrossPidNamespaces, HoldersExcludeEachOtherAndTakeOverFromOneKilledInAnother) {
    if (geteuid() != 0) GTEST_SKIP() << "PID namespaces need root";
    for (bool older_segment : {false, true}) {
        if (HasFailure()) break;
        SCOPED_TRACE(older_segment ? "segment made by an older build" : "fresh segment");
        const std::string name = "/zephskf_ns_" + std::to_string(getpid()) + (older_segment ? "_old" : "_new");
        unlink_named_lock(name);
        {
            auto lock = make_named_lock(name);
            ASSERT_EQ(lock->acquire(), LockStatus::taken);
            lock->release();
        }
        if (older_segment) make_mutex_as_older_builds_did(name);

        void* mem = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        Board& b = *new (mem) Board{};

        pid_t workers[2];
        for (int w = 0; w < 2; ++w) {
            workers[w] = test::in_new_pid_namespace([&b, &name, w] {
                auto lock = make_named_lock(name);
                while (!b.stop.load()) {
                    if (!inside(b, lock->acquire())) {
                        std::this_thread::sleep_for(1ms);
                        continue;
                    }
                    for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                    b.holders.fetch_sub(1);
                    lock->release();
                    b.takes[w].fetch_add(1);
                }
                return 0;
            });
        }
        auto until = [](auto done) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            return done();
        };
        const bool contended = until([&] { return b.takes[0] > 200 && b.takes[1] > 200; });

        // A third namespace's process takes the lock and is killed holding it.
        const pid_t victim_waiter = test::in_new_pid_namespace(
            [&b, &name] {
                auto lock = make_named_lock(name);
                if (lock->acquire() == LockStatus::failed) b.failures.fetch_add(1);
                if (b.holders.load() != 0) b.overlaps.fetch_add(1);
                b.holding.store(1);
                pause();
                return 0;
            },
            &b.victim);
        const bool held = until([&] { return b.holding.load() == 1 && b.victim.load() != 0; });
        std::this_thread::sleep_for(20ms);  // the workers queue behind it
        if (held) kill(b.victim.load(), SIGKILL);
        EXPECT_EQ(test::wait_child(victim_waiter, 20), 128 + SIGKILL);
        const int before[2] = {b.takes[0].load(), b.takes[1].load()};
        const bool went_on = until([&] { return b.takes[0] > before[0] + 200 && b.takes[1] > before[1] + 200; });
        b.stop.store(true);
        for (pid_t w : workers) {
            const int code = test::wait_child(w, 20);
            if (code == 77) GTEST_SKIP() << "no PID namespace here";
            EXPECT_EQ(code, 0) << "a worker ended otherwise (134: abort)";
        }

        EXPECT_TRUE(contended);
        EXPECT_TRUE(held);
        EXPECT_TRUE(went_on) << "the lock was not taken over from the killed holder";
        EXPECT_EQ(b.overlaps.load(), 0);
        EXPECT_EQ(b.failures.load(), 0);
        EXPECT_EQ(b.abandoned.load(), 1);
        munmap(mem, sizeof(Board));
        unlink_named_lock(name);
    }
}

}  // namespace
}  // namespace zeph::posix
