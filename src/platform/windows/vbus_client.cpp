#include "platform/windows/vbus_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "vkey/vbus_protocol.h"
#include "zephskf_settings.h"

namespace zeph::win {

namespace proto = vkey::proto;

namespace {

constexpr std::uintptr_t kNoSocket = static_cast<std::uintptr_t>(INVALID_SOCKET);

// A daemon that does not answer within this long is taken as gone; the key's
// own "not ready" answers come back at once, so only a hung daemon waits.
constexpr DWORD kIoTimeoutMs = 60'000;

// Decimal digits only, at most max_digits of them, value at most max.
bool parse_number(const std::string& s, std::size_t max_digits, std::uint32_t max, std::uint32_t& out) {
    if (s.empty() || s.size() > max_digits) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

bool parse_ipv4(const std::string& host, std::uint32_t& out) {
    if (host == "localhost") {
        out = 0x7F000001;
        return true;
    }
    std::uint32_t a = 0;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end = host.find('.', start);
        if ((end == std::string::npos) != (i == 3)) return false;
        if (end == std::string::npos) end = host.size();
        std::uint32_t octet = 0;
        if (!parse_number(host.substr(start, end - start), 3, 255, octet)) return false;
        a = (a << 8) | octet;
        start = end + 1;
    }
    out = a;
    return true;
}

bool send_all(SOCKET s, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int chunk = n > 0x10000 ? 0x10000 : static_cast<int>(n);
        const int k = ::send(s, reinterpret_cast<const char*>(p), chunk, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool recv_all(SOCKET s, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int chunk = n > 0x10000 ? 0x10000 : static_cast<int>(n);
        const int k = ::recv(s, reinterpret_cast<char*>(p), chunk, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

SOCKET as_socket(std::uintptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

std::optional<VbusAddress> parse_vbus_address(const std::string& text) {
    std::string rest = text.rfind("tcp:", 0) == 0 ? text.substr(4) : text;
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    VbusAddress a;
    std::uint32_t port = 0;
    if (!parse_ipv4(rest.substr(0, colon), a.host) || (a.host >> 24) != 127) return std::nullopt;
    if (!parse_number(rest.substr(colon + 1), 5, 65535, port) || port == 0) return std::nullopt;
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

std::optional<VbusAddress> vbus_address() {
    const char* env = std::getenv("ZEPHSKF_VBUS");
    // A daemon asked for but not understood is not silently replaced by the default one.
    if (env != nullptr && env[0] != '\0') return parse_vbus_address(env);
    return VbusAddress{0x7F000001, settings::vbus_tcp_port};
}

VbusClient::VbusClient(std::optional<VbusAddress> fixed) : fixed_(fixed), sock_(kNoSocket) {}

VbusClient::~VbusClient() {
    std::lock_guard<std::mutex> g(mu_);
    disconnect_locked();
}

std::optional<VbusAddress> VbusClient::target() const { return fixed_ ? fixed_ : vbus_address(); }

void VbusClient::follow_address_locked() {
    if (sock_ != kNoSocket && !fixed_ && vbus_address() != connected_to_) disconnect_locked();
}

bool VbusClient::connect_locked() {
    disconnect_locked();
    const std::optional<VbusAddress> to = target();
    if (!to) return false;
    if (!winsock_) {
        WSADATA data{};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        winsock_ = true;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    // Child processes the application starts must not inherit the connection.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to->host);
    addr.sin_port = htons(to->port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::closesocket(s);
        return false;
    }
    const DWORD timeout = kIoTimeoutMs;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));

    sock_ = static_cast<std::uintptr_t>(s);
    connected_to_ = to;
    ++connection_;
    if (tx_.capacity() < proto::kMaxRequestFrame) tx_.reserve(proto::kMaxRequestFrame);
    if (rx_.capacity() < proto::kMaxRequestFrame) rx_.reserve(proto::kMaxRequestFrame);
    return true;
}

void VbusClient::disconnect_locked() {
    if (sock_ != kNoSocket) {
        ::shutdown(as_socket(sock_), SD_BOTH);
        ::closesocket(as_socket(sock_));
    }
    sock_ = kNoSocket;
    // Handles of the old connection now fail: the daemon has closed them.
    ++connection_;
}

bool VbusClient::roundtrip_locked(std::uint8_t op, bool reconnect) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (sock_ == kNoSocket && (!reconnect || !connect_locked())) return false;
        const SOCKET s = as_socket(sock_);
        std::uint8_t len[4];
        if (send_all(s, tx_.data(), tx_.size()) && recv_all(s, len, sizeof(len))) {
            const std::uint32_t n = proto::read_le32(len);
            if (proto::frame_length_ok(n, proto::kMaxReplyFrame)) {
                rx_.resize(n);
                if (recv_all(s, rx_.data(), n) && rx_[0] == (op | proto::kReplyBit)) return true;
            }
        }
        disconnect_locked();
        if (!reconnect) return false;
    }
    return false;
}

bool VbusClient::remote_locked(DevHandle h, std::uint32_t* id) {
    const auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == handles_.end() || sock_ == kNoSocket || it->second.connection != connection_) return false;
    *id = it->second.id;
    return true;
}

std::vector<HidInterface> VbusClient::list() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<HidInterface> out;
    follow_address_locked();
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

DevHandle VbusClient::open(const std::string& path) {
    std::lock_guard<std::mutex> g(mu_);
    if (path.size() > 0xFFFF) return nullptr;
    follow_address_locked();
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

void VbusClient::close(DevHandle h) {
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

int VbusClient::feature_report_length(DevHandle h) {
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

bool VbusClient::set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) {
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
    std::memset(tx_.data(), 0, tx_.size());
    if (!sent) return false;
    proto::PayloadReader r(rx_.data() + 1, rx_.size() - 1);
    const std::uint8_t status = r.u8();
    return r.done() && status == static_cast<std::uint8_t>(proto::Status::ok);
}

ReadStatus VbusClient::get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) {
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
    ReadStatus result = ReadStatus::failed;
    switch (static_cast<proto::Status>(status)) {
    case proto::Status::ok:
        // The report comes from outside: never more than the caller's buffer.
        if (n != 0 && n <= cap) {
            std::memcpy(buf, data, n);
            if (n < cap) std::memset(buf + n, 0, cap - n);
            result = ReadStatus::ok;
        }
        break;
    case proto::Status::not_ready:
        if (n == 0) result = ReadStatus::not_ready;
        break;
    case proto::Status::failed:
        break;
    }
    // The answer may carry secrets too (secure-messaging answers, key material).
    std::memset(rx_.data(), 0, rx_.size());
    return result;
}

}  // namespace zeph::win
