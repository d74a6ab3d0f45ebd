/*
 * Keeps a growing list of devices and a table of open handles, and answers the HID calls made on
 * them. A caller gets paths from list(), turns one into a handle with open(), then sends a report
 * and reads the answer through that handle. Each use of a handle goes through Impl::live, which
 * compares the handle's arrival count with the device's. One lock guards the list and the table, a
 * second one the trace sink. Locks are taken in the order bus, key, sink.
 */
#include "vkey/virtual_bus.h"

#include <map>

#include "vkey/virtual_key.h"

namespace vkey {
namespace {

constexpr std::uint16_t kKeyVendorId = 0x6588;
constexpr std::uint16_t kKeyProductId = 0x1513;
constexpr int kKeyFeatureLength = 2048;
constexpr int kForeignFeatureLength = 64;
constexpr const char* kPathPrefix = "vkey:";

std::string path_of(std::size_t position) { return kPathPrefix + std::to_string(position); }

// "vkey:N" with N in decimal, nothing else.
bool parse_path(const std::string& path, std::size_t& position) {
    const std::string prefix = kPathPrefix;
    // A bare prefix with no digits is refused here. On any refusal position is left untouched.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t v = 0;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
        char c = path[i];
        // The bound on v is tested before the multiplication, so v ends at 1000009 at most and
        // cannot overflow. Leading zeros pass: "vkey:007" gives 7.
        if (c < '0' || c > '9' || v > 100000) return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    position = v;
    return true;
}

}  // namespace

struct VirtualBus::Impl {
    struct Device {
        DeviceSpec spec;
        std::unique_ptr<VirtualKey> key;  // null for a foreign device
        bool plugged = true;
        std::uint64_t arrival = 0;        // grows at each unplug: older handles are dead
    };
    struct Handle {
        // Fixed at open(), like the arrival count next to it, and compared with the device on
        // every use.
        std::size_t position;
        std::uint64_t arrival;
    };

    mutable std::mutex m;
    // Entries are only appended, never erased, so a position stays a valid index and a Device
    // keeps its address when the vector grows.
    std::vector<std::unique_ptr<Device>> devices;
    // The map key is the address of the Handle that the entry owns.
    std::map<zeph::DevHandle, std::unique_ptr<Handle>> handles;
    // The sink has its own lock: keys report through it also when a test
    // drives them directly, without the bus lock.
    std::mutex sink_m;
    std::function<void(std::size_t, const HistoryEntry&)> sink;

    // The device behind a handle that is still good, or nullptr.
    Device* live(zeph::DevHandle h) {
        // The caller must hold m. The position needs no range check, because open() checked it and
        // the list never shrinks.
        auto it = handles.find(h);
        if (it == handles.end()) return nullptr;
        Device& d = *devices[it->second->position];
        // Plugging back in does not revive a handle: opened at arrival 0, it finds 1 after an
        // unplug and stays dead.
        if (!d.plugged || d.arrival != it->second->arrival) return nullptr;
        return &d;
    }
};

VirtualBus::VirtualBus() : impl_(std::make_unique<Impl>()) {}
VirtualBus::~VirtualBus() = default;

std::size_t VirtualBus::add(const DeviceSpec& spec) { return add(spec, Config{}); }

std::size_t VirtualBus::add(const DeviceSpec& spec, const Config& base) {
    auto d = std::make_unique<Impl::Device>();
    d->spec = spec;
    if (spec.is_key) {
        Config config = base;
        if (!spec.serial.empty()) config.serial = spec.serial;
        if (!spec.label.empty()) config.label = spec.label;
        // Made before the lock is taken and before anything is added, so a throw leaves the bus as
        // it was.
        d->key = std::make_unique<VirtualKey>(config, spec.state_file);  // may throw StateFileError
    }
    std::lock_guard<std::mutex> lock(impl_->m);
    // Read under the same lock as the push_back below, so two concurrent adds cannot get the same
    // position.
    std::size_t position = impl_->devices.size();
    if (d->key) {
        // A plain pointer is enough, since Impl owns the key that holds this observer.
        Impl* impl = impl_.get();
        d->key->set_observer([impl, position](const HistoryEntry& e) {
            std::lock_guard<std::mutex> sink_lock(impl->sink_m);
            if (impl->sink) impl->sink(position, e);
        });
    }
    impl_->devices.push_back(std::move(d));
    return position;
}

VirtualKey* VirtualBus::key_at(std::size_t position) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (position >= impl_->devices.size()) return nullptr;
    // The pointer stays good after the lock is released, for as long as the bus lives, because
    // devices are never removed.
    return impl_->devices[position]->key.get();
}

std::size_t VirtualBus::size() const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return impl_->devices.size();
}

bool VirtualBus::plug(std::size_t position) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (position >= impl_->devices.size()) return false;
    // The arrival count is left alone: unplug() has already raised it, which is what killed the
    // older handles.
    impl_->devices[position]->plugged = true;
    return true;
}

bool VirtualBus::unplug(std::size_t position) {
    std::lock_guard<std::mutex> lock(impl_->m);
    if (position >= impl_->devices.size()) return false;
    Impl::Device& d = *impl_->devices[position];
    // A second unplug changes nothing: no new arrival count and no power cycle.
    if (!d.plugged) return true;
    d.plugged = false;
    ++d.arrival;
    if (d.key) d.key->power_cycle();  // out of the port, out of power
    return true;
}

bool VirtualBus::plugged(std::size_t position) const {
    std::lock_guard<std::mutex> lock(impl_->m);
    return position < impl_->devices.size() && impl_->devices[position]->plugged;
}

void VirtualBus::set_trace(std::function<void(std::size_t position, const HistoryEntry&)> sink) {
    std::lock_guard<std::mutex> lock(impl_->sink_m);
    // Waits for a sink call in progress, so the old sink is no longer running once this returns.
    impl_->sink = std::move(sink);
}

std::vector<zeph::HidInterface> VirtualBus::list() {
    std::lock_guard<std::mutex> lock(impl_->m);
    std::vector<zeph::HidInterface> out;
    for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
        const Impl::Device& d = *impl_->devices[i];
        // Skipped devices keep their number: with device 1 of three unplugged, the paths are
        // vkey:0 and vkey:2.
        if (!d.plugged) continue;
        zeph::HidInterface hi;
        hi.path = path_of(i);
        // For a key the IDs in its spec are ignored.
        hi.vendor_id = d.key ? kKeyVendorId : d.spec.vendor_id;
        hi.product_id = d.key ? kKeyProductId : d.spec.product_id;
        out.push_back(std::move(hi));
    }
    return out;
}

zeph::DevHandle VirtualBus::open(const std::string& path) {
    std::lock_guard<std::mutex> lock(impl_->m);
    std::size_t position = 0;
    if (!parse_path(path, position) || position >= impl_->devices.size()) return nullptr;
    const Impl::Device& d = *impl_->devices[position];
    if (!d.plugged) return nullptr;
    auto h = std::make_unique<Impl::Handle>(Impl::Handle{position, d.arrival});
    zeph::DevHandle id = h.get();
    impl_->handles.emplace(id, std::move(h));
    return id;
}

void VirtualBus::close(zeph::DevHandle h) {
    std::lock_guard<std::mutex> lock(impl_->m);
    // An unknown handle is ignored. Handles killed by an unplug stay in the table until they are
    // closed here.
    impl_->handles.erase(h);
}

int VirtualBus::feature_report_length(zeph::DevHandle h) {
    std::lock_guard<std::mutex> lock(impl_->m);
    Impl::Device* d = impl_->live(h);
    if (d == nullptr) return -1;
    return d->key ? kKeyFeatureLength : kForeignFeatureLength;
}

bool VirtualBus::set_feature(zeph::DevHandle h, const std::uint8_t* report, std::size_t len) {
    std::lock_guard<std::mutex> lock(impl_->m);
    Impl::Device* d = impl_->live(h);
    if (d == nullptr) return false;
    if (!d->key) return true;  // a foreign device takes the report and does nothing with it
    // The bus lock is held while the command runs, so commands sent through the bus run one at a
    // time, even to different keys.
    return d->key->receive_report(report, len);
}

zeph::ReadStatus VirtualBus::get_feature(zeph::DevHandle h, std::uint8_t* buf, std::size_t cap) {
    std::lock_guard<std::mutex> lock(impl_->m);
    Impl::Device* d = impl_->live(h);
    // A foreign device fails every read, although it accepts every write.
    if (d == nullptr || !d->key) return zeph::ReadStatus::failed;
    return d->key->read_answer(buf, cap);
}

}  // namespace vkey
