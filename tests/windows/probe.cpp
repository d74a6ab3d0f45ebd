// The second process of the cross-process tests. Each command does one thing
// and answers through its exit code (below 16 on failure).
//   hold NAME [READY GO]   take the lock NAME (signal READY, wait for GO), release;
//                          exit 16 + 1 if it created the mutex + 2 if it labelled
//                          it + 4 if it found it abandoned
//   count NAME N           N increments of a counter in the shared block, each under the lock
//   watch GO               keep the image mapped until GO; exit with the counter
//   dll-lockdev DLL VALUE  SKF_LockDev((DEVHANDLE)VALUE, 0) through DLL; exit with its code
//   dll-unlock DLL [READY] SKF_UnlockDev through DLL (READY set just before); its code
//   dll-cells DLL          exit with the low 32 bits of the lock owner in DLL's shared cells
//   vbus-getinfo DLL SERIAL READY GO [handle]   connect SERIAL, set READY, wait
//                          for GO, SKF_GetDevInfo; its code (with "handle",
//                          0x1000 + the device handle's value when it is 0)
//   vbus-lock DLL SERIAL READY GO   connect SERIAL, SKF_LockDev, set READY, wait
//                          for GO, SKF_UnlockDev; 0x1000 + the handle's value
//   unload DLL SERIAL      twice: load DLL, SKF_GetDevInfo on SERIAL (connected in
//                          the first round), FreeLibrary; never WSAStartup; exit 0
//   exit-in-call DLL [SERIAL]  a worker loops SKF_GetDevInfo on SERIAL (without
//                          one, SKF_EnumDev) while main returns; exit 0
//   cycles DLL N           N times: load DLL, one call (SKF_UnlockDev, or the PKCS#11
//                          module's C_Initialize and C_Finalize), FreeLibrary; exit 0
//                          when committed memory stayed flat, 10 when it grew
//   free-in-call DLL [SERIAL]  as exit-in-call, with a FreeLibrary by main while
//                          the worker goes on calling; exit 0
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/shared_cells.h"
#include "platform/windows/win_platform.h"
#include "win_test_util.h"
#include "zephskf/skf.h"

namespace {

using zeph::win::MutexLock;
using zeph::wintest::proc;

constexpr std::size_t kCounterOffset = 128;

HANDLE open_event(const char* name) { return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name); }

std::uint32_t* counter(MutexLock& lock) {
    return reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(lock.shared_block()) + kCounterOffset);
}

int hold(int argc, char** argv) {
    MutexLock lock(argv[2]);
    const zeph::LockStatus st = lock.acquire();
    if (st == zeph::LockStatus::failed) return 1;
    if (argc >= 5) {
        HANDLE ready = open_event(argv[3]);
        HANDLE go = open_event(argv[4]);
        if (ready == nullptr || go == nullptr) return 2;
        SetEvent(ready);
        if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 3;
    }
    lock.release();
    return 16 | (lock.created_last() ? 1 : 0) | (lock.labelled_last() ? 2 : 0) |
           (st == zeph::LockStatus::taken_abandoned ? 4 : 0);
}

int count(char** argv) {
    MutexLock lock(argv[2]);
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i) {
        if (lock.acquire() == zeph::LockStatus::failed) return 1;
        // Read, give the other process every chance to run, write back: only
        // the lock keeps increments from being lost.
        const std::uint32_t v = *counter(lock);
        Sleep(0);
        *counter(lock) = v + 1;
        lock.release();
    }
    return 0;
}

int watch(char** argv) {
    MutexLock lock;
    HANDLE go = open_event(argv[2]);
    if (go == nullptr || WaitForSingleObject(go, 120000) != WAIT_OBJECT_0) return 1;
    return static_cast<int>(*counter(lock));
}

HMODULE load(const char* dll) { return LoadLibraryA(dll); }

int dll_call(int argc, char** argv) {
    HMODULE m = load(argv[2]);
    if (m == nullptr) return 1;
    const std::string cmd = argv[1];
    if (cmd == "dll-lockdev") {
        auto lockdev = proc<ULONG(DEVAPI*)(DEVHANDLE, ULONG)>(m, "SKF_LockDev");
        const auto value = static_cast<std::uintptr_t>(std::strtoull(argv[3], nullptr, 0));
        return lockdev ? static_cast<int>(lockdev(reinterpret_cast<DEVHANDLE>(value), 0)) : 2;
    }
    if (cmd == "dll-unlock") {
        auto unlock = proc<ULONG(DEVAPI*)(DEVHANDLE)>(m, "SKF_UnlockDev");
        if (unlock == nullptr) return 2;
        if (argc >= 4) {
            HANDLE ready = open_event(argv[3]);
            if (ready == nullptr) return 3;
            SetEvent(ready);
        }
        return static_cast<int>(unlock(nullptr));
    }
    if (cmd == "dll-cells") {
        std::size_t size = 0;
        auto* cells = static_cast<zeph::SharedCells*>(zeph::wintest::find_section(m, ".VRAN_OT", &size));
        if (cells == nullptr || size < sizeof(zeph::SharedCells)) return 2;
        if (cells->magic != zeph::SharedCells::kMagic) return 3;
        return static_cast<int>(static_cast<std::uint32_t>(cells->lock_owner));
    }
    if (cmd == "vbus-getinfo" && argc >= 6) {
        auto connect = proc<ULONG(DEVAPI*)(LPSTR, DEVHANDLE*)>(m, "SKF_ConnectDev");
        auto info = proc<ULONG(DEVAPI*)(DEVHANDLE, DEVINFO*)>(m, "SKF_GetDevInfo");
        auto disconnect = proc<ULONG(DEVAPI*)(DEVHANDLE)>(m, "SKF_DisConnectDev");
        HANDLE ready = open_event(argv[4]);
        HANDLE go = open_event(argv[5]);
        if (connect == nullptr || info == nullptr || disconnect == nullptr || ready == nullptr || go == nullptr)
            return 2;
        DEVHANDLE dev = nullptr;
        if (connect(argv[3], &dev) != 0) return 4;
        SetEvent(ready);
        if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 6;
        DEVINFO di{};
        const ULONG rc = info(dev, &di);
        disconnect(dev);
        if (rc == 0 && argc >= 7 && std::strcmp(argv[6], "handle") == 0)
            return 0x1000 + static_cast<int>(reinterpret_cast<std::uintptr_t>(dev));
        return static_cast<int>(rc);
    }
    if (cmd == "vbus-lock" && argc >= 6) {
        auto connect = proc<ULONG(DEVAPI*)(LPSTR, DEVHANDLE*)>(m, "SKF_ConnectDev");
        auto lockdev = proc<ULONG(DEVAPI*)(DEVHANDLE, ULONG)>(m, "SKF_LockDev");
        auto unlock = proc<ULONG(DEVAPI*)(DEVHANDLE)>(m, "SKF_UnlockDev");
        auto disconnect = proc<ULONG(DEVAPI*)(DEVHANDLE)>(m, "SKF_DisConnectDev");
        HANDLE ready = open_event(argv[4]);
        HANDLE go = open_event(argv[5]);
        if (!connect || !lockdev || !unlock || !disconnect || ready == nullptr || go == nullptr) return 2;
        DEVHANDLE dev = nullptr;
        if (connect(argv[3], &dev) != 0) return 4;
        if (lockdev(dev, 0) != 0) return 7;
        SetEvent(ready);
        if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return 6;
        if (unlock(dev) != 0) return 8;
        disconnect(dev);
        return 0x1000 + static_cast<int>(reinterpret_cast<std::uintptr_t>(dev));
    }
    return 5;
}

// FreeLibrary leaves the library where it is: the next load is the same
// module, and a device connected before the unload is still connected. The
// application never starts winsock itself: the DLL does so for its own use.
int unload(char** argv) {
    HMODULE first = nullptr;
    DEVHANDLE dev = nullptr;
    for (int round = 0; round < 2; ++round) {
        HMODULE m = load(argv[2]);
        if (m == nullptr) return 1;
        if (round == 0) first = m;
        if (m != first) return 9;  // the code was unloaded and loaded anew
        auto connect = proc<ULONG(DEVAPI*)(LPSTR, DEVHANDLE*)>(m, "SKF_ConnectDev");
        auto info = proc<ULONG(DEVAPI*)(DEVHANDLE, DEVINFO*)>(m, "SKF_GetDevInfo");
        if (connect == nullptr || info == nullptr) return 2;
        if (round == 0 && connect(argv[3], &dev) != 0) return 4;
        DEVINFO di{};
        if (info(dev, &di) != 0) return round == 0 ? 5 : 8;
        if (!FreeLibrary(m)) return 6;
    }
    return 0;
}

// The process ends while its worker is inside a call, holding the library's
// locks: the exit must not wait for anything the worker held. With unload,
// main calls FreeLibrary first and waits for the worker's next calls: the
// code must not be pulled from under it.
int exit_in_call(int argc, char** argv, bool unload) {
    static HMODULE m = load(argv[2]);
    if (m == nullptr) return 1;
    static auto enum_dev = proc<ULONG(DEVAPI*)(BOOL, LPSTR, ULONG*)>(m, "SKF_EnumDev");
    static auto connect = proc<ULONG(DEVAPI*)(LPSTR, DEVHANDLE*)>(m, "SKF_ConnectDev");
    static auto info = proc<ULONG(DEVAPI*)(DEVHANDLE, DEVINFO*)>(m, "SKF_GetDevInfo");
    if (enum_dev == nullptr || connect == nullptr || info == nullptr) return 2;
    static DEVHANDLE dev = nullptr;
    if (argc >= 4 && connect(argv[3], &dev) != 0) return 4;
    static std::atomic<int> calls{0};
    auto worker = [](LPVOID) -> DWORD {
        for (;;) {
            if (dev != nullptr) {
                DEVINFO di{};
                info(dev, &di);
            } else {
                ULONG size = 0;
                enum_dev(TRUE, nullptr, &size);
            }
            calls.fetch_add(1);
        }
    };
    HANDLE t = CreateThread(nullptr, 0, worker, nullptr, 0, nullptr);
    if (t == nullptr) return 3;
    for (int i = 0; calls.load() < 3; ++i) {
        if (i > 30000) return 6;
        Sleep(1);
    }
    if (!unload) return 0;
    if (!FreeLibrary(m)) return 4;
    const int before = calls.load();
    for (int i = 0; calls.load() < before + 20; ++i) {
        if (i > 30000) return 7;
        Sleep(1);
    }
    return 0;
}

SIZE_T committed_bytes() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof(pmc);
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc)))
        return 0;
    // The commit charge: wine leaves PrivateUsage at 0, Windows makes them equal.
    return pmc.PagefileUsage;
}

// Hosts that load the library per operation: each cycle must give back what
// it took, or take it only once.
int cycles(char** argv) {
    const int n = std::atoi(argv[3]);
    // Measured from a point past the first loads, whose one-time costs
    // (the system's HID DLLs, wine's own caches) are not the library's.
    const int settle = n / 10;
    SIZE_T base = 0;
    for (int i = 0; i < n; ++i) {
        if (i == settle) base = committed_bytes();
        HMODULE m = load(argv[2]);
        if (m == nullptr) return 1;
        // A call that makes the process state and takes the lock, without the
        // system's device enumeration, which is slow under wine.
        if (auto unlock = proc<ULONG(DEVAPI*)(DEVHANDLE)>(m, "SKF_UnlockDev")) {
            if (unlock(nullptr) != 0) return 2;
        } else {
            auto init = proc<unsigned long (*)(void*)>(m, "C_Initialize");
            auto fin = proc<unsigned long (*)(void*)>(m, "C_Finalize");
            if (init == nullptr || fin == nullptr || init(nullptr) != 0 || fin(nullptr) != 0) return 2;
        }
        if (!FreeLibrary(m)) return 4;
    }
    const SIZE_T end = committed_bytes();
    const long long grown = static_cast<long long>(end) - static_cast<long long>(base);
    std::printf("%d cycles of %s: committed memory %lld bytes more after the first %d\n", n, argv[2], grown, settle);
    // 21 KB a cycle leaked would be megabytes here; the allowance is noise.
    return grown > 1024 * 1024 ? 10 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string cmd = argv[1];
    if (cmd == "exit") return 0;
    if (cmd == "hold" && argc >= 3) return hold(argc, argv);
    if (cmd == "count" && argc >= 4) return count(argv);
    if (cmd == "watch" && argc >= 3) return watch(argv);
    if (cmd.rfind("dll-", 0) == 0 && argc >= 3) return dll_call(argc, argv);
    if ((cmd == "vbus-getinfo" || cmd == "vbus-lock") && argc >= 3) return dll_call(argc, argv);
    if (cmd == "unload" && argc >= 4) return unload(argv);
    if (cmd == "exit-in-call" && argc >= 3) return exit_in_call(argc, argv, false);
    if (cmd == "cycles" && argc >= 4) return cycles(argv);
    if (cmd == "free-in-call" && argc >= 3) return exit_in_call(argc, argv, true);
    return 100;
}
