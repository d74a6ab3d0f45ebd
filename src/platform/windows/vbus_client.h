// zephskf-virtual.dll's HID bus: every call goes to vkeyd over loopback TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/vbus/client.h"
#include "platform/windows/win_platform.h"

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

// The bus over loopback TCP to vkeyd.
class LoopbackTcpClient final : public vbus::Client, public UnloadHook {
public:
    // Without an address, vbus_address() is asked at each connect.
    explicit LoopbackTcpClient(std::optional<VbusAddress> fixed = std::nullopt);
    ~LoopbackTcpClient() override;
    void close_at_unload() override;

private:
    bool connect_stream() override;
    void close_stream() override;
    bool stream_up() const override;
    bool send_all(const std::uint8_t* p, std::size_t n) override;
    bool recv_all(std::uint8_t* p, std::size_t n) override;
    bool target_moved() const override;

    const std::optional<VbusAddress> fixed_;
    std::optional<VbusAddress> connected_to_;
    std::uintptr_t sock_;  // a SOCKET; kNoSocket when not connected
    bool winsock_ = false;
};

}  // namespace zeph::win
