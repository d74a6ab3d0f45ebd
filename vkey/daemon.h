// vkeyd: one VirtualBus served to many client processes over a socket, and
// the control client of `vkeyd ctl`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vbus/protocol.h"
#include "vkey/session.h"
#include "vkey/virtual_bus.h"

namespace vkey {

inline constexpr std::size_t kMaxKeys = 10;

struct DaemonOptions {
    std::string socket_path;  // empty: the per-user default, its directory made 0700
    bool tcp = false;
    std::uint32_t tcp_addr = 0;  // IPv4 in host order, always 127.x.x.x
    std::uint16_t tcp_port = 0;  // 0: any free port (see Daemon::tcp_port)
    std::string trace_file;      // empty: no trace
    int ready_fd = -1;           // gets one line once the socket is up (--ready-fd)
    std::vector<DeviceSpec> devices;
};

// Parses vkeyd's arguments (argv[1..]). On failure returns false and says why.
bool parse_daemon_args(const std::vector<std::string>& args, DaemonOptions& out, std::string& error);

// The usage text, for errors and --help.
const char* daemon_usage();

// An unsigned decimal number of at most `max`, digits only.
bool parse_decimal(const std::string& s, std::uint32_t max, std::uint32_t& out);

// Tells whoever started the daemon that its socket is up: "ready PATH" on
// ready_fd (then closed) when it is not -1, and READY=1 to systemd when
// NOTIFY_SOCKET names its socket. Returns false and says why when a write fails.
bool announce_ready(int ready_fd, const std::string& socket_path, std::string& error);
// STOPPING=1 to systemd, when it asked to be told.
void announce_stopping();

// Makes sure `dir` is a directory of this user that nobody else may enter,
// creating it 0700 if absent (its parent must exist).
bool prepare_private_dir(const std::string& dir, std::string& error);

class Daemon {
public:
    explicit Daemon(DaemonOptions options);
    ~Daemon();  // stops
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Builds the bus, opens the trace, listens, and serves on threads of its
    // own. The socket exists once this returns true.
    bool start(std::string& error);
    // Stops accepting, lets commands in progress finish, closes every
    // client's handles, flushes the keys' state and removes the socket.
    void stop();

    const std::string& socket_path() const { return socket_path_; }
    std::uint16_t tcp_port() const { return bound_tcp_port_; }
    VirtualBus& bus() { return *bus_; }

private:
    struct Connection;
    struct TraceFile;

    // The steps of start(), in order; each says why it failed.
    bool choose_socket_path(std::string& error);
    bool socket_path_free(std::string& error);
    bool build_bus(std::string& error);
    bool open_trace(std::string& error);
    bool open_wake_pipe(std::string& error);
    bool listen_tcp(std::string& error);
    bool listen_unix(std::string& error);
    bool start_acceptor(std::string& error);
    void abandon_start();

    void accept_loop();
    void accept_one(int listen_fd, bool tcp);
    void serve(Connection* c);
    void reap_locked();
    bool set_trace(const std::string& path, std::string& message);
    void log(const std::string& line);
    std::vector<Session::ClientView> client_views();

    DaemonOptions options_;
    std::string socket_path_;
    std::string tmp_socket_path_;
    std::uint64_t socket_dev_ = 0, socket_ino_ = 0;
    std::unique_ptr<VirtualBus> bus_;
    Fences fences_;
    int unix_fd_ = -1;
    int tcp_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t bound_tcp_port_ = 0;
    std::thread acceptor_;
    bool started_ = false;

    std::mutex conn_mu_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint64_t next_conn_id_ = 1;

    std::mutex trace_mu_;
    std::shared_ptr<TraceFile> trace_;

    std::mutex log_mu_;
};

struct PositionInfo {
    std::uint32_t position = 0;
    proto::DeviceKind kind = proto::DeviceKind::key;
    bool plugged = false;
    std::string serial, label;
    std::uint16_t vendor_id = 0, product_id = 0;
};

// "POS key SERIAL LABEL plugged|unplugged" ("-" for an empty label) or
// "POS foreign VID:PID plugged|unplugged".
std::string format_position(const PositionInfo& p);

// The control side of the protocol, for `vkeyd ctl` and tests.
class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool connect(const std::string& socket_path, std::string& error);
    bool list(std::vector<PositionInfo>& out, std::string& error);
    bool plug(std::uint32_t position, std::string& error);
    bool unplug(std::uint32_t position, std::string& error);
    // An empty path turns the trace off; `message` is the daemon's answer.
    bool trace(const std::string& path, std::string& message);
    bool clients(std::vector<Session::ClientView>& out, std::string& error);

private:
    bool call(std::vector<std::uint8_t>& reply, std::string& error);
    // A request without payload.
    bool ask(proto::Op op, std::vector<std::uint8_t>& reply, std::string& error);
    bool plug_op(proto::Op op, std::uint32_t position, std::string& error);

    int fd_ = -1;
    std::vector<std::uint8_t> tx_;
};

// `vkeyd ctl ARGS...`: prints to out, complains to err; returns the exit code
// (0 done, 1 failed, 2 bad arguments).
int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vkey
