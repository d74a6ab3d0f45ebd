// The Windows platform's pieces within one process.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/shared_cells.h"
#include "platform/windows/hid_api.h"
#include "platform/windows/vbus_client.h"
#include "platform/windows/win_platform.h"
#include "win_test_util.h"

namespace zeph::win {
namespace {

// Both locks use one name that no other test uses, so whether the mutex is created depends on
// which handles are still open at each step.
TEST(MutexLock, TakesReleasesAndTellsWhetherItCreatedTheMutex) {
    const std::string name = wintest::unique_name("inproc");
    MutexLock a(name), b(name);
    ASSERT_EQ(a.acquire(), LockStatus::taken);
    EXPECT_TRUE(a.created_last());
    EXPECT_TRUE(a.labelled_last());
    a.release();
    // Released and closed: nobody keeps it, so it is created afresh.
    ASSERT_EQ(b.acquire(), LockStatus::taken);
    EXPECT_TRUE(b.created_last());
    // Found while another handle keeps it open: neither created nor labelled.
    HANDLE keep = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(keep, nullptr);
    // The order matters: keep was opened while b still held the mutex. Had b released first, the
    // last handle would have gone, and a would have created the mutex afresh.
    b.release();
    ASSERT_EQ(a.acquire(), LockStatus::taken);
    EXPECT_FALSE(a.created_last());
    EXPECT_FALSE(a.labelled_last());
    a.release();
    CloseHandle(keep);
    // A second release is harmless.
    a.release();
}

TEST(MutexLock, ExcludesAnotherThreadUntilReleased) {
    const std::string name = wintest::unique_name("threads");
    MutexLock a(name), b(name);
    ASSERT_EQ(a.acquire(), LockStatus::taken);
    // Manual-reset and initially unset, so the signal stays visible to the second wait whenever
    // the thread sets it.
    HANDLE got = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread t([&] {
        // A Windows mutex belongs to the thread that took it, so the acquire and the release both
        // have to run in this thread.
        if (b.acquire() != LockStatus::failed) SetEvent(got);
        b.release();
    });
    // The time-out is the passing result: b is still blocked. A thread that starts late gives the
    // same answer, so a busy machine cannot fail this line.
    EXPECT_EQ(WaitForSingleObject(got, 300), static_cast<DWORD>(WAIT_TIMEOUT));
    // This must come before the join, since the thread cannot finish until b gets the mutex.
    a.release();
    EXPECT_EQ(WaitForSingleObject(got, 10000), WAIT_OBJECT_0);
    t.join();
    CloseHandle(got);
}

// Waits on the shared cells sleep until woken, not for their whole time-out;
// a wake that came before the sleep is not missed, and without one the
// time-out ends the wait.
TEST(MutexLock, WakeUpEndsAWaitOnTheSharedCells) {
    const std::string name = wintest::unique_name("wake");
    MutexLock waiter(name), waker(name);

    // The epoch is read before the waker starts. A wake that lands between this read and the sleep
    // then shows as a changed epoch.
    std::uint32_t epoch = waiter.wake_epoch();
    DWORD start = GetTickCount();
    std::thread t([&] {
        Sleep(100);
        waker.wake_all();
    });
    EXPECT_TRUE(waiter.wait_wake(epoch, 20000));
    t.join();
    // The wake comes after about 100 ms and the wait may last 20000. A wait that slept through it
    // would need the full 20 seconds and miss the 10 second limit.
    EXPECT_LT(GetTickCount() - start, 10000u) << "the wake-up did not end the wait";
    EXPECT_NE(waiter.wake_epoch(), epoch);

    // Now the wake precedes the wait, so the epoch passed in is already out of date and the wait
    // has to return at once.
    epoch = waiter.wake_epoch();
    waker.wake_all();
    start = GetTickCount();
    EXPECT_TRUE(waiter.wait_wake(epoch, 20000));
    EXPECT_LT(GetTickCount() - start, 10000u) << "a wake before the sleep was missed";

    epoch = waiter.wake_epoch();
    start = GetTickCount();
    // The result is true here as well, so the return value does not tell a wake from a time-out;
    // the elapsed time and the epoch do.
    EXPECT_TRUE(waiter.wait_wake(epoch, 200));
    const DWORD waited = GetTickCount() - start;
    // The margin below 200 allows for the coarse steps in which GetTickCount advances.
    EXPECT_GE(waited, 150u);
    EXPECT_LT(waited, 10000u);
}

// The lock takes ownership of its sink and destroys it along with itself, so the text goes to a
// vector owned by the test, which must outlive the lock.
struct Lines final : DebugOut {
    std::vector<std::string>* lines;
    explicit Lines(std::vector<std::string>* to) : lines(to) {}
    void write(const char* text) override { lines->emplace_back(text); }
};

// Whoever holds the mutex, for whatever reason, stops a caller only for the
// bound: then the caller fails, and says so.
TEST(MutexLock, AMutexHeldPastTheBoundFailsTheAcquireWithADebugLine) {
    const std::string name = wintest::unique_name("bound");
    // TRUE makes this thread the owner from the start, and it stays the owner until the
    // ReleaseMutex at the end.
    HANDLE squatter = CreateMutexA(nullptr, TRUE, name.c_str());
    ASSERT_NE(squatter, nullptr);
    std::vector<std::string> lines;
    // Starts at the opposite of the expected value, so an acquire that never reported would fail
    // the test.
    LockStatus st = LockStatus::taken;
    // The caller needs a thread of its own: a Windows mutex lets its owner take it again, so an
    // acquire on this thread would succeed at once.
    std::thread t([&] {
        MutexLock caller(name, 300, std::make_unique<Lines>(&lines));
        st = caller.acquire();
        caller.release();
    });
    // st and lines are plain variables written by the thread; the join is what makes reading them
    // below valid.
    t.join();
    EXPECT_EQ(st, LockStatus::failed);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
    ReleaseMutex(squatter);
    CloseHandle(squatter);
}

TEST(MutexLock, AnUnusableNameFails) {
    // Backslashes name a namespace; "nosuch\\" is none.
    MutexLock lock("nosuch\\lock");
    EXPECT_EQ(lock.acquire(), LockStatus::failed);
    // Releasing after a failed acquire must do nothing, as there is no mutex to give back.
    lock.release();
}

TEST(SharedSection, IsTheImagesSharedSectionAndHoldsTheCells) {
    MutexLock a, b(wintest::unique_name("other"));
    // One lock has the default name and the other a unique one, so equal addresses show that the
    // block does not depend on the lock's name.
    EXPECT_EQ(a.shared_block(), b.shared_block());
    EXPECT_GE(a.shared_block_size(), sizeof(SharedCells));
    std::size_t size = 0;
    void* section = wintest::find_section(GetModuleHandleA(nullptr), kSharedSectionName, &size);
    EXPECT_EQ(section, a.shared_block());
    EXPECT_GE(size, a.shared_block_size());
    // Marked shared in the image, not merely named.
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleA(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
    bool shared = false;
    // The section table holds offsets from the image base, so each is added to base before the
    // comparison. If no section matches, shared stays false and the test fails.
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s)
        if (base + s->VirtualAddress == section) shared = (s->Characteristics & IMAGE_SCN_MEM_SHARED) != 0;
    EXPECT_TRUE(shared);
}

TEST(ClockAndProcess, TickCountAdvancesAndDeadProcessesAreTold) {
    auto clock = make_clock();
    const std::uint32_t t0 = clock->tick_ms();
    clock->sleep_ms(60);
    // Unsigned 32-bit subtraction stays right when the counter wraps: from 0xFFFFFFF0 to
    // 0x0000002C gives 0x3C, or 60. The bound is 40 rather than 60 because ticks are coarse.
    EXPECT_GE(static_cast<std::uint32_t>(clock->tick_ms() - t0), 40u);

    auto info = make_process_info();
    EXPECT_EQ(info->current_pid(), GetCurrentProcessId());
    EXPECT_TRUE(info->alive(info->current_pid()));
    EXPECT_FALSE(info->alive(0));
    wintest::Child gone("zeph_win_probe.exe", {"exit"});
    ASSERT_EQ(gone.wait(30000), 0u);
    EXPECT_FALSE(info->alive(gone.pid()));

    // Start times tell a process from a later one under its PID.
    const std::uint64_t mine = info->start_time(info->current_pid());
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(info->start_time(info->current_pid()), mine);
    EXPECT_EQ(info->start_time(0), 0u);
    wintest::Child later("zeph_win_probe.exe", {"watch", wintest::unique_name("never")});
    ASSERT_TRUE(later.started());
    EXPECT_GT(info->start_time(later.pid()), mine);
}

TEST(HidBus, MadeUpHandlesAreRefusedAndOtherHandlesOfTheProcessLeftAlone) {
    auto bus = make_hid_bus();
    // wine's HID stack has nothing attached; listing must still work.
    for (const HidInterface& itf : bus->list()) EXPECT_FALSE(itf.path.empty());
    EXPECT_EQ(bus->open("\\\\.\\zephskf-no-such-device"), nullptr);
    EXPECT_EQ(bus->open(""), nullptr);

    // A real handle of this process, but not one the bus opened.
    char tmp[MAX_PATH], file[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof(tmp), tmp), 0u);
    ASSERT_NE(GetTempFileNameA(tmp, "zph", 0, file), 0u);
    // GetTempFileNameA has already created the file, hence CREATE_ALWAYS. Delete-on-close removes
    // it when the test closes h.
    HANDLE h = CreateFileA(file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::uint8_t report[65] = {1};
    std::uint8_t answer[2048] = {32};
    EXPECT_EQ(bus->feature_report_length(h), -1);
    EXPECT_FALSE(bus->set_feature(h, report, sizeof(report)));
    EXPECT_EQ(bus->get_feature(h, answer, sizeof(answer)), ReadStatus::failed);
    // The handle is valid, so passing it on to CloseHandle would really close it; the write below
    // shows that it is still open.
    bus->close(h);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "x", 1, &written, nullptr)) << "the bus closed a handle it never opened";
    CloseHandle(h);
    EXPECT_EQ(bus->feature_report_length(nullptr), -1);
}

// A loader that refuses the safe search flag as a system without it does,
// and otherwise loads; and a directory query that may fail.
struct LoadCall {
    std::string name;
    DWORD flags;
};
// The fakes are plain functions without a context argument, so their script and their record live
// in globals that each case sets again.
std::vector<LoadCall> g_loads;
DWORD g_safe_flag_error = 0;  // 0: the flag works
bool g_no_system_dir = false;

HMODULE WINAPI fake_load_ex(LPCSTR name, HANDLE file, DWORD flags) {
    // Recorded before the outcome is decided, so refused attempts count too.
    g_loads.push_back({name, flags});
    // Matches this flag alone; a retry with other flags goes through to the real loader.
    if (flags == LOAD_LIBRARY_SEARCH_SYSTEM32 && g_safe_flag_error != 0) {
        // The error code decides what follows: ERROR_INVALID_PARAMETER leads to a second attempt,
        // ERROR_MOD_NOT_FOUND does not.
        SetLastError(g_safe_flag_error);
        return nullptr;
    }
    return LoadLibraryExA(name, file, flags);
}

UINT WINAPI fake_system_dir(LPSTR buf, UINT size) {
    if (!g_no_system_dir) return GetSystemDirectoryA(buf, size);
    SetLastError(ERROR_ACCESS_DENIED);
    // Zero is how GetSystemDirectoryA reports failure.
    return 0;
}

struct CapturedLines final : DebugOut {
    std::vector<std::string> lines;
    void write(const char* text) override { lines.emplace_back(text); }
};

TEST(SystemDll, WithoutTheSafeSearchFlagItLoadsByTheFullSystemPath) {
    char dir[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryA(dir, sizeof(dir)), 0u);
    const std::string full = std::string(dir) + "\\hid.dll";
    struct Case {
        const char* what;
        DWORD safe_flag_error;
        bool no_system_dir;
        bool loads;
        std::vector<DWORD> flags_tried;
    };
    // In the second row the first try is refused, the directory query answers and the full path
    // loads, so two flags are listed. In the third row the query fails before a second try, which
    // leaves one.
    const Case cases[] = {
        {"the safe flag works", 0, false, true, {LOAD_LIBRARY_SEARCH_SYSTEM32}},
        {"flag unknown to the system", ERROR_INVALID_PARAMETER, false, true,
         {LOAD_LIBRARY_SEARCH_SYSTEM32, LOAD_WITH_ALTERED_SEARCH_PATH}},
        {"flag unknown, no system directory", ERROR_INVALID_PARAMETER, true, false, {LOAD_LIBRARY_SEARCH_SYSTEM32}},
        {"another failure is not retried", ERROR_MOD_NOT_FOUND, false, false, {LOAD_LIBRARY_SEARCH_SYSTEM32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_loads.clear();
        g_safe_flag_error = c.safe_flag_error;
        g_no_system_dir = c.no_system_dir;
        CapturedLines debug;
        const HMODULE m = load_system_dll("hid.dll", debug, fake_load_ex, fake_system_dir);
        EXPECT_EQ(m != nullptr, c.loads);
        // Must be an ASSERT: the loop below indexes flags_tried by the size of g_loads.
        ASSERT_EQ(g_loads.size(), c.flags_tried.size());
        for (std::size_t i = 0; i < g_loads.size(); ++i) EXPECT_EQ(g_loads[i].flags, c.flags_tried[i]);
        if (g_loads.size() == 2) {
            EXPECT_EQ(g_loads[1].name, full) << "only the system directory's copy";
        }
        if (c.loads) {
            EXPECT_TRUE(debug.lines.empty());
        } else {
            ASSERT_EQ(debug.lines.size(), 1u);
            EXPECT_NE(debug.lines[0].find("hid.dll"), std::string::npos) << debug.lines[0];
        }
    }
    g_safe_flag_error = 0;
    g_no_system_dir = false;
}

// Device setup's answers, scripted: three interfaces whose paths open
// nothing, and a failed allocation at the second when asked.
int g_lists_destroyed = 0;
bool g_throw_at_second = false;

HidApi scripted_setup() {
    HidApi api;
    api.get_hid_guid = [](LPGUID) {};
    // An opaque marker, never dereferenced by the script; the destroy function counts calls that
    // bring it back.
    api.get_class_devs = [](const GUID*, PCSTR, HWND, DWORD) { return reinterpret_cast<HDEVINFO>(0x5EED); };
    api.enum_device_interfaces = [](HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD member,
                                    PSP_DEVICE_INTERFACE_DATA itf) -> BOOL {
        // Carries the position, counted from 1, over to the detail call, which is not given the
        // index.
        itf->Reserved = member + 1;
        // Members 0, 1 and 2 exist; asking for member 3 returns FALSE and ends the enumeration.
        return member < 3;
    };
    api.get_device_interface_detail = [](HDEVINFO, PSP_DEVICE_INTERFACE_DATA itf,
                                         PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD need,
                                         PSP_DEVINFO_DATA) -> BOOL {
        static const char path[] = "\\\\.\\zephskf-no-such-device";
        // Detail is asked for twice, as with the real function: a call without a buffer fails but
        // reports the size needed, and a second call fills the buffer.
        if (detail == nullptr) {
            *need = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + sizeof(path);
            return FALSE;
        }
        // Reserved is 2 for member 1. The throw comes on the call with a buffer, when the device
        // list is already open and one interface has been handled.
        if (g_throw_at_second && itf->Reserved == 2) throw std::bad_alloc();
        std::memcpy(detail->DevicePath, path, std::min<std::size_t>(sizeof(path), size));
        return TRUE;
    };
    api.destroy_device_info_list = [](HDEVINFO set) -> BOOL {
        if (set == reinterpret_cast<HDEVINFO>(0x5EED)) ++g_lists_destroyed;
        return TRUE;
    };
    return api;
}

TEST(HidBus, TheDeviceListIsDestroyedEvenWhenListingThrows) {
    const HidApi api = scripted_setup();
    g_lists_destroyed = 0;
    g_throw_at_second = false;
    // Empty because the scripted path opens no device, not because nothing was enumerated.
    EXPECT_TRUE(list_hid_interfaces(api).empty());
    EXPECT_EQ(g_lists_destroyed, 1);
    g_throw_at_second = true;
    EXPECT_THROW(list_hid_interfaces(api), std::bad_alloc);
    // The count carries on from the first listing, so 2 means one destroy for the normal run and
    // one for the run that threw.
    EXPECT_EQ(g_lists_destroyed, 2) << "the list leaked";
    g_throw_at_second = false;
}

TEST(VbusAddress, OnlyLoopbackAddressesParse) {
    struct Case {
        const char* text;
        std::optional<VbusAddress> want;
    } cases[] = {
        {"tcp:127.0.0.1:17513", VbusAddress{0x7F000001, 17513}},
        {"127.0.0.1:80", VbusAddress{0x7F000001, 80}},
        {"tcp:127.1.2.3:65535", VbusAddress{0x7F010203, 65535}},
        {"tcp:localhost:2000", VbusAddress{0x7F000001, 2000}},
        {"tcp:10.0.0.1:17513", std::nullopt},  // leaves the machine
        {"tcp:0.0.0.0:17513", std::nullopt},
        {"tcp:127.0.0.1:0", std::nullopt},
        {"tcp:127.0.0.1:65536", std::nullopt},
        {"tcp:127.0.0.1:", std::nullopt},
        {"tcp:127.0.0.1", std::nullopt},
        {"tcp:127.0.0.256:1", std::nullopt},
        {"tcp:127.0.0:1", std::nullopt},
        {"tcp:127.0.0.1.1:1", std::nullopt},
        {"tcp:127.0.0.1:+80", std::nullopt},
        {"tcp:127..0.1:80", std::nullopt},
        {"/run/user/1000/zephskf/vkeyd.sock", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_vbus_address(c.text), c.want) << c.text;
}

TEST(LoopbackTcpClient, NoDaemonFailsCleanly) {
    // Port 1 on loopback: nothing listens there.
    LoopbackTcpClient bus(VbusAddress{0x7F000001, 1});
    EXPECT_TRUE(bus.list().empty());
    EXPECT_EQ(bus.open("key0"), nullptr);
    std::uint8_t buf[2048] = {32};
    // The handle is made up and was never returned by open, so these calls must fail without a
    // connection behind them.
    EXPECT_EQ(bus.get_feature(reinterpret_cast<DevHandle>(1), buf, sizeof(buf)), ReadStatus::failed);
    EXPECT_EQ(bus.feature_report_length(reinterpret_cast<DevHandle>(1)), -1);
}

}  // namespace
}  // namespace zeph::win
