// The device lock one handle takes with SKF_LockDev, enforced by the exchange.
#pragma once

#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"

namespace zeph {

void lock_device(Process& p, DevHandle dev, std::uint32_t timeout_ms);
void unlock_device(Process& p);

// Clears a device lock whose timeout has run out, whoever set it.
void expire_device_lock(Process& p);

// Waits until no other handle holds the device lock. Between looks the call
// lock is released completely, so the owner can unlock. 0x0C00000A if the
// call lock cannot be taken again; 0x0A000005 once a handle record the call
// uses has been closed by another thread meanwhile.
err::Code wait_device_lock(Process& p, DevHandle dev);

// How long a command waits for another process's busy flag: longer than any
// exchange takes (its "not ready" answers end at 45 s).
inline constexpr std::uint32_t kBusyWaitMs = 90'000;

// Waits for the shared busy flag to drop, then sets it for this process;
// 0x0C00000A, with a debug line naming the holder, when a live process has
// held it for kBusyWaitMs.
err::Code take_busy(Process& p);
void drop_busy(Process& p);

// The busy flag for one scope, so that a thread unwound mid-command (a
// cancel) does not leave it set for every other process.
class BusyScope {
public:
    explicit BusyScope(Process& p) : p_(p), rc_(take_busy(p_)) {}
    ~BusyScope() {
        if (rc_ == err::kOk) drop_busy(p_);
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    err::Code code() const { return rc_; }

private:
    Process& p_;
    err::Code rc_;
};

}  // namespace zeph
