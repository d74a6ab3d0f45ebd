#include "device/discovery.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "channel/caller_memory.h"
#include "device/dev_auth.h"
#include "device/device_info.h"
#include "transport/transport.h"

namespace zeph {
namespace {

// The name and its terminator into the caller's buffer of *len bytes. One
// that does not fit gets err::kBufferTooSmall and the size it needs: the
// event itself is reported all the same.
err::Code copy_event_name(const std::string& s, char* out, ULONG* len, std::uint32_t cap) {
    const std::size_t n = std::min(s.size(), kEventNameSize - 1);
    CallerOut dest(out, cap);
    if (!dest.fits(n + 1)) {
        *len = static_cast<std::uint32_t>(n + 1);
        return err::kBufferTooSmall;
    }
    const char zero = '\0';
    (void)dest.put(s.data(), n);
    (void)dest.put(&zero, 1, n);
    *len = static_cast<std::uint32_t>(n);
    return err::kOk;
}

}  // namespace

err::Code enum_devices(Process& p, bool fresh, char* list, std::uint32_t cap, ULONG* size) {
    if (size != nullptr) *size = kDefaultListSize;
    std::string names;
    if (fresh) {
        for (unsigned pos = 0; pos < kMaxPositions; ++pos) {
            const DevHandle h = transport::open_by_index(p, pos);
            if (h == nullptr) break;
            const std::optional<DevNames> n = read_dev_names(p, h);
            close_dev(p, h);
            if (!n) break;
            names += n->serial;
            names += '\0';
            p.presence[pos] = 1;
        }
    } else {
        for (unsigned pos = 0; pos < kMaxPositions; ++pos) {
            if (p.presence[pos] != 1) continue;
            const DevHandle h = transport::open_by_index(p, pos);
            if (h == nullptr) {
                p.presence[pos] = 0;
                continue;
            }
            // A key that cannot tell its name is not listed: there is no name to give.
            const std::optional<DevNames> n = read_dev_names(p, h);
            close_dev(p, h);
            if (n) {
                names += n->serial;
                names += '\0';
            }
        }
    }
    if (names.empty()) return err::kFail;
    names += '\0';
    const auto needed = static_cast<std::uint32_t>(names.size());
    if (size != nullptr) *size = needed;
    if (list == nullptr) return err::kOk;
    return CallerOut(list, cap).put(names.data(), needed);
}

err::Code connect_device(Process& p, const char* name, bool by_label, DevHandle* dev) {
    for (unsigned pos = 0; pos < kMaxPositions; ++pos) {
        const DevHandle h = transport::open_by_index(p, pos);
        if (h == nullptr) break;
        const std::optional<DevNames> n = read_dev_names(p, h);
        if (n) {
            const std::string candidate = by_label ? n->label + std::to_string(pos + 1) : n->serial;
            if (std::strcmp(candidate.c_str(), name) == 0) {
                *dev = h;
                return err::kOk;
            }
        }
        close_dev(p, h);
    }
    *dev = nullptr;
    return err::kNoSuchKey;
}

err::Code disconnect_device(Process& p, DevHandle dev) {
    if (dev != invalid_handle()) p.bus().close(dev);
    return err::kOk;
}

err::Code device_state(Process& p, const char* name, ULONG* state) {
    for (unsigned pos = 0; pos < kMaxPositions; ++pos) {
        const DevHandle h = transport::open_by_index(p, pos);
        if (h == nullptr) continue;
        if (exter_auth(p, h, nullptr)) {
            const std::optional<DevNames> n = read_dev_names(p, h);
            if (n && n->serial == name) {
                close_dev(p, h);
                *state = dev_present;
                return err::kOk;
            }
        }
        close_dev(p, h);
    }
    *state = dev_absent;
    return err::kOk;
}

err::Code wait_for_event(Process& p, char* name, ULONG* name_len, ULONG* event) {
    const auto cap = static_cast<std::uint32_t>(*name_len);
    bool present = false;
    std::string kept;
    {
        LockScope scope(p.lock());
        if (!scope) return err::kLockUnavailable;
        p.cancel_wait = false;
        *name_len = static_cast<std::uint32_t>(kEventNameSize);
        const DevHandle h = transport::open_by_index(p, 0);
        if (h != nullptr) {
            present = true;
            if (const std::optional<DevNames> n = read_dev_names(p, h)) kept = n->serial;
            close_dev(p, h);
        }
    }
    for (;;) {
        if (p.cancel_wait) return err::kFail;
        {
            LockScope scope(p.lock());
            if (!scope) return err::kLockUnavailable;
            const DevHandle h = transport::open_by_index(p, 0);
            if (present && h == nullptr) {
                *event = dev_unplugged;
                return copy_event_name(kept, name, name_len, cap);
            }
            if (!present && h != nullptr) {
                const std::optional<DevNames> n = read_dev_names(p, h);
                close_dev(p, h);
                *event = dev_plugged;
                return copy_event_name(n ? n->serial : std::string(), name, name_len, cap);
            }
            close_dev(p, h);
        }
        // Sleeping outside the lock lets the cancel and every other call through.
        p.clock().sleep_ms(kEventPollMs);
    }
}

}  // namespace zeph
