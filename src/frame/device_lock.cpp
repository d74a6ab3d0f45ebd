#include "frame/device_lock.h"

#include <algorithm>

namespace zeph {

namespace {

std::uint64_t handle_value(DevHandle dev) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dev)); }

// Where the platform wakes waiters, a waiter still looks again this often:
// an owner that dies, or a process of a build without wake-ups, wakes nobody.
constexpr std::uint32_t kRecheckMs = 10;

// A handle value means something only in the process that opened it: two
// processes often hold equal values for different opens.
bool owns(Process& p, const SharedCells& c, DevHandle dev) {
    return c.lock_owner == handle_value(dev) && c.owner_pid == p.info().current_pid();
}

void clear_owner(SharedCells& c) {
    c.lock_owner = 0;
    c.owner_pid = 0;
    c.lock_timeout = 0;
    c.lock_start_tick = 0;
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
    // A waiter on this very handle may go on now.
    p.lock().wake_waiters();
}

void unlock_device(Process& p) {
    SharedCells& c = p.lock().cells();
    c.lock_owner = 0;
    c.owner_pid = 0;
    c.lock_start_tick = 0;
    p.lock().wake_waiters();
}

void expire_device_lock(Process& p) {
    SharedCells& c = p.lock().cells();
    if (c.lock_owner == 0) return;
    // The start tick and the timeout sit beside the owner on a clock every
    // process shares, so any process's exchange can let the lock expire.
    const bool timed_out = c.lock_timeout != 0 && c.lock_start_tick != 0 &&
                           static_cast<std::uint32_t>(p.clock().tick_ms() - c.lock_start_tick) >= c.lock_timeout;
    if (timed_out || !p.info().alive(c.owner_pid)) {
        clear_owner(c);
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

void take_busy(Process& p) {
    SharedCells& c = p.lock().cells();
    // The call lock lives in each session's namespace, the cells are shared
    // by every process of the module: a flag set by a live process may be
    // another session's command on the wire, so it is waited for however
    // long that takes. Only an owner that is gone loses it.
    while (c.busy != 0 && c.busy_pid != p.info().current_pid() && p.info().alive(c.busy_pid)) {
        // Whoever clears the flag wakes us; one that dies wakes nobody,
        // hence the look again. The call lock stays held meanwhile.
        if (!p.lock().wait_wake(p.lock().wake_epoch(), kRecheckMs)) p.clock().sleep_ms(1);
    }
    c.busy = 1;
    c.busy_pid = p.info().current_pid();
}

void drop_busy(Process& p) {
    SharedCells& c = p.lock().cells();
    c.busy = 0;
    c.busy_pid = 0;
    p.lock().wake_waiters();
}

}  // namespace zeph
