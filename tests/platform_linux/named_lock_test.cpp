// The cross-process lock: exclusion between processes, a holder that dies,
// the shared block, and the segments it must refuse.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

class NamedLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        name_ = "/zephskf_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        shm_unlink(name_.c_str());
    }
    void TearDown() override { unlink_named_lock(name_); }

    // Runs body in a child process with its own lock object, as another
    // program loading the library would; the child's exit code is body's result.
    pid_t spawn(int (*body)(const std::string& name, int fd), int fd = -1) {
        pid_t pid = fork();
        if (pid == 0) _exit(body(name_, fd));
        return pid;
    }
    static int exit_code(pid_t pid) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    std::string name_;
};

TEST_F(NamedLockTest, FreshSegmentIsPrivateAndZeroFilled) {
    auto lock = make_named_lock(name_);
    EXPECT_EQ(lock->shared_block(), nullptr);  // nothing opened before the first acquire
    ASSERT_EQ(lock->acquire(), LockStatus::taken);
    ASSERT_GE(lock->shared_block_size(), 256u);
    const auto* block = static_cast<const unsigned char*>(lock->shared_block());
    ASSERT_NE(block, nullptr);
    for (std::size_t i = 0; i < lock->shared_block_size(); ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
    lock->release();

    int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(NamedLockTest, DefaultNameCarriesTheUid) {
    EXPECT_EQ(default_lock_shm_name(), "/ZephKey_VRAN_OTG_DUR1513_GM_DLL." + std::to_string(geteuid()));
}

// Each process increments a counter in the shared block with a yield between
// the read and the write; any overlap of two holders loses increments.
constexpr int kRounds = 5000;
int increment_rounds(const std::string& name, int) {
    auto lock = make_named_lock(name);
    for (int i = 0; i < kRounds; ++i) {
        if (lock->acquire() != LockStatus::taken) return 1;
        auto* counter = static_cast<volatile std::uint32_t*>(lock->shared_block());
        std::uint32_t v = *counter;
        sched_yield();
        *counter = v + 1;
        lock->release();
    }
    return 0;
}

TEST_F(NamedLockTest, ProcessesExcludeEachOtherAndShareTheBlock) {
    pid_t a = spawn(increment_rounds), b = spawn(increment_rounds);
    EXPECT_EQ(increment_rounds(name_, -1), 0);
    EXPECT_EQ(exit_code(a), 0);
    EXPECT_EQ(exit_code(b), 0);
    auto lock = make_named_lock(name_);
    ASSERT_EQ(lock->acquire(), LockStatus::taken);
    EXPECT_EQ(*static_cast<std::uint32_t*>(lock->shared_block()), 3u * kRounds);
    lock->release();
}

TEST_F(NamedLockTest, WaiterBlocksUntilHolderReleases) {
    auto lock = make_named_lock(name_);
    ASSERT_EQ(lock->acquire(), LockStatus::taken);
    auto* block = static_cast<volatile std::uint8_t*>(lock->shared_block());
    // The child reports what it finds in byte 0 once it gets the lock.
    pid_t child = spawn([](const std::string& name, int) {
        auto l = make_named_lock(name);
        if (l->acquire() != LockStatus::taken) return 99;
        auto* b = static_cast<volatile std::uint8_t*>(l->shared_block());
        int seen = b[0];
        b[1] = 1;
        l->release();
        return seen;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(block[1], 0) << "the child got in while the lock was held";
    block[0] = 7;
    lock->release();
    EXPECT_EQ(exit_code(child), 7);
    ASSERT_EQ(lock->acquire(), LockStatus::taken);
    EXPECT_EQ(block[1], 1);
    lock->release();
}

TEST_F(NamedLockTest, HolderKilledWhileHoldingIsTakenOverOnce) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = spawn(
        [](const std::string& name, int fd) {
            auto l = make_named_lock(name);
            if (l->acquire() != LockStatus::taken) return 1;
            static_cast<std::uint8_t*>(l->shared_block())[0] = 1;  // say, a busy flag
            char c = 'x';
            if (write(fd, &c, 1) != 1) return 2;
            pause();
            return 3;
        },
        ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);

    auto lock = make_named_lock(name_);
    // Start waiting before the kill, so that the wake-up on the holder's death
    // is what is tested. The mutex belongs to a thread: release where it was taken.
    struct Taken {
        LockStatus status;
        std::uint8_t busy;
    };
    auto taker = std::async(std::launch::async, [&] {
        Taken t{lock->acquire(), 0xFF};
        if (t.status != LockStatus::failed) {
            t.busy = static_cast<std::uint8_t*>(lock->shared_block())[0];
            lock->release();
        }
        return t;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_EQ(taker.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Taken t = taker.get();
    EXPECT_EQ(t.status, LockStatus::taken_abandoned);
    // The shared cells keep what the dead holder left; repairing them is the caller's part.
    EXPECT_EQ(t.busy, 1);

    EXPECT_EQ(lock->acquire(), LockStatus::taken);
    lock->release();
}

// Waiters queue behind the first of them, which watches the lock for the
// rest. A process stopped while it watches (a debugger, a ^Z) is alive but
// never looks; the others must still get the lock, if later.
TEST_F(NamedLockTest, WaiterStoppedWhileWaitingHoldsUpNobody) {
    auto lock = make_named_lock(name_);
    ASSERT_EQ(lock->acquire(), LockStatus::taken);
    auto take_and_go = [](const std::string& name, int) {
        auto l = make_named_lock(name);
        if (l->acquire() != LockStatus::taken) return 1;
        l->release();
        return 0;
    };
    pid_t stopped = spawn(take_and_go);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    pid_t other = spawn(take_and_go);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock->release();

    auto other_done = std::async(std::launch::async, [&] { return exit_code(other); });
    const bool in_time = other_done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    kill(stopped, SIGCONT);
    if (!in_time) {
        kill(other, SIGKILL);
        ADD_FAILURE() << "a stopped waiter kept the lock from the others";
    }
    EXPECT_EQ(other_done.get(), in_time ? 0 : -1);
    EXPECT_EQ(exit_code(stopped), 0);
}

// Makes the segment by hand, as something other than this lock would have left it.
void make_raw_segment(const std::string& name, std::uint8_t fill, std::size_t size = 4096) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    std::memset(p, fill, size);
    munmap(p, size);
    close(fd);
}

TEST_F(NamedLockTest, SegmentOfAnotherLayoutIsRefused) {
    make_raw_segment(name_, 0xAB);
    auto lock = make_named_lock(name_);
    EXPECT_EQ(lock->acquire(), LockStatus::failed);
    EXPECT_EQ(lock->shared_block(), nullptr);
}

TEST_F(NamedLockTest, SegmentOwnedByAnotherUserIsRefused) {
    make_raw_segment(name_, 0);
    int fd = shm_open(name_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    bool chowned = fchown(fd, geteuid() + 1, static_cast<gid_t>(-1)) == 0;
    close(fd);
    if (!chowned) GTEST_SKIP() << "giving the segment away needs root";
    auto lock = make_named_lock(name_);
    EXPECT_EQ(lock->acquire(), LockStatus::failed);
    EXPECT_EQ(lock->shared_block(), nullptr);
}

TEST_F(NamedLockTest, MalformedNameFails) {
    for (const char* bad : {"", "no_slash", "/a/b", "/"}) {
        auto lock = make_named_lock(bad);
        EXPECT_EQ(lock->acquire(), LockStatus::failed) << bad;
        EXPECT_EQ(lock->shared_block(), nullptr) << bad;
    }
}

}  // namespace
}  // namespace zeph::posix
