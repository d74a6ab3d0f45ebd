// The virtual build's HID bus: every call goes to vkeyd over its socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace zeph {

// The daemon's socket: ZEPHSKF_VBUS if set, else the build setting if not
// empty, else the per-user default that vkeyd uses.
std::string vbus_socket_path();

// Connects on first use and again after the daemon went away. A handle is a
// client-side id, valid for the connection that opened it: once the daemon is
// gone its handles fail, as those of a removed device do. Thread-safe.
class VirtualBusClient final : public HidBus {
public:
    // An empty path is resolved by vbus_socket_path() at each connect.
    explicit VirtualBusClient(std::string socket_path = {});
    ~VirtualBusClient() override;
    VirtualBusClient(const VirtualBusClient&) = delete;
    VirtualBusClient& operator=(const VirtualBusClient&) = delete;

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

    bool connect_locked();
    void disconnect_locked();
    // Sends tx_ and reads the reply into rx_; on success rx_ holds the reply
    // body (opcode first). With `reconnect`, a dead connection is replaced
    // and the request sent once more.
    bool roundtrip_locked(std::uint8_t op, bool reconnect);
    // The daemon-side id of a handle of the live connection.
    bool remote_locked(DevHandle h, std::uint32_t* id);

    std::mutex mu_;
    const std::string fixed_path_;
    std::string connected_path_;
    int fd_ = -1;
    int connected_pid_ = 0;
    std::uint64_t connection_ = 0;  // counts connections; handles carry the one they belong to
    std::vector<std::uint8_t> tx_;
    std::vector<std::uint8_t> rx_;
    std::unordered_map<std::uintptr_t, Remote> handles_;
    std::uintptr_t next_handle_ = 1;
};

}  // namespace zeph
