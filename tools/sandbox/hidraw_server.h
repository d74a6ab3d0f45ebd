// Virtual keys (and foreign HID devices) served as hidraw character devices
// would be, through FUSE: one file per device, answering the hidraw ioctls the
// way the kernel's hidraw driver answers them, with a VirtualBus behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vkey/virtual_bus.h"

namespace sandbox {

// The report descriptor the key declares: a vendor-page collection with
// feature reports 1..5 of 64 bytes and 32 of 2048.
std::vector<std::uint8_t> key_report_descriptor();
// A foreign device declares a plain input report and no feature report.
std::vector<std::uint8_t> foreign_report_descriptor();

// What a device looks like to sysfs and to HIDIOCGRAWNAME and friends.
struct NodeInfo {
    unsigned minor = 0;       // the N of hidrawN
    std::size_t position = 0; // bus position
    std::uint16_t vendor_id = 0, product_id = 0;
    std::string name;         // HID_NAME
    std::string phys;         // HID_PHYS
    std::string uniq;         // HID_UNIQ
    std::uint64_t arrival = 0;
};

class HidrawServer {
public:
    // Told of every node that appears or goes, after the file itself did
    // (appearing) or after its open files turned ENODEV (going).
    struct Events {
        std::function<void(const NodeInfo&)> added;
        std::function<void(const NodeInfo&)> removed;
    };

    // `devices` as vkeyd takes them; throws vkey::StateFileError for a state
    // file that cannot be used.
    HidrawServer(const std::vector<vkey::DeviceSpec>& devices, Events events);
    ~HidrawServer();  // stops
    HidrawServer(const HidrawServer&) = delete;
    HidrawServer& operator=(const HidrawServer&) = delete;

    // Mounts on `dir` (an existing empty directory) and serves on threads of
    // its own: hidrawN for every plugged device, and `control`, which takes
    // lines "unplug POS", "plug POS" and "fault POS NAME=VALUE..." (see
    // apply_control). False and a reason when it cannot mount.
    bool start(const std::string& dir, std::string& error);
    // Unmounts and joins the threads. Idempotent.
    void stop();

    // Writes the trace to `path`, made afresh (mode 0600), one write per
    // line in vkeyd's format, until stop(). False and why when it cannot.
    bool trace_to(const std::string& path, std::string& error);

    // The nodes present now, by minor number.
    std::vector<NodeInfo> nodes() const;
    // The control language; returns "" when done, else what was wrong.
    // "fault POS refuse_open=1" makes the node fail to open (EIO); the
    // other fault names are the key's switches.
    std::string apply_control(const std::string& line);
    // What reading `control` gives, a line per bus position:
    // "POS key SERIAL plugged|unplugged hidrawN|- commands=N open_refusals=N",
    // or "POS foreign plugged|unplugged hidrawN|-".
    std::string status() const;

    vkey::VirtualBus& bus();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sandbox
