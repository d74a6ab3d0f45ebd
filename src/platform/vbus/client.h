// The HID bus of the virtual builds, on both systems: every call is a request
// to vkeyd and its reply. The system's part is only the byte stream under it
// (a Unix socket, loopback TCP), which a subclass provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace zeph::vbus {

// Connects on first use and again after the daemon went away. A handle is a
// client-side id, valid for the connection that opened it: once the daemon is
// gone its handles fail, as those of a removed device do. Thread-safe.
class Client : public HidBus {
public:
    std::vector<HidInterface> list() override;
    DevHandle open(const std::string& path) override;
    void close(DevHandle h) override;
    int feature_report_length(DevHandle h) override;
    bool set_feature(DevHandle h, const std::uint8_t* report, std::size_t len) override;
    ReadStatus get_feature(DevHandle h, std::uint8_t* buf, std::size_t cap) override;

protected:
    Client() = default;
    ~Client() override = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The stream, called with the client's mutex held. connect_stream() is
    // called only when no stream is up.
    virtual bool connect_stream() = 0;
    virtual void close_stream() = 0;
    virtual bool stream_up() const = 0;
    virtual bool send_all(const std::uint8_t* p, std::size_t n) = 0;
    virtual bool recv_all(std::uint8_t* p, std::size_t n) = 0;
    // Whether the stream must not be used any more: it belongs to the parent
    // of a forked process.
    virtual bool stream_inherited() const { return false; }
    // Whether the daemon asked for has changed since the stream was made.
    virtual bool target_moved() const { return false; }
    // Called as each request goes out: a stream with a deadline per request
    // starts its clock here.
    virtual void begin_request() {}
    // Around each request and its whole reply. A thread unwound between the
    // two (a cancel) would leave its reply on the stream, where the next
    // request takes it for its own: a system that cancels threads holds the
    // cancel back until the reply is in, which the deadline bounds.
    virtual int hold_cancel() { return 0; }
    virtual void release_cancel(int /*held*/) {}

    // For the subclass's destructor, which must close its own stream.
    void disconnect();
    // The mutex every request holds, for a subclass that must guard it
    // across a fork.
    std::mutex& request_mutex() { return mu_; }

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
    std::uint64_t connection_ = 0;  // counts connections; handles carry the one they belong to
    std::vector<std::uint8_t> tx_;
    std::vector<std::uint8_t> rx_;
    std::unordered_map<std::uintptr_t, Remote> handles_;
    std::uintptr_t next_handle_ = 1;
};

}  // namespace zeph::vbus
