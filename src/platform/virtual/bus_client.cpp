#include "platform/virtual/bus_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame/secret.h"
#include "platform/virtual/vbus_path.h"
#include "vkey/vbus_protocol.h"
#include "zephskf_settings.h"

namespace zeph {

namespace proto = vkey::proto;

namespace {

// A daemon that does not answer within this long is taken as gone; the key's
// own "not ready" answers come back at once, so only a hung daemon waits.
constexpr int kIoTimeoutSeconds = 60;

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL: a daemon that went away must fail the call, not raise
        // SIGPIPE in the application.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

DevHandle to_handle(std::uintptr_t v) { return reinterpret_cast<DevHandle>(v); }

}  // namespace

std::string vbus_socket_path() {
    const char* env = std::getenv("ZEPHSKF_VBUS");
    if (env != nullptr && env[0] != '\0') return env;
    if (settings::vbus_socket[0] != '\0') return settings::vbus_socket;
    return vbus::default_socket_path();
}

VirtualBusClient::VirtualBusClient(std::string socket_path) : fixed_path_(std::move(socket_path)) {}

VirtualBusClient::~VirtualBusClient() {
    std::lock_guard<std::mutex> g(mu_);
    disconnect_locked();
}

bool VirtualBusClient::connect_locked() {
    disconnect_locked();
    std::string path = fixed_path_.empty() ? vbus_socket_path() : fixed_path_;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    // Only a daemon of this user (or root) may see our commands: a socket
    // planted by someone else would receive PIN cryptograms.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
        ::close(fd);
        return false;
    }
    timeval tv{};
    tv.tv_sec = kIoTimeoutSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    fd_ = fd;
    connected_pid_ = static_cast<int>(::getpid());
    connected_path_ = std::move(path);
    ++connection_;
    if (tx_.capacity() < proto::kMaxRequestFrame) tx_.reserve(proto::kMaxRequestFrame);
    if (rx_.capacity() < proto::kMaxRequestFrame) rx_.reserve(proto::kMaxRequestFrame);
    return true;
}

void VirtualBusClient::disconnect_locked() {
    if (fd_ >= 0) {
        // A forked child shares the parent's socket: shutting it down there
        // would cut the parent off too, so the child only drops its copy.
        if (connected_pid_ == static_cast<int>(::getpid())) ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    fd_ = -1;
    // Handles of the old connection now fail: the daemon has closed them.
    ++connection_;
}

bool VirtualBusClient::roundtrip_locked(std::uint8_t op, bool reconnect) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ >= 0 && connected_pid_ != static_cast<int>(::getpid())) disconnect_locked();
        if (fd_ < 0) {
            if (!reconnect || !connect_locked()) return false;
        }
        std::uint8_t len[4];
        if (write_all(fd_, tx_.data(), tx_.size()) && read_all(fd_, len, sizeof(len))) {
            const std::uint32_t n = proto::read_le32(len);
            if (proto::frame_length_ok(n, proto::kMaxReplyFrame)) {
                rx_.resize(n);
                if (read_all(fd_, rx_.data(), n) && rx_[0] == (op | proto::kReplyBit)) return true;
            }
        }
        disconnect_locked();
        if (!reconnect) return false;
    }
    return false;
}

bool VirtualBusClient::remote_locked(DevHandle h, std::uint32_t* id) {
    const auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == handles_.end() || fd_ < 0 || it->second.connection != connection_) return false;
    if (connected_pid_ != static_cast<int>(::getpid())) {
        disconnect_locked();
        return false;
    }
    *id = it->second.id;
    return true;
}

std::vector<HidInterface> VirtualBusClient::list() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<HidInterface> out;
    // A changed ZEPHSKF_VBUS means another daemon: follow it.
    if (fd_ >= 0 && fixed_path_.empty() && vbus_socket_path() != connected_path_) disconnect_locked();
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::list);
    w.finish();
    if (!roundtrip_locked(static_cast<std::uint8_t>(proto::Op::list), true)) return out;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint32_t n = r.u32();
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

DevHandle VirtualBusClient::open(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    if (path.size() > 0xFFFF) return nullptr;
    if (fd_ >= 0 && fixed_path_.empty() && vbus_socket_path() != connected_path_) disconnect_locked();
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
    return to_handle(local);
}

void VirtualBusClient::close(DevHandle h) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t id = 0;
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

int VirtualBusClient::feature_report_length(DevHandle h) {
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

bool VirtualBusClient::set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t id = 0;
    // The frame holds the opcode, the handle id and the report.
    if (report == nullptr || len == 0 || len > proto::kMaxRequestFrame - 5) return false;
    if (!remote_locked(h, &id)) return false;
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::set_feature);
    w.put_u32(id);
    w.put_bytes(report, len);
    w.finish();
    const bool sent = roundtrip_locked(static_cast<std::uint8_t>(proto::Op::set_feature), false);
    // The request carried the command data, which may be secret.
    wipe(tx_.data(), tx_.size());
    if (!sent) return false;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint8_t status = r.u8();
    return r.done() && status == static_cast<std::uint8_t>(proto::Status::ok);
}

ReadStatus VirtualBusClient::get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) {
    std::lock_guard<std::mutex> g(mu_);
    std::uint32_t id = 0;
    if (buf == nullptr || cap == 0 || cap > proto::kMaxFeatureCap) return ReadStatus::failed;
    if (!remote_locked(h, &id)) return ReadStatus::failed;
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::get_feature);
    w.put_u32(id);
    w.put_u32(static_cast<std::uint32_t>(cap));
    w.put_u8(buf[0]);
    w.finish();
    if (!roundtrip_locked(static_cast<std::uint8_t>(proto::Op::get_feature), false)) return ReadStatus::failed;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint8_t status = r.u8();
    std::size_t n = 0;
    const std::uint8_t* data = r.rest(&n);
    if (!r.ok()) return ReadStatus::failed;
    switch (static_cast<proto::Status>(status)) {
    case proto::Status::ok:
        // The report comes from outside: never more than the caller's buffer.
        if (n == 0 || n > cap) return ReadStatus::failed;
        std::memcpy(buf, data, n);
        // Answers may carry secrets too (a private key read from the temporary slot).
        wipe(rx_.data(), rx_.size());
        return ReadStatus::ok;
    case proto::Status::not_ready:
        return n == 0 ? ReadStatus::not_ready : ReadStatus::failed;
    case proto::Status::failed:
        break;
    }
    return ReadStatus::failed;
}

}  // namespace zeph
