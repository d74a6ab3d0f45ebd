// Setting up the lock's segment: a process killed at any point of it, or a
// full /dev/shm, must leave the next process a working lock or a clear
// failure, never a segment that blocks the user's every call.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

class SegmentSetup : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        base_ = "zephskf_setup_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
        name_ = "/" + base_;
    }
    // The segment and whatever a killed set-up left beside it.
    void TearDown() override {
        if (DIR* d = opendir("/dev/shm")) {
            while (dirent* e = readdir(d))
                if (std::strncmp(e->d_name, base_.c_str(), base_.size()) == 0) {
                    // Appended rather than "/" + name: GCC 12 warns falsely (-Wrestrict) on that.
                    std::string path = "/";
                    path += e->d_name;
                    shm_unlink(path.c_str());
                }
            closedir(d);
        }
    }

    // Taken, the block written and read back, released.
    static bool usable(const std::string& name) {
        auto lock = make_named_lock(name);
        if (lock->acquire() == LockStatus::failed) return false;
        auto* b = static_cast<volatile std::uint8_t*>(lock->shared_block());
        b[0] = static_cast<std::uint8_t>(b[0] + 1);
        lock->release();
        return true;
    }

    std::string base_, name_;
};

// What a process killed in the middle of setting the mutex up in place left:
// the init word saying "initialising", and nothing else.
TEST_F(SegmentSetup, SegmentLeftHalfMadeByADeadProcessIsReplaced) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<std::uint32_t*>(p)[2] = 1;
    munmap(p, 4096);
    EXPECT_TRUE(usable(name_));
    EXPECT_TRUE(usable(name_)) << "a second process must find the replacement";
}

TEST_F(SegmentSetup, ProcessKilledAtAnyPointOfTheSetUpLeavesAWorkingLock) {
    std::mt19937 rng(7);
    int broken = 0;
    for (int i = 0; i < 150; ++i) {
        shm_unlink(name_.c_str());
        const pid_t pid = fork();
        if (pid == 0) {
            auto lock = make_named_lock(name_);
            _exit(lock->acquire() == LockStatus::failed ? 1 : 0);
        }
        usleep(std::uniform_int_distribution<unsigned>(0, 400)(rng));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!usable(name_)) ++broken;
    }
    EXPECT_EQ(broken, 0);
}

// In a mount namespace of its own, with a full tmpfs on /dev/shm: the set-up
// fails cleanly where a sparse segment would raise SIGBUS at its first store.
TEST_F(SegmentSetup, FullShmFailsTheLockInsteadOfRaisingSigbus) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=8k") != 0)
            _exit(77);
        // Fill it: the segment's pages can then only be promised, not given.
        const int fill = open("/dev/shm/filler", O_WRONLY | O_CREAT, 0600);
        char page[4096] = {};
        while (write(fill, page, sizeof page) > 0) {
        }
        close(fill);
        auto lock = make_named_lock(name_);
        _exit(lock->acquire() == LockStatus::failed ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN)";
    ASSERT_FALSE(WIFSIGNALED(st)) << "killed by " << strsignal(WTERMSIG(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the lock was taken on a full /dev/shm";
}

}  // namespace
}  // namespace zeph::posix
