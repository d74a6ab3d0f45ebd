// The virtual HID bus: virtual keys and foreign HID devices in a stable order,
// reachable through the library's bus seam. vkeyd serves one of these over a
// socket; tests use one in-process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vkey/history.h"

namespace vkey {

class VirtualKey;
struct Config;

struct DeviceSpec {
    bool is_key = true;
    // key
    std::string serial;
    std::string label;
    std::string state_file;  // empty: state lives in memory only
    // foreign device
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

// Thread-safe: every member may be called from any thread.
class VirtualBus final : public zeph::HidBus {
public:
    VirtualBus();
    ~VirtualBus() override;

    // Adds a device at the end of the bus order; returns its position.
    // Throws StateFileError when a key's state file cannot be used.
    std::size_t add(const DeviceSpec& spec);
    // The same for a key made with `config` (spec's serial and label, when
    // given, replace the config's).
    std::size_t add(const DeviceSpec& spec, const Config& config);
    // The key at a bus position (nullptr for a foreign device or out of range).
    VirtualKey* key_at(std::size_t position);
    std::size_t size() const;

    // An unplugged device is absent from list(); its open handles fail.
    bool plug(std::size_t position);
    bool unplug(std::size_t position);
    bool plugged(std::size_t position) const;

    // Called after every command a key answers, with the key's lock held:
    // the sink must not call back into the bus or the key.
    void set_trace(std::function<void(std::size_t position, const HistoryEntry&)> sink);

    // zeph::HidBus
    std::vector<zeph::HidInterface> list() override;
    zeph::DevHandle open(const std::string& path) override;
    void close(zeph::DevHandle h) override;
    int feature_report_length(zeph::DevHandle h) override;
    bool set_feature(zeph::DevHandle h, const std::uint8_t* report, std::size_t len) override;
    zeph::ReadStatus get_feature(zeph::DevHandle h, std::uint8_t* buf, std::size_t cap) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vkey
