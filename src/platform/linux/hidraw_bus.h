// The HID bus over Linux hidraw.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace zeph::hidraw {

// Length in bytes of the largest feature report that a HID report descriptor
// declares, counting the report-ID byte that leads every report buffer; 0 when
// it declares none, -1 when the descriptor is malformed.
int feature_report_length(std::span<const std::uint8_t> descriptor);

// Reads "HID_ID=bbbb:vvvvvvvv:pppppppp" from the text of a hidraw device's
// uevent file; false when the line is missing or malformed.
bool parse_hid_id(const std::string& uevent, std::uint16_t& vendor_id, std::uint16_t& product_id);

// The udev rule that gives the user at the seat access to the keys.
inline constexpr char kUdevRule[] = "60-zephskf.rules";

// The bus over /sys/class/hidraw and /dev/hidrawN. A key whose node may not
// be opened is reported on `debug` (which may be null and must outlive the bus).
//
// The bus holds a lock that the kernel keeps on the key's node, for every
// process that opens it whoever it runs as: the per-user cross-process lock
// keeps a user's processes apart, and this one keeps users (and anything
// else that opens the node) apart. It is taken by a command's write and let
// go once its answer is read, or, on a bus handed to hold_nodes_per_call(),
// when the cross-process lock is released: then a call's whole command
// sequence reaches the key undisturbed. The kernel lets go of it when its
// holder dies.
std::unique_ptr<HidBus> make_hidraw_bus(DebugOut* debug = nullptr);

// `lock`, which from now on also lets go of the node `bus` (made by
// make_hidraw_bus()) holds, each time it is released.
std::unique_ptr<NamedLock> hold_nodes_per_call(HidBus& bus, std::unique_ptr<NamedLock> lock);

// How long a command waits for another process's hold on the node before it
// fails: longer than any one command may take.
inline constexpr int kNodeWaitMs = 60'000;

}  // namespace zeph::hidraw
