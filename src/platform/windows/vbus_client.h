// zephskf-virtual.dll's HID bus: every call goes to vkeyd over loopback TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace zeph::win {

struct VbusAddress {
    std::uint32_t host = 0;  // IPv4, host order; always 127.x.x.x
    std::uint16_t port = 0;

    friend bool operator==(const VbusAddress&, const VbusAddress&) = default;
};

// "tcp:127.a.b.c:PORT" (the "tcp:" may be left out; "localhost" stands for
// 127.0.0.1). Nothing but loopback is accepted: the commands carry PIN
// cryptograms and must not leave the machine.
std::optional<VbusAddress> parse_vbus_address(const std::string& text);

// ZEPHSKF_VBUS when set (nothing when it does not parse), else 127.0.0.1 at
// the build's port.
std::optional<VbusAddress> vbus_address();

// Connects on first use and again after the daemon went away. A handle is a
// client-side id, valid for the connection that opened it: once the daemon is
// gone its handles fail, as those of a removed device do. Thread-safe.
class VbusClient final : public HidBus {
public:
    // Without an address, vbus_address() is asked at each connect.
    explicit VbusClient(std::optional<VbusAddress> fixed = std::nullopt);
    ~VbusClient() override;
    VbusClient(const VbusClient&) = delete;
    VbusClient& operator=(const VbusClient&) = delete;

    std::vector<HidInterface> list() override;
    DevHandle open(const std::string& path) override;
    void close(DevHandle h) override;
    int feature_report_length(DevHandle h) override;
    bool set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) override;
    ReadStatus get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) override;

private:
    struct Remote {
        std::uint64_t connection;
        std::uint32_t id;
    };

    std::optional<VbusAddress> target() const;
    // A changed ZEPHSKF_VBUS means another daemon: follow it.
    void follow_address_locked();
    bool connect_locked();
    void disconnect_locked();
    // Sends tx_ and reads the reply into rx_ (opcode first). With
    // `reconnect`, a dead connection is replaced and the request sent again.
    bool roundtrip_locked(std::uint8_t op, bool reconnect);
    bool remote_locked(DevHandle h, std::uint32_t* id);

    std::mutex mu_;
    const std::optional<VbusAddress> fixed_;
    std::optional<VbusAddress> connected_to_;
    std::uintptr_t sock_;  // a SOCKET; kNoSocket when not connected
    bool winsock_ = false;
    std::uint64_t connection_ = 0;
    std::vector<std::uint8_t> tx_;
    std::vector<std::uint8_t> rx_;
    std::unordered_map<std::uintptr_t, Remote> handles_;
    std::uintptr_t next_handle_ = 1;
};

}  // namespace zeph::win
