// Shared pieces of the vkeyd tests: command reports for the bus, a raw
// protocol client, and the daemon under test.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/vk_daemon.h"
#include "platform/vbus/protocol.h"

namespace zeph::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kKeyVid = 0x6588;
inline constexpr std::uint16_t kKeyPid = 0x1513;

// The vkeyd this test binary was built with.
inline std::string vkeyd_binary() {
#ifdef VKEYD_PATH
    return VKEYD_PATH;
#else
    return default_vkeyd_binary();
#endif
}

inline VkDaemonOptions daemon_options(std::vector<std::string> extra = {}) {
    VkDaemonOptions o;
    o.binary = vkeyd_binary();
    o.extra_args = std::move(extra);
    return o;
}

// The command report for a command record (header CLA INS P1 P2, Lc, Le).
inline Bytes command_report(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
                            std::uint16_t le) {
    const std::size_t lc = data.size();
    const std::size_t blocks = lc + 12 < 320 ? (lc + 12) / 64 + 1 : 32;
    Bytes r(blocks * 64 + 1, 0);
    r[0] = static_cast<std::uint8_t>(blocks);
    r[4] = cla;
    r[5] = ins;
    r[6] = p1;
    r[7] = p2;
    r[8] = static_cast<std::uint8_t>(lc);
    r[9] = static_cast<std::uint8_t>(lc >> 8);
    r[10] = static_cast<std::uint8_t>(le);
    r[11] = static_cast<std::uint8_t>(le >> 8);
    std::copy(data.begin(), data.end(), r.begin() + 12);
    return r;
}

struct Answer {
    bool ok = false;  // written and read back
    std::uint16_t sw = 0xFFFF;
    Bytes data;  // after the status word
};

// One command through a bus, polling "not ready" answers for up to 5 s.
inline Answer exchange(HidBus& bus, DevHandle h, const Bytes& report) {
    Answer a;
    if (!bus.set_feature(h, report.data(), report.size())) return a;
    Bytes buf(2048, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        buf[0] = 32;
        const ReadStatus st = bus.get_feature(h, buf.data(), buf.size());
        if (st == ReadStatus::failed) return a;
        if (st == ReadStatus::ok) break;
        if (std::chrono::steady_clock::now() > end) return a;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t n = buf[4] | (buf[5] << 8);
    if (n < 2 || n > 2042) return a;
    a.ok = true;
    a.sw = static_cast<std::uint16_t>(buf[6] | (buf[7] << 8));
    a.data.assign(buf.begin() + 8, buf.begin() + 6 + static_cast<std::ptrdiff_t>(n));
    return a;
}

inline Answer get_challenge(HidBus& bus, DevHandle h) { return exchange(bus, h, command_report(0x80, 0x50, 0, 0, {}, 8)); }

// The interface paths of the keys on a bus, in bus order.
inline std::vector<std::string> key_paths(HidBus& bus) {
    std::vector<std::string> out;
    for (const auto& i : bus.list())
        if (i.vendor_id == kKeyVid && i.product_id == kKeyPid) out.push_back(i.path);
    return out;
}

// Speaks the wire protocol byte by byte, for the frames a well-behaved client never sends.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    explicit RawClient(int connected_fd) : fd_(connected_fd) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }

    // A whole reply frame body (opcode first); empty if the daemon closed or timed out.
    Bytes reply(int timeout_ms = 5000) {
        Bytes len = read(4, timeout_ms);
        if (len.size() != 4) return {};
        const std::uint32_t n = vkey::proto::read_le32(len.data());
        if (n == 0 || n > vkey::proto::kMaxReplyFrame) return {};
        Bytes body = read(n, timeout_ms);
        return body.size() == n ? body : Bytes{};
    }

    // True when the daemon closes the connection within the time. A
    // connection the daemon had not yet accepted when it closed its socket
    // is reset instead: closed all the same (a busy machine shows it).
    bool closed_by_peer(int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        const ssize_t k = ::recv(fd_, &c, 1, MSG_DONTWAIT);
        return k == 0 || (k < 0 && errno == ECONNRESET);
    }

private:
    Bytes read(std::size_t n, int timeout_ms) {
        Bytes out;
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            std::uint8_t buf[4096];
            const ssize_t k = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (k <= 0) break;
            out.insert(out.end(), buf, buf + k);
        }
        return out;
    }
    int fd_ = -1;
};

// A frame from its opcode and payload.
inline Bytes frame(std::uint8_t op, const Bytes& payload) {
    Bytes f;
    vkey::proto::FrameWriter w(f);
    w.begin(op);
    w.put_bytes(payload.data(), payload.size());
    w.finish();
    return f;
}

}  // namespace zeph::test
