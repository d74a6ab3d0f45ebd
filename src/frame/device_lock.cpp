#include "frame/device_lock.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace zeph {

namespace {

std::uint64_t handle_value(DevHandle dev) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dev)); }

// Where the platform wakes waiters, a waiter still looks again this often:
// an owner that dies, or a process of a build without wake-ups, wakes nobody.
constexpr std::uint32_t kRecheckMs = 10;

// A handle value means something only in the process that opened it: two
// processes often hold equal values for different opens.
bool owns(Process& p, const SharedCells& c, DevHandle dev) {
    return c.lock_owner == handle_value(dev) && p.lock().lock_owner_is_me(c.owner_pid);
}

void clear_owner(Process& p, SharedCells& c) {
    c.lock_owner = 0;
    c.owner_pid = 0;
    c.lock_timeout = 0;
    c.lock_start_tick = 0;
    p.lock().forget_lock_owner();
}

// Milliseconds until a device lock with a timeout expires (at least 1).
std::uint32_t until_expiry(Process& p, const SharedCells& c) {
    if (c.lock_timeout == 0 || c.lock_start_tick == 0) return kRecheckMs;
    const std::uint32_t held = p.clock().tick_ms() - c.lock_start_tick;
    return held >= c.lock_timeout ? 1 : c.lock_timeout - held;
}

// Sleeps until woken or `ms` have passed, with the call lock let go; where the
// platform has no wake-up, a 1 ms sleep. False if the lock cannot be taken again.
bool wait_suspended(Process& p, std::uint32_t ms) {
    CallLock& lock = p.lock();
    const std::uint32_t epoch = lock.wake_epoch();
    const unsigned depth = lock.suspend();
    if (!lock.wait_wake(epoch, ms)) p.clock().sleep_ms(1);
    return lock.resume(depth);
}

}  // namespace

void lock_device(Process& p, DevHandle dev, std::uint32_t timeout_ms) {
    SharedCells& c = p.lock().cells();
    c.lock_owner = handle_value(dev);
    c.owner_pid = p.info().current_pid();
    c.lock_timeout = timeout_ms;
    c.lock_start_tick = p.clock().tick_ms();
    p.lock().note_lock_owner();
    // A waiter on this very handle may go on now.
    p.lock().wake_waiters();
}

void unlock_device(Process& p) {
    SharedCells& c = p.lock().cells();
    c.lock_owner = 0;
    c.owner_pid = 0;
    c.lock_start_tick = 0;
    p.lock().forget_lock_owner();
    p.lock().wake_waiters();
}

void expire_device_lock(Process& p) {
    SharedCells& c = p.lock().cells();
    if (c.lock_owner == 0) return;
    // The start tick and the timeout sit beside the owner on a clock every
    // process shares, so any process's exchange can let the lock expire.
    const bool timed_out = c.lock_timeout != 0 && c.lock_start_tick != 0 &&
                           static_cast<std::uint32_t>(p.clock().tick_ms() - c.lock_start_tick) >= c.lock_timeout;
    if (timed_out || !p.lock().lock_owner_running(c.owner_pid)) {
        clear_owner(p, c);
        p.lock().wake_waiters();
    }
}

err::Code wait_device_lock(Process& p, DevHandle dev) {
    for (;;) {
        // Checked at every command, not only after a wait: a call that
        // ignored one refusal must not send its next command regardless.
        if (!HandleRegistry::call_records_live()) return err::kInvalidHandle;
        SharedCells& c = p.lock().cells();
        if (c.lock_owner == 0 || owns(p, c, dev)) return err::kOk;
        expire_device_lock(p);
        if (p.lock().cells().lock_owner == 0) return err::kOk;
        if (!wait_suspended(p, std::min(until_expiry(p, p.lock().cells()), kRecheckMs))) return err::kLockUnavailable;
    }
}

err::Code take_busy(Process& p) {
    CallLock& lock = p.lock();
    // The call lock lives in each session's namespace, the cells are shared
    // by every process of the module: a flag set by a live process may be
    // another session's command on the wire, so the flag and its owner are
    // taken together in one atomic step, and only from an owner that is gone.
    std::atomic_ref<std::uint64_t> busy(lock.cells().busy_word);
    const std::uint32_t me = p.info().current_pid();
    const std::uint32_t start = p.clock().tick_ms();
    for (;;) {
        std::uint64_t seen = busy.load();
        const std::uint32_t owner = busy_owner(seen);
        if (busy_flag(seen) == 0 || lock.busy_owner_is_me(owner) || !lock.busy_owner_running(owner)) {
            if (!busy.compare_exchange_strong(seen, make_busy(me))) continue;
            lock.note_busy_owner();
            return err::kOk;
        }
        // No command of the key takes this long: whoever holds the flag is
        // not on the wire, and must not stop every caller for as long as it
        // lives. The flag stays its own.
        const std::uint32_t waited = p.clock().tick_ms() - start;
        if (waited >= kBusyWaitMs) {
            const std::string line = "zephskf: the busy flag has been held by process " + std::to_string(owner) +
                                     " for over " + std::to_string(kBusyWaitMs) + " ms; the call gives up\n";
            p.debug(line.c_str());
            return err::kLockUnavailable;
        }
        // Whoever clears the flag wakes us; one that dies wakes nobody,
        // hence the look again. The call lock stays held meanwhile.
        if (!lock.wait_wake(lock.wake_epoch(), kRecheckMs)) p.clock().sleep_ms(1);
    }
}

void drop_busy(Process& p) {
    CallLock& lock = p.lock();
    // Only its own flag: one taken over meanwhile belongs to someone else.
    std::uint64_t mine = make_busy(p.info().current_pid());
    lock.forget_busy_owner();
    std::atomic_ref<std::uint64_t>(lock.cells().busy_word).compare_exchange_strong(mine, 0);
    lock.wake_waiters();
}

}  // namespace zeph
