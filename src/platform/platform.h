// The seam between the library and the operating system. Core code sees only
// these interfaces; each build links exactly one implementation of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zeph {

// An opened HID interface, as the operating system names it. Compared by value.
using DevHandle = void*;

// The "invalid handle" value of the operating system's open call.
inline DevHandle invalid_handle() { return reinterpret_cast<DevHandle>(~std::uintptr_t{0}); }

struct HidInterface {
    std::string path;          // what open() takes
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

enum class ReadStatus {
    ok,
    not_ready,  // the key is still working; ask again later
    failed,     // any other error, removal included
};

// Feature-report access to HID interfaces.
class HidBus {
public:
    virtual ~HidBus() = default;
    // Present interfaces in a stable order (the order the system lists them).
    virtual std::vector<HidInterface> list() = 0;
    // Returns nullptr when the interface cannot be opened.
    virtual DevHandle open(const std::string& path) = 0;
    virtual void close(DevHandle h) = 0;
    // Declared feature report length: > 0 declared, 0 none, < 0 capabilities unreadable.
    virtual int feature_report_length(DevHandle h) = 0;
    // Writes a whole feature report; report[0] is the report ID.
    virtual bool set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) = 0;
    // Reads feature report buf[0] into buf (cap bytes, the first being the report ID).
    virtual ReadStatus get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) = 0;
};

enum class LockStatus {
    taken,
    taken_abandoned,  // the previous holder died while holding it
    failed,           // the lock cannot be opened or created
};

// The named lock shared by every process that loads the library. Not re-entrant
// itself; the frame adds re-entrancy per thread.
class NamedLock {
public:
    virtual ~NamedLock() = default;
    virtual LockStatus acquire() = 0;
    virtual void release() = 0;
    // Memory shared by every process using the lock, zero-filled when first
    // created, at least shared_block_size() bytes. Valid only while the lock is
    // held; nullptr when the lock cannot be opened.
    virtual void* shared_block() = 0;
    virtual std::size_t shared_block_size() const = 0;

    // An optional wake-up for waits on the shared block. A waiter reads
    // wake_epoch() while it holds the lock, releases it, and calls
    // wait_wake(epoch, ms): that returns once wake_all() has been called
    // since the epoch was read, after ms milliseconds, or sooner, and true;
    // without a wake-up it returns false at once and the waiter sleeps
    // instead. wake_all() is called, with or without the lock, by whoever
    // changed what waiters wait for.
    virtual std::uint32_t wake_epoch() { return 0; }
    virtual bool wait_wake(std::uint32_t epoch, std::uint32_t timeout_ms) {
        (void)epoch;
        (void)timeout_ms;
        return false;
    }
    virtual void wake_all() {}
};

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a clock that every process of the system shares; wraps at 2^32.
    virtual std::uint32_t tick_ms() = 0;
    virtual void sleep_ms(std::uint32_t ms) = 0;
};

class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;
    virtual std::uint32_t current_pid() = 0;
    // False only when the process is known to be gone.
    virtual bool alive(std::uint32_t pid) = 0;
    // When the process started, in the system's own units, never 0; 0 when
    // that cannot be told. A PID that comes back names a process of
    // another start time.
    virtual std::uint64_t start_time(std::uint32_t pid) {
        (void)pid;
        return 0;
    }

    // This process as every process that shares the block can tell it, in
    // whatever PID namespace: never 0, and never another live process's; a
    // forked child has its own. 0 where the platform has no such thing (its
    // PID and start time tell then).
    virtual std::uint64_t identity() { return 0; }
    enum class Presence { unknown, present, gone };
    // Whether the process an identity() names is still there; unknown sends
    // the caller back to its PID and start time.
    virtual Presence presence(std::uint64_t id) {
        (void)id;
        return Presence::unknown;
    }
};

class DebugOut {
public:
    virtual ~DebugOut() = default;
    virtual void write(const char* text) = 0;
};

// The whole platform, owned by the process state.
struct Platform {
    std::unique_ptr<HidBus> bus;
    std::unique_ptr<NamedLock> lock;
    std::unique_ptr<Clock> clock;
    std::unique_ptr<ProcessInfo> process;
    std::unique_ptr<DebugOut> debug;
};

// Defined once per build by the platform it links (linux, windows, virtual).
Platform make_platform();

}  // namespace zeph
