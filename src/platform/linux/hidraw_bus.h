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
std::unique_ptr<HidBus> make_hidraw_bus(DebugOut* debug = nullptr);

}  // namespace zeph::hidraw
