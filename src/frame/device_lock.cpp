#include "frame/device_lock.h"

namespace zeph {

namespace {

std::uint64_t handle_value(DevHandle dev) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dev)); }

constexpr unsigned kBusyPatienceMs = 100;

void clear_owner(SharedCells& c) {
    c.lock_owner = 0;
    c.owner_pid = 0;
    c.lock_timeout = 0;
    c.lock_start_tick = 0;
}

}  // namespace

void lock_device(Process& p, DevHandle dev, std::uint32_t timeout_ms) {
    SharedCells& c = p.lock().cells();
    c.lock_owner = handle_value(dev);
    c.owner_pid = p.info().current_pid();
    c.lock_timeout = timeout_ms;
    c.lock_start_tick = p.clock().tick_ms();
}

void unlock_device(Process& p) {
    SharedCells& c = p.lock().cells();
    c.lock_owner = 0;
    c.owner_pid = 0;
    c.lock_start_tick = 0;
}

void expire_device_lock(Process& p) {
    SharedCells& c = p.lock().cells();
    if (c.lock_owner == 0) return;
    // The start tick and the timeout sit beside the owner on a clock every
    // process shares, so any process's exchange can let the lock expire.
    const bool timed_out = c.lock_timeout != 0 && c.lock_start_tick != 0 &&
                           static_cast<std::uint32_t>(p.clock().tick_ms() - c.lock_start_tick) >= c.lock_timeout;
    if (timed_out || !p.info().alive(c.owner_pid)) clear_owner(c);
}

bool wait_device_lock(Process& p, DevHandle dev) {
    for (;;) {
        SharedCells& c = p.lock().cells();
        if (c.lock_owner == 0 || c.lock_owner == handle_value(dev)) return true;
        expire_device_lock(p);
        if (p.lock().cells().lock_owner == 0) return true;
        const unsigned depth = p.lock().suspend();
        p.clock().sleep_ms(1);
        if (!p.lock().resume(depth)) return false;
    }
}

void take_busy(Process& p) {
    SharedCells& c = p.lock().cells();
    // Only a holder of the call lock sets the flag, and we hold it: a flag
    // still set belongs to a holder that died. The lock repairs that on
    // takeover; a holder whose death went unreported costs a short wait.
    for (unsigned waited = 0; c.busy != 0 && waited < kBusyPatienceMs; ++waited) {
        if (c.busy_pid == p.info().current_pid() || !p.info().alive(c.busy_pid)) break;
        p.clock().sleep_ms(1);
    }
    c.busy = 1;
    c.busy_pid = p.info().current_pid();
}

void drop_busy(Process& p) {
    SharedCells& c = p.lock().cells();
    c.busy = 0;
    c.busy_pid = 0;
}

}  // namespace zeph
