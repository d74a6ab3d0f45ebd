// The Linux lock's wake-up: a waiter in one process is woken by another's
// wake_all() long before its timeout, a wake-up that comes between reading
// the epoch and waiting is not lost, and a command waiting for another
// process's device lock goes on as soon as that process unlocks.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "channel/exchange.h"
#include "frame/device_lock.h"
#include "platform/linux/posix.h"

namespace zeph {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Drives the lock from two sides of a fork, with both processes opening one segment whose name
// comes from the parent's pid. The epoch tests read wake_epoch() under the lock, release it, and
// hand that value to wait_wake(), so a wake_all() at any later moment counts. The device lock test
// goes through the installed platform instead and compares steady_clock times taken in both
// processes, which works because Linux keeps that clock system-wide. Children leave by _exit(), so
// TearDown() runs only in the parent.
class WakeUp : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = "/zephskf-wake-test." + std::to_string(getpid());
        // A run that was killed may have left a segment under a pid that is now in use again.
        posix::unlink_named_lock(name_);
    }
    void TearDown() override { posix::unlink_named_lock(name_); }

    // Gives -1 for a child ended by a signal, so a crash cannot pass for exit code 0.
    static int exit_code(pid_t pid) {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st);
    }

    std::string name_;
};

TEST_F(WakeUp, AnotherProcessWakesAWaiterLongBeforeItsTimeout) {
    auto lock = posix::make_named_lock(name_);
    ASSERT_EQ(lock->acquire(), LockStatus::taken);
    const std::uint32_t epoch = lock->wake_epoch();
    lock->release();

    const pid_t child = fork();
    if (child == 0) {
        // Gives the parent time to be waiting already; the 50 ms lower bound below shows that it
        // did block.
        usleep(100 * 1000);
        auto other = posix::make_named_lock(name_);
        if (other->acquire() != LockStatus::taken) _exit(1);
        other->release();
        other->wake_all();
        _exit(0);
    }
    const auto start = steady_clock::now();
    ASSERT_TRUE(lock->wait_wake(epoch, 20000));
    const auto waited = steady_clock::now() - start;
    EXPECT_EQ(exit_code(child), 0);
    EXPECT_GE(waited, milliseconds(50));
    // Half of the 20 s timeout, so a return by timeout cannot pass for a wake-up.
    EXPECT_LT(waited, milliseconds(10000));
    EXPECT_NE(lock->wake_epoch(), epoch);
}

TEST_F(WakeUp, AWakeBeforeTheWaitIsNotLost) {
    auto lock = posix::make_named_lock(name_);
    ASSERT_EQ(lock->acquire(), LockStatus::taken);
    const std::uint32_t epoch = lock->wake_epoch();
    lock->release();
    // Moves the epoch past the value read above, so the wait below has to return at once instead
    // of sleeping out its 20 s.
    lock->wake_all();
    const auto start = steady_clock::now();
    ASSERT_TRUE(lock->wait_wake(epoch, 20000));
    EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
}

// A key that answers every command with success, timing the first one.
class TimingBus final : public HidBus {
public:
    // The zero time point stands for "no command yet"; set_feature() replaces it once only.
    steady_clock::time_point first_command{};
    std::vector<HidInterface> list() override { return {HidInterface{"ok:0", 0x6588, 0x1513}}; }
    DevHandle open(const std::string&) override { return reinterpret_cast<DevHandle>(0x10); }
    void close(DevHandle) override {}
    int feature_report_length(DevHandle) override { return 2049; }
    bool set_feature(DevHandle, const std::uint8_t*, std::size_t) override {
        if (first_command == steady_clock::time_point{}) first_command = steady_clock::now();
        return true;
    }
    ReadStatus get_feature(DevHandle, std::uint8_t* buf, std::size_t cap) override {
        std::memset(buf, 0, cap);
        buf[0] = 32;
        buf[4] = 2;
        return ReadStatus::ok;
    }
};

TEST_F(WakeUp, DeviceLockWaiterGoesOnWhenAnotherProcessUnlocks) {
    auto install = [this] {
        Platform p;
        auto bus = std::make_unique<TimingBus>();
        // Stays valid after the move, as the installed platform then owns the bus.
        TimingBus* raw = bus.get();
        p.bus = std::move(bus);
        p.lock = posix::make_named_lock(name_);
        p.clock = posix::make_clock();
        p.process = posix::make_process_info();
        p.debug = posix::make_debug_out();
        install_platform(std::move(p));
        return raw;
    };
    TimingBus* bus = install();
    int ready[2], unlocked[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(unlocked), 0);
    const pid_t child = fork();
    if (child == 0) {
        // Replaces the platform inherited through fork(), so the child has a lock object of its
        // own.
        install();
        {
            LockScope scope(process().lock());
            lock_device(process(), reinterpret_cast<DevHandle>(0x20), 0);  // never expires
        }
        // Sent after the scope has closed: the parent then finds the device locked but the call
        // lock free.
        const char c = 'r';
        (void)!write(ready[1], &c, 1);
        usleep(300 * 1000);
        std::int64_t at = 0;
        {
            LockScope scope(process().lock());
            unlock_device(process());
            // Read before the scope ends, while the parent still cannot take the call lock, so its
            // first command cannot carry an earlier time.
            at = steady_clock::now().time_since_epoch().count();
        }
        (void)!write(unlocked[1], &at, sizeof at);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const auto start = steady_clock::now();
    {
        LockScope scope(process().lock());
        ASSERT_TRUE(scope);
        const Command cmd(kClaPlain, 0xF0, 0, 0, 0);
        EXPECT_EQ(exchange(process(), reinterpret_cast<DevHandle>(0x10), cmd), err::kOk);
    }
    std::int64_t at = 0;
    ASSERT_EQ(read(unlocked[0], &at, sizeof at), static_cast<ssize_t>(sizeof at));
    EXPECT_EQ(exit_code(child), 0);
    // The waiter let go of the call lock, or the child could not have unlocked.
    EXPECT_GE(bus->first_command - start, milliseconds(200));
    EXPECT_GE(bus->first_command.time_since_epoch().count(), at);
    EXPECT_LT(bus->first_command - steady_clock::time_point(steady_clock::duration(at)), milliseconds(1000));
    for (int fd : {ready[0], ready[1], unlocked[0], unlocked[1]}) close(fd);
}

}  // namespace
}  // namespace zeph
