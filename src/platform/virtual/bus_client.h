// The virtual build's HID bus: every call goes to vkeyd over its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/vbus/client.h"

namespace zeph {

// The daemon's socket: ZEPHSKF_VBUS if set, else the build setting if not
// empty, else the per-user default that vkeyd uses.
std::string vbus_socket_path();

// The bus over vkeyd's Unix socket. A forked child does not use its parent's
// connection: it makes its own.
class VirtualBusClient final : public vbus::Client {
public:
    // An empty path is resolved by vbus_socket_path() at each connect.
    explicit VirtualBusClient(std::string socket_path = {});
    ~VirtualBusClient() override;

private:
    bool connect_stream() override;
    void close_stream() override;
    bool stream_up() const override { return fd_ >= 0; }
    bool send_all(const std::uint8_t* p, std::size_t n) override;
    bool recv_all(std::uint8_t* p, std::size_t n) override;
    bool stream_inherited() const override;
    bool target_moved() const override;

    const std::string fixed_path_;
    std::string connected_path_;
    int fd_ = -1;
    int connected_pid_ = 0;
};

}  // namespace zeph
