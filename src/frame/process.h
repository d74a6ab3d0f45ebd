// The one process-state object: the platform and every table the library
// keeps per process. Everything here is touched only under the call lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "channel/handles.h"
#include "frame/call_lock.h"
#include "frame/secret.h"
#include "platform/platform.h"

namespace zeph {

// Open-application table: sixteen slots aged as handles come and go.
struct OpenAppTable {
    std::array<const void*, 16> slot{};
    std::array<std::uint8_t, 16> age{};
};

// The outcome of the last refused PIN verification, per PIN type.
struct PinMemory {
    std::uint32_t failed = 0;
    std::uint32_t retries = 0;
};

// A few device handles, the oldest forgotten when more come. Used for the
// handles known to declare feature reports, so that each command need not
// ask the system again (asked again once a handle is opened anew, since the
// system may reuse its value for another device, or once a transfer on it
// has failed); and for the handles whose last command went out while its
// answer was never read, its caller cancelled in between: that answer still
// waits in the key, ahead of the next one.
class DevHandleSet {
public:
    bool has(DevHandle h) const {
        for (DevHandle k : known_)
            if (k == h) return true;
        return false;
    }
    void add(DevHandle h) {
        if (has(h)) return;
        known_[next_] = h;
        next_ = (next_ + 1) % known_.size();
    }
    void forget(DevHandle h) {
        for (DevHandle& k : known_)
            if (k == h) k = nullptr;
    }

private:
    std::array<DevHandle, 8> known_{};
    std::size_t next_ = 0;
};

// One block-cipher context for all session keys of the process.
struct CipherContext {
    std::uint32_t padding = 0;
    std::array<std::uint8_t, 16> held{};
    std::uint32_t held_count = 0;
    // The held block once the key has decrypted it: the key's chain has moved
    // past it, so a final called again answers from here.
    std::array<std::uint8_t, 16> last_plain{};
    bool last_ready = false;
    // A one-call decryption refused for its buffer once the key had decrypted
    // it all: its plaintext, for the same call made again with more room.
    const void* kept_key = nullptr;
    std::vector<std::uint8_t> kept_in;
    std::vector<std::uint8_t> kept_out;
};

class Process {
public:
    explicit Process(Platform platform);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    HidBus& bus() { return *platform_.bus; }
    Clock& clock() { return *platform_.clock; }
    ProcessInfo& info() { return *platform_.process; }
    CallLock& lock() { return lock_; }

    // Writes one line to the debug output; never given secrets.
    void debug(const char* text) { platform_.debug->write(text); }
    // "<fn>, warning!! input pointer parameter is NULL, return!! \n"
    void debug_null(const char* fn);

    // Secure messaging key in force for this process.
    Key16 sm_key;

    HandleRegistry handles;
    OpenAppTable apps;
    std::array<PinMemory, 2> pins{};  // [0] administrator, [1] user
    std::uint32_t last_container_type = 0;
    CipherContext cipher;
    std::array<std::uint32_t, 10> presence{};
    std::atomic<bool> cancel_wait{false};

    // Report buffers reused by every exchange, so commands do not allocate.
    std::array<std::uint8_t, 2049> report{};
    std::array<std::uint8_t, 2048> answer{};
    DevHandleSet report_caps;
    DevHandleSet unread;

private:
    Platform platform_;
    CallLock lock_;
};

// The process state, made from make_platform() on first use.
Process& process();

// Replaces the process state with one over the given platform (tests, and
// hosts that bring their own bus).
void install_platform(Platform platform);

}  // namespace zeph
