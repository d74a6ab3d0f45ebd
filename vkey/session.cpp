#include "vkey/session.h"

#include <algorithm>
#include <cstdio>

#include "vkey/virtual_key.h"

namespace vkey {

namespace {

constexpr std::uint16_t kKeyVendorId = 0x6588;
constexpr std::uint16_t kKeyProductId = 0x1513;
// Bounds what one client can make the daemon hold.
constexpr std::size_t kMaxHandlesPerClient = 256;

std::uint8_t answer_to(proto::Op op) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) | proto::kReplyBit);
}

}  // namespace

const Session::Operation Session::kOperations[] = {
    {proto::Op::list, &Session::list},
    {proto::Op::open, &Session::open},
    {proto::Op::close, &Session::close},
    {proto::Op::feature_length, &Session::feature_length},
    {proto::Op::set_feature, &Session::set_feature},
    {proto::Op::get_feature, &Session::get_feature},
    {proto::Op::set_feature_fenced, &Session::set_feature_fenced},
    {proto::Op::plug, &Session::plug},
    {proto::Op::unplug, &Session::plug},
    {proto::Op::listpos, &Session::list_positions},
    {proto::Op::trace, &Session::trace},
    {proto::Op::clients, &Session::clients},
};

Session::Session(VirtualBus& bus, const std::vector<DeviceSpec>& devices, TraceSwitch trace, ClientList clients,
                 Fences* fences)
    : bus_(bus), devices_(devices), trace_(std::move(trace)), clients_(std::move(clients)), fences_(fences) {}

Session::~Session() {
    // The key answers whatever command was last written; a client that went
    // away mid-exchange leaves nothing but this handle to clean up.
    for (const auto& [id, h] : handles_) bus_.close(h);
}

zeph::DevHandle Session::find(std::uint32_t id) const {
    const auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
}

std::string Session::handle(const std::uint8_t* body, std::size_t n, std::vector<std::uint8_t>& reply) {
    if (n == 0) return "empty frame";
    const std::uint8_t op = body[0];
    const auto it = std::find_if(std::begin(kOperations), std::end(kOperations),
                                 [op](const Operation& o) { return static_cast<std::uint8_t>(o.op) == op; });
    if (it == std::end(kOperations)) {
        char text[32];
        std::snprintf(text, sizeof(text), "unknown opcode 0x%02x", op);
        return text;
    }
    proto::PayloadReader r(body + 1, n - 1);
    proto::FrameWriter w(reply);
    if (!(this->*it->fn)(it->op, r, w))
        return std::string("bad payload for ") + proto::op_name(op) + " (" + std::to_string(n - 1) + " bytes)";
    w.finish();
    return {};
}

bool Session::list(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    if (!r.done()) return false;
    const auto items = bus_.list();
    w.begin(answer_to(op));
    w.put_u32(static_cast<std::uint32_t>(items.size()));
    for (const auto& it : items) {
        w.put_u16(it.vendor_id);
        w.put_u16(it.product_id);
        w.put_str(it.path);
    }
    return true;
}

bool Session::open(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::string path = r.str();
    if (!r.done()) return false;
    std::uint32_t id = 0;
    if (handles_.size() < kMaxHandlesPerClient) {
        if (zeph::DevHandle h = bus_.open(path)) {
            while (next_id_ == 0 || handles_.count(next_id_)) ++next_id_;
            id = next_id_++;
            handles_[id] = h;
        }
    }
    w.begin(answer_to(op));
    w.put_u32(id);
    return true;
}

bool Session::close(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::uint32_t id = r.u32();
    if (!r.done()) return false;
    if (zeph::DevHandle h = find(id)) {
        bus_.close(h);
        handles_.erase(id);
    }
    w.begin(answer_to(op));
    return true;
}

bool Session::feature_length(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::uint32_t id = r.u32();
    if (!r.done()) return false;
    zeph::DevHandle h = find(id);
    w.begin(answer_to(op));
    w.put_i32(h ? bus_.feature_report_length(h) : -1);
    return true;
}

bool Session::set_feature(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::uint32_t id = r.u32();
    std::size_t len = 0;
    const std::uint8_t* report = r.rest(&len);
    if (!r.ok()) return false;
    zeph::DevHandle h = find(id);
    const bool ok = h != nullptr && len > 0 && bus_.set_feature(h, report, len);
    w.begin(answer_to(op));
    w.put_u8(static_cast<std::uint8_t>(ok ? proto::Status::ok : proto::Status::failed));
    return true;
}

bool Session::set_feature_fenced(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::uint32_t id = r.u32();
    const std::uint64_t lock = r.u64();
    const std::uint32_t count = r.u32();
    std::size_t len = 0;
    const std::uint8_t* report = r.rest(&len);
    if (!r.ok()) return false;
    zeph::DevHandle h = find(id);
    bool ok = false;
    auto command = [&] { ok = h != nullptr && len > 0 && bus_.set_feature(h, report, len); };
    if (fences_ != nullptr) (void)fences_->run_if_current(lock, count, command);
    else command();
    w.begin(answer_to(op));
    w.put_u8(static_cast<std::uint8_t>(ok ? proto::Status::ok : proto::Status::failed));
    return true;
}

bool Session::get_feature(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::uint32_t id = r.u32();
    const std::uint32_t cap = r.u32();
    const std::uint8_t report_id = r.u8();
    if (!r.done()) return false;
    zeph::DevHandle h = find(id);
    zeph::ReadStatus st = zeph::ReadStatus::failed;
    if (h != nullptr && cap > 0 && cap <= proto::kMaxFeatureCap) {
        report_.assign(cap, 0);
        report_[0] = report_id;
        st = bus_.get_feature(h, report_.data(), cap);
    }
    w.begin(answer_to(op));
    switch (st) {
    case zeph::ReadStatus::ok:
        w.put_u8(static_cast<std::uint8_t>(proto::Status::ok));
        // The bus does not say how much it wrote: the whole buffer goes back.
        w.put_bytes(report_.data(), cap);
        break;
    case zeph::ReadStatus::not_ready:
        w.put_u8(static_cast<std::uint8_t>(proto::Status::not_ready));
        break;
    case zeph::ReadStatus::failed:
        w.put_u8(static_cast<std::uint8_t>(proto::Status::failed));
        break;
    }
    return true;
}

// Plug and unplug alike.
bool Session::plug(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::uint32_t pos = r.u32();
    if (!r.done()) return false;
    bool ok = pos < bus_.size();
    if (ok) ok = op == proto::Op::plug ? bus_.plug(pos) : bus_.unplug(pos);
    w.begin(answer_to(op));
    w.put_u8(ok ? 1 : 0);
    return true;
}

bool Session::list_positions(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    if (!r.done()) return false;
    const std::size_t count = std::min(bus_.size(), devices_.size());
    w.begin(answer_to(op));
    w.put_u32(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const DeviceSpec& d = devices_[i];
        std::string serial, label;
        // The key's own names: a state file or a set-label command may
        // have changed what the command line said.
        if (VirtualKey* key = d.is_key ? bus_.key_at(i) : nullptr) {
            key->inspect([&](const State& s) {
                serial = s.device.serial;
                label = s.device.label;
            });
        }
        w.put_u32(static_cast<std::uint32_t>(i));
        w.put_u8(static_cast<std::uint8_t>(d.is_key ? proto::DeviceKind::key : proto::DeviceKind::foreign));
        w.put_u8(bus_.plugged(i) ? 1 : 0);
        w.put_str(serial);
        w.put_str(label);
        w.put_u16(d.is_key ? kKeyVendorId : d.vendor_id);
        w.put_u16(d.is_key ? kKeyProductId : d.product_id);
    }
    return true;
}

bool Session::trace(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    const std::string path = r.str();
    if (!r.done()) return false;
    std::string message = "trace is not available";
    const bool ok = trace_ && trace_(path, message);
    w.begin(answer_to(op));
    w.put_u8(ok ? 1 : 0);
    w.put_str(message);
    return true;
}

bool Session::clients(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w) {
    if (!r.done()) return false;
    const std::vector<ClientView> all = clients_ ? clients_() : std::vector<ClientView>{};
    w.begin(answer_to(op));
    w.put_u32(static_cast<std::uint32_t>(all.size()));
    for (const ClientView& c : all) {
        w.put_u32(c.id);
        w.put_u32(c.listings);
    }
    return true;
}

}  // namespace vkey
