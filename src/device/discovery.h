// Listing, connecting and watching keys by position (at most ten).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

inline constexpr unsigned kMaxPositions = 10;
inline constexpr std::uint32_t kDefaultListSize = 256;  // what a caller's list buffer has always had to hold
inline constexpr std::size_t kEventNameSize = 128;      // the wait's name buffer, terminator included
inline constexpr std::uint32_t kEventPollMs = 100;

enum DevState : std::uint32_t { dev_absent = 0, dev_present = 1, dev_unknown = 2 };
enum DevEvent : std::uint32_t { dev_plugged = 1, dev_unplugged = 2 };

// The name list of the attached keys. fresh scans every position until the
// first empty one; otherwise only the positions found before are looked at
// again. list, when given, holds cap bytes; a list that does not fit is
// refused with 0x0A000020 and nothing written. *size (when given) receives
// the list's length, or the length needed.
err::Code enum_devices(Process& p, bool fresh, char* list, std::uint32_t cap, ULONG* size);

// The first key whose device name (by_label: label name) is name, left open
// in *dev. Callers hold the call lock.
err::Code connect_device(Process& p, const char* name, bool by_label, DevHandle* dev);

err::Code disconnect_device(Process& p, DevHandle dev);

// Whether a key of that device name is attached and passes device
// authentication with the default key.
err::Code device_state(Process& p, const char* name, ULONG* state);

// Waits for the key at position 0 to come or go. Takes the call lock for
// each look and never holds it while sleeping, so other calls and the cancel
// get through. name holds *name_len bytes; a name that does not fit with its
// terminator gives 0x0A000020 and the size it needs, the event still reported.
err::Code wait_for_event(Process& p, char* name, ULONG* name_len, ULONG* event);

}  // namespace zeph
