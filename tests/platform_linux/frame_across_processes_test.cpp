// The frame over the real cross-process lock: processes killed while holding
// the lock or the device lock do not block the others.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "channel/exchange.h"
#include "frame/device_lock.h"
#include "platform/linux/posix.h"
#include "child_process.h"

namespace zeph {
namespace {

// A key that answers every command with success.
class AlwaysOkBus final : public HidBus {
public:
    std::atomic<int> commands{0};
    std::vector<HidInterface> list() override { return {HidInterface{"ok:0", 0x6588, 0x1513}}; }
    DevHandle open(const std::string&) override { return reinterpret_cast<DevHandle>(0x10); }
    void close(DevHandle) override {}
    int feature_report_length(DevHandle) override { return 2049; }
    bool set_feature(DevHandle, const std::uint8_t*, std::size_t) override {
        ++commands;
        return true;
    }
    ReadStatus get_feature(DevHandle, std::uint8_t* buf, std::size_t cap) override {
        std::memset(buf, 0, cap);
        buf[0] = 32;
        buf[4] = 2;
        return ReadStatus::ok;
    }
};

class AcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "/zephskf-frame-test." + std::to_string(getpid());
        posix::unlink_named_lock(name_);
        install();
    }
    void TearDown() override { posix::unlink_named_lock(name_); }

    AlwaysOkBus* install() {
        Platform p;
        auto bus = std::make_unique<AlwaysOkBus>();
        AlwaysOkBus* raw = bus.get();
        p.bus = std::move(bus);
        p.lock = posix::make_named_lock(name_);
        p.clock = posix::make_clock();
        p.process = posix::make_process_info();
        p.debug = posix::make_debug_out();
        install_platform(std::move(p));
        bus_ = raw;
        return raw;
    }

    // Forks a child that runs body, reports readiness through a pipe and then
    // waits to be killed. Returns its pid once it is ready.
    template <class Body>
    pid_t spawn(Body body) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            install();
            body();
            const char c = 'r';
            (void)!write(fds[1], &c, 1);
            for (;;) pause();
        }
        close(fds[1]);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        close(fds[0]);
        return pid;
    }

    static void kill_and_reap(pid_t pid) {
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
    }

    std::string name_;
    AlwaysOkBus* bus_ = nullptr;
};

TEST_F(AcrossProcesses, HolderKilledMidCommandLeavesTheLockAndBusyFlagUsable) {
    const pid_t child = spawn([] {
        Process& p = process();
        static LockScope* held = new LockScope(p.lock());  // never released: the process dies holding it
        (void)held;
        take_busy(p);
    });
    kill_and_reap(child);
    const auto start = std::chrono::steady_clock::now();
    Process& p = process();
    LockScope scope(p.lock());
    ASSERT_TRUE(scope);
    EXPECT_EQ(p.lock().cells().busy, 0u);
    const Command cmd(kClaPlain, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p, reinterpret_cast<DevHandle>(0x10), cmd), err::kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(AcrossProcesses, DeviceLockOfAKilledProcessIsClearedByAWaiter) {
    const pid_t child = spawn([] {
        Process& p = process();
        LockScope scope(p.lock());
        lock_device(p, reinterpret_cast<DevHandle>(0x20), 0);  // never expires
    });
    kill_and_reap(child);
    Process& p = process();
    LockScope scope(p.lock());
    const Command cmd(kClaPlain, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p, reinterpret_cast<DevHandle>(0x10), cmd), err::kOk);
    EXPECT_EQ(p.lock().cells().lock_owner, 0u);
}

// Device handles are per-process values (a descriptor plus one on Linux), so
// two processes routinely hold equal ones; only the locking process's own
// handle may pass.
TEST_F(AcrossProcesses, DeviceLockOfAnotherProcessHoldsForAnEqualHandleValue) {
    const DevHandle dev = reinterpret_cast<DevHandle>(0x10);
    const pid_t child = spawn([dev] {
        Process& p = process();
        LockScope scope(p.lock());
        lock_device(p, dev, 0);
    });
    std::atomic<bool> done{false};
    err::Code rc = err::kFail;
    std::thread waiter([&] {
        Process& p = process();
        LockScope scope(p.lock());
        rc = exchange(p, dev, Command(kClaPlain, 0xF0, 0, 0, 0));
        done = true;
    });
    usleep(200 * 1000);
    EXPECT_FALSE(done.load());
    EXPECT_EQ(bus_->commands, 0);
    kill_and_reap(child);  // the owner's death frees the device lock
    waiter.join();
    EXPECT_EQ(rc, err::kOk);
    EXPECT_EQ(bus_->commands, 1);
}

// A forked child shares its parent's open files; one that lives on without
// calling the library must not keep its killed parent's device lock.
TEST_F(AcrossProcesses, DeviceLockOfAKilledProcessIsFreedWhileItsForkedChildLivesOn) {
    // The grandchild's pid, and whether it is past its fork: until then it
    // still shares its parent's descriptions, the identity's among them.
    auto* grandchild = static_cast<std::atomic<pid_t>*>(
        mmap(nullptr, 2 * sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(static_cast<void*>(grandchild), MAP_FAILED);
    std::atomic<pid_t>* past_fork = grandchild + 1;
    const pid_t child = spawn([grandchild, past_fork] {
        Process& p = process();
        {
            LockScope scope(p.lock());
            lock_device(p, reinterpret_cast<DevHandle>(0x20), 0);
        }
        const pid_t g = fork();
        if (g == 0) {
            past_fork->store(1);
            for (;;) pause();
        }
        grandchild->store(g);
        while (past_fork->load() == 0) usleep(1000);
    });
    kill_and_reap(child);
    {
        Process& p = process();
        LockScope scope(p.lock());
        expire_device_lock(p);
        EXPECT_EQ(p.lock().cells().lock_owner, 0u);
    }
    kill_and_reap(grandchild->load());
    munmap(grandchild, 2 * sizeof(std::atomic<pid_t>));
}

// Processes of PID namespaces that share /dev/shm share the block too, and a
// PID means nothing outside its own namespace: the owner's may name nobody
// in the waiter's, or the waiter itself (both are pid 1 of their own).
TEST_F(AcrossProcesses, DeviceLockHoldsAcrossPidNamespacesUntilItsOwnerIsKilled) {
    if (geteuid() != 0) GTEST_SKIP() << "PID namespaces need root";
    const DevHandle owners = reinterpret_cast<DevHandle>(0x10), another = reinterpret_cast<DevHandle>(0x20);
    const struct {
        const char* what;
        bool owner_is_pid_2;
        DevHandle waiters;
    } cases[] = {
        {"the owner's PID names nobody in the waiter's namespace", true, another},
        {"equal PIDs, equal handle values", false, owners},
        {"equal PIDs, another handle", false, another},
    };
    struct Board {
        std::atomic<pid_t> owner_first, waiter_first;  // each ends its namespace
        std::atomic<int> locked, waiting, done;
        std::atomic<err::Code> rc;
    };
    void* mem = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    const auto until = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) usleep(1000);
        return done();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Board& b = *new (mem) Board{};
        const pid_t owner = test::in_new_pid_namespace(
            [&] {
                install();
                {
                    LockScope scope(process().lock());
                    lock_device(process(), owners, 0);
                }
                b.locked = 1;
                for (;;) pause();
                return 0;
            },
            &b.owner_first, c.owner_is_pid_2);
        ASSERT_TRUE(until([&] { return b.locked.load() == 1 && b.owner_first.load() != 0; }));
        const pid_t waiter = test::in_new_pid_namespace([&] {
            AlwaysOkBus* bus = install();
            LockScope scope(process().lock());
            b.waiting = 1;
            b.rc = exchange(process(), c.waiters, Command(kClaPlain, 0xF0, 0, 0, 0));
            b.done = 1;
            return bus->commands == 1 ? 0 : 1;
        }, &b.waiter_first);
        ASSERT_TRUE(until([&] { return b.waiting.load() == 1; }));
        usleep(300 * 1000);
        EXPECT_EQ(b.done.load(), 0) << "a command went to the key under another namespace's device lock";
        kill(b.owner_first.load(), SIGKILL);
        EXPECT_EQ(test::wait_child(owner, 20), 128 + SIGKILL);
        const int code = test::wait_child(waiter, 20);
        if (code == -1) kill(b.waiter_first.load(), SIGKILL);
        if (code == 77) GTEST_SKIP() << "no PID namespace here";
        EXPECT_EQ(code, 0) << "the killed owner's device lock was not taken over (-1: still waiting)";
        EXPECT_EQ(b.rc.load(), err::kOk);
    }
    munmap(mem, sizeof(Board));
}

TEST_F(AcrossProcesses, AnotherProcessWaitsWhileTheLockIsHeld) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        install();
        {
            LockScope scope(process().lock());
            const char c = 'r';
            (void)!write(fds[1], &c, 1);
            usleep(300 * 1000);
        }
        _exit(0);
    }
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    const auto start = std::chrono::steady_clock::now();
    {
        LockScope scope(process().lock());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
}

}  // namespace
}  // namespace zeph
