// The virtual build's HID bus: every call goes to vkeyd over its socket.
#pragma once

#include <chrono>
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
class UnixSocketClient final : public vbus::Client {
public:
    // The longest one request and its reply may take, all of it together:
    // the transport's limit for an answer. A daemon that trickles its reply
    // or has stopped must not hold the cross-process lock for longer.
    static constexpr std::chrono::milliseconds kRequestDeadline{45'000};

    // An empty path is resolved by vbus_socket_path() at each connect.
    explicit UnixSocketClient(std::string socket_path = {}, std::chrono::milliseconds deadline = kRequestDeadline);
    ~UnixSocketClient() override;

private:
    bool connect_stream() override;
    void close_stream() override;
    bool stream_up() const override { return fd_ >= 0; }
    bool send_all(const std::uint8_t* p, std::size_t n) override;
    bool recv_all(std::uint8_t* p, std::size_t n) override;
    bool stream_inherited() const override;
    bool target_moved() const override;
    void begin_request() override { deadline_ = std::chrono::steady_clock::now() + request_time_; }
    int hold_cancel() override;
    void release_cancel(int held) override;
    // Waits until fd_ is ready for `events` within the request's deadline.
    bool ready(short events) const;

    const std::string fixed_path_;
    const std::chrono::milliseconds request_time_;
    std::chrono::steady_clock::time_point deadline_{};
    std::string connected_path_;
    int fd_ = -1;
    int connected_pid_ = 0;
};

}  // namespace zeph
