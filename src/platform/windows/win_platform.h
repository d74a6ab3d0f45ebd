// Windows pieces of the platform, shared by zephskf.dll (the system's HID
// services) and zephskf-virtual.dll (vkeyd over loopback TCP), which differ
// only in their bus. No Windows header here: tests include it beside their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace zeph::win {

inline constexpr char kLockName[] = "ZephKey_VRAN_OTG_DUR1513_GM_DLL";
// The mandatory integrity label stamped on the mutex by the call that creates
// it, so that processes of low integrity can open it too.
inline constexpr char kLowIntegrityLabel[] = "S:(ML;;NW;;;LW)";
// How long a call waits for the mutex before it gives up with the lock's
// error: well past the longest call, so that only a holder that never lets
// go (a hung process, or one that took the name to stop every caller) is
// given up on.
inline constexpr std::uint32_t kLockWaitMs = 180'000;

// The cross-process lock: a named mutex opened or created by each acquire and
// closed by the matching release; the shared block is the image's shared data
// section, so every process that has this module loaded sees the same bytes.
class MutexLock final : public NamedLock {
public:
    // `debug` (the debugger's output when null) hears of a wait given up.
    explicit MutexLock(std::string name = kLockName, std::uint32_t wait_ms = kLockWaitMs,
                       std::unique_ptr<DebugOut> debug = nullptr);
    ~MutexLock() override;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    LockStatus acquire() override;
    void release() override;
    void* shared_block() override;
    std::size_t shared_block_size() const override;
    // A named event beside the mutex (its name and ".wake") wakes the waits on
    // the shared cells.
    std::uint32_t wake_epoch() override;
    bool wait_wake(std::uint32_t epoch, std::uint32_t timeout_ms) override;
    void wake_all() override;

    // What the last successful acquire() did, for tests: whether it created
    // the mutex, and whether it stamped the label on it.
    bool created_last() const { return created_last_; }
    bool labelled_last() const { return labelled_last_; }

private:
    std::string name_;
    std::string wake_name_;
    std::uint32_t wait_ms_;
    std::unique_ptr<DebugOut> debug_;
    void* held_ = nullptr;  // the holder's HANDLE; touched only by the holding thread
    bool created_last_ = false;
    bool labelled_last_ = false;
};

// The OS handles a bus holds, closed should the DLL be unloaded while the
// process goes on, which happens only if pinning it at its load failed: the
// process state itself is never destroyed. Run by the detach under the loader
// lock, so it takes no lock and waits for nothing.
class UnloadHook {
public:
    virtual void close_at_unload() = 0;

protected:
    ~UnloadHook() = default;
};
// The hook the detach runs: the last one set, until it clears itself.
void set_unload_hook(UnloadHook* hook);
void clear_unload_hook(UnloadHook* hook);

// GetTickCount and Sleep.
std::unique_ptr<Clock> make_clock();
// OpenProcess and GetExitCodeProcess.
std::unique_ptr<ProcessInfo> make_process_info();
// OutputDebugStringA.
std::unique_ptr<DebugOut> make_debug_out();
// hid.dll and setupapi.dll, loaded from the system directory on first use.
std::unique_ptr<HidBus> make_hid_bus();

// The shared data section itself (tests find it by name in the image too).
inline constexpr char kSharedSectionName[] = ".VRAN_OT";
inline constexpr std::size_t kSharedBlockSize = 256;

}  // namespace zeph::win
