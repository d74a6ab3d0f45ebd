// The lock and the shared section across processes: the probe program is the
// other process. The DLL-level cases load zephskf.dll as applications do and
// look at its shared section through the image headers.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "frame/shared_cells.h"
#include "platform/windows/win_platform.h"
#include "win_test_util.h"
#include "zephskf/skf.h"

namespace zeph::wintest {
namespace {

constexpr DWORD kCreated = 1, kLabelled = 2, kAbandoned = 4, kOk = 16;
constexpr DWORD kBlocked = 500;  // long enough for a child that is not blocked to finish
constexpr DWORD kExit = 30000;

const char kProbe[] = "zeph_win_probe.exe";

TEST(MutexAcrossProcesses, FirstCallerCreatesAndLabelsLaterOnesFindItAndWait) {
    const std::string lock = unique_name("lock");
    Event ready(unique_name("ready")), go(unique_name("go"));
    Child first(kProbe, {"hold", lock, ready.name(), go.name()});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(ready.wait(kExit));

    // The mutex is there by its name while the first process holds it.
    HANDLE seen = OpenMutexA(SYNCHRONIZE, FALSE, lock.c_str());
    EXPECT_NE(seen, nullptr);
    if (seen != nullptr) CloseHandle(seen);

    Child second(kProbe, {"hold", lock});
    ASSERT_TRUE(second.started());
    EXPECT_TRUE(second.running_after(kBlocked)) << "the second process got the lock while the first held it";
    go.set();
    EXPECT_EQ(first.wait(kExit), kOk | kCreated | kLabelled);
    EXPECT_EQ(second.wait(kExit), kOk) << "the second caller found the mutex and left its label alone";
}

TEST(MutexAcrossProcesses, SerialisesReadModifyWriteOfTheSharedBlock) {
    const std::string lock = unique_name("count");
    Event go(unique_name("go"));
    // The watcher keeps the probe's image, and so its shared section, mapped
    // after the counters have ended.
    Child watcher(kProbe, {"watch", go.name()});
    ASSERT_TRUE(watcher.started());
    constexpr int kEach = 400;
    Child a(kProbe, {"count", lock, std::to_string(kEach)});
    Child b(kProbe, {"count", lock, std::to_string(kEach)});
    ASSERT_TRUE(a.started() && b.started());
    EXPECT_EQ(a.wait(120000), 0u);
    EXPECT_EQ(b.wait(120000), 0u);
    go.set();
    EXPECT_EQ(watcher.wait(kExit), static_cast<DWORD>(2 * kEach)) << "increments were lost or not shared";
}

TEST(MutexAcrossProcesses, AHolderKilledLeavesItAbandonedAndTheWaiterProceeds) {
    const std::string lock = unique_name("abandon");
    Event ready(unique_name("ready")), go(unique_name("go"));
    Child holder(kProbe, {"hold", lock, ready.name(), go.name()});
    ASSERT_TRUE(ready.wait(kExit));
    Child waiter(kProbe, {"hold", lock});
    ASSERT_TRUE(waiter.running_after(kBlocked));
    holder.kill();
    EXPECT_EQ(waiter.wait(kExit), kOk | kAbandoned);
    // With no handle left the mutex is gone; the next caller makes it anew.
    Child next(kProbe, {"hold", lock});
    EXPECT_EQ(next.wait(kExit), kOk | kCreated | kLabelled);
}

// zephskf.dll itself: its section, its lock name.
class DllAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        dll = LoadLibraryA("zephskf.dll");
        ASSERT_NE(dll, nullptr);
        lockdev = proc<decltype(lockdev)>(dll, "SKF_LockDev");
        unlock = proc<decltype(unlock)>(dll, "SKF_UnlockDev");
        ASSERT_TRUE(lockdev && unlock);
        std::size_t size = 0;
        cells = static_cast<SharedCells*>(find_section(dll, win::kSharedSectionName, &size));
        ASSERT_NE(cells, nullptr);
        ASSERT_GE(size, sizeof(SharedCells));
        ASSERT_EQ(unlock(nullptr), 0u);  // lays the cells out
    }
    void TearDown() override {
        if (cells != nullptr) cells->busy = 0;
        if (unlock) unlock(nullptr);
    }

    HMODULE dll = nullptr;
    ULONG(DEVAPI* lockdev)(DEVHANDLE, ULONG) = nullptr;
    ULONG(DEVAPI* unlock)(DEVHANDLE) = nullptr;
    SharedCells* cells = nullptr;
};

TEST_F(DllAcrossProcesses, EveryProcessSeesTheSameSharedCells) {
    Child locker(kProbe, {"dll-lockdev", "zephskf.dll", "0x5A5A1234"});
    ASSERT_EQ(locker.wait(kExit), 0u);
    EXPECT_EQ(cells->magic, SharedCells::kMagic);
    EXPECT_EQ(cells->lock_owner, 0x5A5A1234u);
    EXPECT_EQ(cells->owner_pid, locker.pid());

    Child reader(kProbe, {"dll-cells", "zephskf.dll"});
    EXPECT_EQ(reader.wait(kExit), 0x5A5A1234u);
    ASSERT_EQ(unlock(nullptr), 0u);
    Child again(kProbe, {"dll-cells", "zephskf.dll"});
    EXPECT_EQ(again.wait(kExit), 0u) << "the unlock of this process did not reach the other";
}

TEST_F(DllAcrossProcesses, CallsWaitForTheNamedMutex) {
    HANDLE m = CreateMutexA(nullptr, FALSE, win::kLockName);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(WaitForSingleObject(m, kExit), WAIT_OBJECT_0);
    Event ready(unique_name("ready"));
    Child caller(kProbe, {"dll-unlock", "zephskf.dll", ready.name()});
    ASSERT_TRUE(ready.wait(kExit));
    EXPECT_TRUE(caller.running_after(kBlocked)) << "an export ran while another process held the lock";
    ReleaseMutex(m);
    EXPECT_EQ(caller.wait(kExit), 0u);
    CloseHandle(m);
}

TEST_F(DllAcrossProcesses, AnAbandonedLockClearsTheBusyFlagItLeft) {
    // Busy, and set by a process that is alive (this one): only the
    // abandonment can tell the next taker that nobody is on the wire.
    const auto mark_busy = [this] {
        cells->busy = 1;
        cells->busy_pid = GetCurrentProcessId();
    };
    mark_busy();
    Child plain(kProbe, {"dll-unlock", "zephskf.dll"});
    ASSERT_EQ(plain.wait(kExit), 0u);
    EXPECT_EQ(cells->busy, 1u) << "a lock released normally must leave the flag to its live owner";

    Event ready(unique_name("ready")), go(unique_name("go"));
    Child holder(kProbe, {"hold", win::kLockName, ready.name(), go.name()});
    ASSERT_TRUE(ready.wait(kExit));
    mark_busy();
    Child waiter(kProbe, {"dll-unlock", "zephskf.dll"});
    ASSERT_TRUE(waiter.running_after(kBlocked));
    holder.kill();
    EXPECT_EQ(waiter.wait(kExit), 0u);
    EXPECT_EQ(cells->busy, 0u);
    EXPECT_EQ(cells->busy_pid, 0u);
}

}  // namespace
}  // namespace zeph::wintest
