// The cross-process lock as every export takes it: re-entrant for the holding
// thread, and able to step aside completely while a call waits for another.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "frame/shared_cells.h"
#include "platform/platform.h"

namespace zeph {

class CallLock {
public:
    CallLock(NamedLock& lock, ProcessInfo& process) : lock_(lock), process_(process) {}

    // False when the lock cannot be opened or created.
    bool enter();
    void leave();
    bool held_by_me() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Releases every level this thread holds and returns how many; resume()
    // takes the lock again with that depth. Used by waits that must let the
    // call they wait for through.
    unsigned suspend();
    bool resume(unsigned depth);

    // The shared cells; only while held.
    SharedCells& cells() { return *cells_; }

    // Whether the process a cell names is still the one that set it. The
    // mark kept beside the cell, where there is one, tells: the owner's
    // identity, which holds across PID namespaces, or else its start time
    // (with the PID alive). A cell without a mark is judged by its PID.
    bool busy_owner_running(std::uint32_t pid);
    bool lock_owner_running(std::uint32_t pid);
    // Whether a cell names this process: its PID, and its mark if one is kept
    // (another PID namespace may have a process of the same PID).
    bool busy_owner_is_me(std::uint32_t pid);
    bool lock_owner_is_me(std::uint32_t pid);
    // Keep this process's mark beside the busy flag or the device lock it
    // has just set; forget it once they are given up.
    void note_busy_owner();
    void forget_busy_owner();
    void note_lock_owner();
    void forget_lock_owner();

    // Waits for a change to the shared cells, where the platform can wake
    // waiters (see NamedLock): the epoch is read while held, the wait runs
    // suspended. wait_wake() is false where the platform has no wake-up.
    std::uint32_t wake_epoch() { return lock_.wake_epoch(); }
    bool wait_wake(std::uint32_t epoch, std::uint32_t timeout_ms) { return lock_.wait_wake(epoch, timeout_ms); }
    // Called, while held, by whoever changed what waiters wait for: they are
    // woken once the lock is let go, so that they do not wake to find it held.
    void wake_waiters() { wake_pending_ = true; }

private:
    bool take(std::thread::id me);
    void release();
    std::uint64_t kept_mark(std::uint32_t pid, std::uint32_t& tag, std::uint64_t& mark);
    bool running(std::uint32_t pid, std::uint32_t& tag, std::uint64_t& mark);
    bool is_me(std::uint32_t pid, std::uint32_t& tag, std::uint64_t& mark);
    std::uint64_t my_mark();

    NamedLock& lock_;
    ProcessInfo& process_;
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;
    bool wake_pending_ = false;
    SharedCells* cells_ = nullptr;
    SharedStarts* starts_ = nullptr;  // null where the block has no room for them
    std::uint64_t my_start_ = 0;
    bool my_start_known_ = false;
};

// Holds the lock for one scope.
class LockScope {
public:
    explicit LockScope(CallLock& l) : lock_(l), ok_(l.enter()) {}
    ~LockScope() {
        if (ok_) lock_.leave();
    }
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;
    explicit operator bool() const { return ok_; }

private:
    CallLock& lock_;
    bool ok_;
};

}  // namespace zeph
