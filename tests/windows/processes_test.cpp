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
        if (cells != nullptr) cells->busy_word = 0;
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

// The mutex is each session's; the busy flag is shared by all of them. An
// abandoned mutex says nothing of another session's command on the wire: a
// flag of a live process stays (this process plays that owner), one of a
// process that is gone is cleared.
TEST_F(DllAcrossProcesses, AnAbandonedLockLeavesALiveOwnersBusyFlagAndClearsADeadOnes) {
    Child gone(kProbe, {"exit"});
    ASSERT_EQ(gone.wait(kExit), 0u);
    const struct {
        const char* what;
        DWORD owner;
        bool cleared;
    } cases[] = {
        {"a live owner's", GetCurrentProcessId(), false},
        {"a dead owner's", gone.pid(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Event ready(unique_name("ready")), go(unique_name("go"));
        Child holder(kProbe, {"hold", win::kLockName, ready.name(), go.name()});
        ASSERT_TRUE(ready.wait(kExit));
        cells->busy = 1;
        cells->busy_pid = c.owner;
        Child waiter(kProbe, {"dll-unlock", "zephskf.dll"});
        ASSERT_TRUE(waiter.running_after(kBlocked));
        holder.kill();
        EXPECT_EQ(waiter.wait(kExit), 0u);
        EXPECT_EQ(cells->busy, c.cleared ? 0u : 1u);
        EXPECT_EQ(cells->busy_pid, c.cleared ? 0u : c.owner);
        cells->busy_word = 0;
    }
}

// A PID the system gave to a new process is not the flag's owner: the start
// time kept beside the PID tells them apart. This process plays the new one.
TEST_F(DllAcrossProcesses, ABusyFlagOfAReusedPidIsCleared) {
    auto* starts = reinterpret_cast<SharedStarts*>(reinterpret_cast<unsigned char*>(cells) + kSharedStartsOffset);
    FILETIME created{}, exited{}, kernel{}, user{};
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    const std::uint64_t mine = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    const struct {
        const char* what;
        std::uint64_t kept;
        bool cleared;
    } cases[] = {
        {"started before this process", mine - 1, true},
        {"this very process", mine, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cells->busy = 1;
        cells->busy_pid = GetCurrentProcessId();
        starts->busy_start = c.kept;
        starts->busy_pid = GetCurrentProcessId();
        Child caller(kProbe, {"dll-unlock", "zephskf.dll"});
        EXPECT_EQ(caller.wait(kExit), 0u);
        EXPECT_EQ(cells->busy, c.cleared ? 0u : 1u);
        cells->busy_word = 0;
        starts->busy_pid = 0;
    }
}

}  // namespace
}  // namespace zeph::wintest
