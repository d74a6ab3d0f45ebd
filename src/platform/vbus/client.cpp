/*
 * Turns the HID bus calls into request frames for vkeyd: a method builds its frame in tx_,
 * roundtrip_locked() sends it and leaves the reply body in rx_, and the method parses what follows
 * the opcode byte. Buffers, stream and handle table are shared, so one mutex is held from building
 * the request to the end of parsing. Handles come from open() and work on the connection that made
 * them; list() and open() may connect, while the calls that take a handle never do.
 */
#include "platform/vbus/client.h"

#include <cstring>

#include "frame/secret.h"
#include "platform/lock_fence.h"
#include "platform/vbus/protocol.h"

namespace zeph::vbus {

namespace proto = vkey::proto;

void Client::disconnect() {
    std::lock_guard<std::mutex> g(mu_);
    disconnect_locked();
}

bool Client::connect_locked() {
    disconnect_locked();
    if (!connect_stream()) return false;
    ++connection_;
    // A vector that grows frees its old block with the bytes still in it, out of reach of the
    // wipe() calls below. With the room reserved, a 2049-byte report (2070 bytes as a fenced
    // frame) stays in one block.
    if (tx_.capacity() < proto::kMaxRequestFrame) tx_.reserve(proto::kMaxRequestFrame);
    if (rx_.capacity() < proto::kMaxRequestFrame) rx_.reserve(proto::kMaxRequestFrame);
    return true;
}

// Entries stay in handles_ until close() erases them; the changed count alone makes
// remote_locked() turn them down.
void Client::disconnect_locked() {
    if (stream_up()) close_stream();
    // Handles of the old connection now fail: the daemon has closed them.
    ++connection_;
}

// tx_ is left as built, so a second attempt sends the same bytes. Calls that name a handle pass
// reconnect as false: their daemon id means nothing on a new connection, and a lost reply does not
// tell whether a command has run.
bool Client::roundtrip_locked(std::uint8_t op, bool reconnect) {
    struct CancelHold {
        Client& c;
        int held;
        explicit CancelHold(Client& client) : c(client), held(client.hold_cancel()) {}
        ~CancelHold() { c.release_cancel(held); }
        CancelHold(const CancelHold&) = delete;
        CancelHold& operator=(const CancelHold&) = delete;
    } hold(*this);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (stream_up() && stream_inherited()) disconnect_locked();
        if (!stream_up() && (!reconnect || !connect_locked())) return false;
        begin_request();
        std::uint8_t len[4];
        if (send_all(tx_.data(), tx_.size()) && recv_all(len, sizeof(len))) {
            const std::uint32_t n = proto::read_le32(len);
            // Checked before the resize, so a bad length cannot ask for more than 1 MiB, and n >=
            // 1 makes rx_[0] below valid.
            if (proto::frame_length_ok(n, proto::kMaxReplyFrame)) {
                rx_.resize(n);
                if (recv_all(rx_.data(), n) && rx_[0] == (op | proto::kReplyBit)) return true;
            }
        }
        // After a partial or mismatched reply the position in the stream is unknown, and leftover
        // bytes would be read as the next reply.
        disconnect_locked();
        if (!reconnect) return false;
    }
    return false;
}

bool Client::remote_locked(DevHandle h, std::uint32_t* id) {
    const auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == handles_.end() || !stream_up() || it->second.connection != connection_) return false;
    if (stream_inherited()) {
        disconnect_locked();
        return false;
    }
    *id = it->second.id;
    return true;
}

std::vector<HidInterface> Client::list() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<HidInterface> out;
    // Another daemon asked for: follow it.
    if (stream_up() && target_moved()) disconnect_locked();
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::list);
    w.finish();
    if (!roundtrip_locked(static_cast<std::uint8_t>(proto::Op::list), true)) return out;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint32_t n = r.u32();
    // The count comes from the daemon; r.ok() ends the loop at the first short entry, however
    // large n is.
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        HidInterface hi;
        hi.vendor_id = r.u16();
        hi.product_id = r.u16();
        hi.path = r.str();
        if (r.ok()) out.push_back(std::move(hi));
    }
    if (!r.done()) {
        // A reply that does not parse means we do not speak the same protocol.
        disconnect_locked();
        out.clear();
    }
    return out;
}

DevHandle Client::open(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    // put_str() would cut a longer path to 65535 bytes, and the request would then name a
    // different one.
    if (path.size() > 0xFFFF) return nullptr;
    if (stream_up() && target_moved()) disconnect_locked();
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::open);
    w.put_str(path);
    w.finish();
    if (!roundtrip_locked(static_cast<std::uint8_t>(proto::Op::open), true)) return nullptr;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint32_t id = r.u32();
    if (!r.done() || id == 0) return nullptr;
    // Local ids only grow, so a handle of a lost connection never names a new one.
    const std::uintptr_t local = next_handle_++;
    handles_[local] = Remote{connection_, id};
    return reinterpret_cast<DevHandle>(local);
}

void Client::close(DevHandle h) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t id = 0;
    // Looked up before the erase, which drops stale handles too; the daemon hears only of live
    // ones.
    const bool live = remote_locked(h, &id);
    handles_.erase(reinterpret_cast<std::uintptr_t>(h));
    if (!live) return;
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::close);
    w.put_u32(id);
    w.finish();
    roundtrip_locked(static_cast<std::uint8_t>(proto::Op::close), false);
}

int Client::feature_report_length(DevHandle h) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t id = 0;
    if (!remote_locked(h, &id)) return -1;
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::feature_length);
    w.put_u32(id);
    w.finish();
    if (!roundtrip_locked(static_cast<std::uint8_t>(proto::Op::feature_length), false)) return -1;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::int32_t n = r.i32();
    return r.done() ? n : -1;
}

// The size limit is 8192 - 17 = 8175 bytes, 17 being opcode 1, id 4, domain 8 and epoch 4; the
// unfenced form keeps the same limit.
bool Client::set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t id = 0;
    // The frame holds the opcode, the handle id, the lock's count and the report.
    if (report == nullptr || len == 0 || len > proto::kMaxRequestFrame - 17) return false;
    if (!remote_locked(h, &id)) return false;
    // vkeyd may read a dying holder's last command after its successor's;
    // the count of the lock's takeovers tells it which is older.
    const LockFence fence = current_lock_fence();
    // If a holder at epoch 3 dies and its successor runs a command at epoch 4, a late command
    // marked 3 is refused. Domain 0 means there is no count to send.
    const proto::Op op = fence.domain != 0 ? proto::Op::set_feature_fenced : proto::Op::set_feature;
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(op);
    w.put_u32(id);
    if (fence.domain != 0) {
        w.put_u64(fence.domain);
        w.put_u32(fence.epoch);
    }
    w.put_bytes(report, len);
    w.finish();
    // The result is kept rather than tested at once, so that the wipe happens on failure too.
    const bool sent = roundtrip_locked(static_cast<std::uint8_t>(op), false);
    // The request carried the command data, which may be secret.
    wipe(tx_.data(), tx_.size());
    if (!sent) return false;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint8_t status = r.u8();
    return r.done() && status == static_cast<std::uint8_t>(proto::Status::ok);
}

ReadStatus Client::get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t id = 0;
    if (buf == nullptr || cap == 0 || cap > proto::kMaxFeatureCap) return ReadStatus::failed;
    if (!remote_locked(h, &id)) return ReadStatus::failed;
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::get_feature);
    w.put_u32(id);
    w.put_u32(static_cast<std::uint32_t>(cap));
    // The caller must put the report ID in buf[0] before the call; the answer then overwrites it.
    w.put_u8(buf[0]);
    w.finish();
    if (!roundtrip_locked(static_cast<std::uint8_t>(proto::Op::get_feature), false)) return ReadStatus::failed;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint8_t status = r.u8();
    std::size_t n = 0;
    // data points into rx_, so the copy has to come before the wipe.
    const std::uint8_t* data = r.rest(&n);
    ReadStatus result = ReadStatus::failed;
    if (r.ok()) {
        // A status outside the enum matches no case and stays failed.
        switch (static_cast<proto::Status>(status)) {
        case proto::Status::ok:
            // The report comes from outside: never more than the caller's buffer.
            if (n != 0 && n <= cap) {
                std::memcpy(buf, data, n);
                result = ReadStatus::ok;
            }
            break;
        case proto::Status::not_ready:
            if (n == 0) result = ReadStatus::not_ready;
            break;
        case proto::Status::failed:
            break;
        }
    }
    // Answers may carry secrets too (a private key read from the temporary slot).
    wipe(rx_.data(), rx_.size());
    return result;
}

}  // namespace zeph::vbus
