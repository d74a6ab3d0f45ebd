#include "vkey/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/vbus/vbus_path.h"
#include "vkey/socket_io.h"
#include "vkey/virtual_key.h"

namespace vkey {

namespace {

// Bounds what one client can make the daemon hold.
constexpr std::size_t kMaxClients = 256;
// A client that stops reading must not hold up the others or a shutdown.
constexpr int kSendTimeoutSeconds = 5;

// sd_notify's datagram, written here to keep the daemon free of libsystemd.
void notify_systemd(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t n = std::strlen(path);
    if (n >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, path, n);
    if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    ::close(fd);
}

}  // namespace

bool announce_ready(int ready_fd, const std::string& socket_path, std::string& error) {
    notify_systemd("READY=1\nMAINPID=" + std::to_string(::getpid()) + "\nSTATUS=listening on " + socket_path);
    if (ready_fd < 0) return true;
    const std::string line = "ready " + socket_path + "\n";
    // A pipe or a file as often as a socket: plain write(2).
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < line.size()) {
        const ssize_t k = ::write(ready_fd, line.data() + done, line.size() - done);
        if (k < 0 && errno == EINTR) continue;
        ok = k > 0;
        if (ok) done += static_cast<std::size_t>(k);
    }
    if (!ok) error = "cannot write to --ready-fd " + std::to_string(ready_fd) + ": " + errno_text();
    ::close(ready_fd);
    return ok;
}

void announce_stopping() { notify_systemd("STOPPING=1"); }

bool prepare_private_dir(const std::string& dir, std::string& error) {
    if (::mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + errno_text();
        return false;
    }
    struct stat st{};
    if (::lstat(dir.c_str(), &st) < 0) {
        error = "cannot examine " + dir + ": " + errno_text();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        error = dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%03o", static_cast<unsigned>(st.st_mode & 0777));
        error = dir + " is open to other users (mode " + mode + ", expected 700)";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- Daemon

struct Daemon::Connection {
    std::uint64_t id = 0;
    int fd = -1;
    std::atomic<bool> done{false};
    // Listings answered, counted once the answer is out: a test can tell
    // that a client has looked at the bus before it changes the bus.
    std::atomic<std::uint32_t> listings{0};
    std::thread thread;
};

struct Daemon::TraceFile {
    TraceFile(int f, std::string p) : fd(f), path(std::move(p)) {}
    ~TraceFile() { ::close(fd); }
    // One write per line, so each line reaches the file as it happens.
    // Returns false on the first failure only, so that it is logged once.
    bool write_line(std::string line) {
        line.push_back('\n');
        std::lock_guard<std::mutex> g(mu);
        const char* p = line.data();
        std::size_t n = line.size();
        while (n > 0) {
            const ssize_t k = ::write(fd, p, n);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) {
                const bool first = !failed;
                failed = true;
                return !first;
            }
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    int fd;
    std::string path;
    std::mutex mu;
    bool failed = false;
};

Daemon::Daemon(DaemonOptions options) : options_(std::move(options)) {}

Daemon::~Daemon() { stop(); }

void Daemon::log(const std::string& line) {
    const std::string text = "vkeyd: " + line + "\n";
    std::lock_guard<std::mutex> g(log_mu_);
    std::size_t off = 0;
    while (off < text.size()) {
        const ssize_t k = ::write(2, text.data() + off, text.size() - off);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        off += static_cast<std::size_t>(k);
    }
}

bool Daemon::set_trace(const std::string& path, std::string& message) {
    if (path.empty()) {
        std::lock_guard<std::mutex> g(trace_mu_);
        bus_->set_trace({});
        trace_.reset();
        message = "trace off";
        return true;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        message = "cannot open trace file " + path + ": " + errno_text();
        return false;
    }
    auto file = std::make_shared<TraceFile>(fd, path);
    std::lock_guard<std::mutex> g(trace_mu_);
    trace_ = file;
    bus_->set_trace([this, file](std::size_t position, const HistoryEntry& e) {
        if (!file->write_line(trace_line(position, e))) log("cannot write trace file " + file->path);
    });
    message = "tracing to " + path;
    return true;
}

bool Daemon::start(std::string& error) {
    if (started_) {
        error = "already started";
        return false;
    }
    if (!choose_socket_path(error) || !socket_path_free(error) || !build_bus(error)) return false;
    std::string why;
    if (!open_trace(why) || !open_wake_pipe(why) || !listen_tcp(why) || !listen_unix(why) ||
        !start_acceptor(why)) {
        abandon_start();
        error = std::move(why);
        return false;
    }
    started_ = true;
    return true;
}

bool Daemon::choose_socket_path(std::string& error) {
    const bool default_path = options_.socket_path.empty();
    socket_path_ = default_path ? zeph::vbus::default_socket_path() : options_.socket_path;
    tmp_socket_path_ = socket_path_ + "." + std::to_string(::getpid()) + ".tmp";
    sockaddr_un addr{}, tmp_addr{};
    if (!sockaddr_for(socket_path_, addr) || !sockaddr_for(tmp_socket_path_, tmp_addr)) {
        error = "socket path too long: " + socket_path_;
        return false;
    }
    return !default_path || prepare_private_dir(zeph::vbus::default_socket_dir(), error);
}

// Never take over the socket of a daemon that still serves, nor clobber a
// file that is not a socket; a socket left by a killed daemon goes.
bool Daemon::socket_path_free(std::string& error) {
    struct stat st{};
    if (::lstat(socket_path_.c_str(), &st) != 0) return true;
    if (!S_ISSOCK(st.st_mode)) {
        error = socket_path_ + " exists and is not a socket";
        return false;
    }
    sockaddr_un addr{};
    sockaddr_for(socket_path_, addr);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
        error = "another vkeyd is listening on " + socket_path_;
        return false;
    }
    return true;
}

bool Daemon::build_bus(std::string& error) {
    try {
        bus_ = std::make_unique<VirtualBus>();
        for (const DeviceSpec& d : options_.devices) bus_->add(d);
    } catch (const std::exception& e) {
        error = e.what();
        bus_.reset();
        return false;
    }
    return true;
}

bool Daemon::open_trace(std::string& error) {
    return options_.trace_file.empty() || set_trace(options_.trace_file, error);
}

bool Daemon::open_wake_pipe(std::string& error) {
    if (::pipe2(wake_, O_CLOEXEC) == 0) return true;
    error = "pipe: " + errno_text();
    return false;
}

bool Daemon::listen_tcp(std::string& error) {
    if (!options_.tcp) return true;
    tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (tcp_fd_ < 0) {
        error = "socket: " + errno_text();
        return false;
    }
    const int one = 1;
    ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(options_.tcp_addr);
    in.sin_port = htons(options_.tcp_port);
    if ((options_.tcp_addr >> 24) != 127) {
        error = "TCP address is not a loopback address";
        return false;
    }
    if (::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) < 0) {
        error = "cannot listen on TCP port " + std::to_string(options_.tcp_port) + ": " + errno_text();
        return false;
    }
    if (::listen(tcp_fd_, 64) < 0) {
        error = "listen: " + errno_text();
        return false;
    }
    socklen_t len = sizeof(in);
    ::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&in), &len);
    bound_tcp_port_ = ntohs(in.sin_port);
    return true;
}

// The socket appears under its name only once it accepts: bind a temporary
// name, then rename it into place.
bool Daemon::listen_unix(std::string& error) {
    unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unix_fd_ < 0) {
        error = "socket: " + errno_text();
        return false;
    }
    ::unlink(tmp_socket_path_.c_str());
    sockaddr_un tmp_addr{};
    sockaddr_for(tmp_socket_path_, tmp_addr);
    if (::bind(unix_fd_, reinterpret_cast<sockaddr*>(&tmp_addr), sizeof(tmp_addr)) < 0) {
        error = "cannot create socket " + tmp_socket_path_ + ": " + errno_text();
        return false;
    }
    if (::chmod(tmp_socket_path_.c_str(), 0600) < 0) {
        error = "chmod " + tmp_socket_path_ + ": " + errno_text();
        return false;
    }
    if (::listen(unix_fd_, 64) < 0) {
        error = "listen: " + errno_text();
        return false;
    }
    if (::rename(tmp_socket_path_.c_str(), socket_path_.c_str()) < 0) {
        error = "cannot create socket " + socket_path_ + ": " + errno_text();
        return false;
    }
    struct stat st{};
    if (::lstat(socket_path_.c_str(), &st) == 0) {
        socket_dev_ = static_cast<std::uint64_t>(st.st_dev);
        socket_ino_ = static_cast<std::uint64_t>(st.st_ino);
    }
    return true;
}

bool Daemon::start_acceptor(std::string& error) {
    try {
        acceptor_ = std::thread(&Daemon::accept_loop, this);
    } catch (const std::exception& e) {
        ::unlink(socket_path_.c_str());
        error = std::string("cannot start: ") + e.what();
        return false;
    }
    return true;
}

// Undoes what the steps of start() after the bus had set up.
void Daemon::abandon_start() {
    if (unix_fd_ >= 0) ::close(unix_fd_);
    if (tcp_fd_ >= 0) ::close(tcp_fd_);
    for (int& fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    unix_fd_ = tcp_fd_ = -1;
    ::unlink(tmp_socket_path_.c_str());
    {
        std::lock_guard<std::mutex> g(trace_mu_);
        if (bus_) bus_->set_trace({});
        trace_.reset();
    }
    bus_.reset();
}

void Daemon::accept_loop() {
    for (;;) {
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {wake_[0], POLLIN, 0};
        fds[n++] = {unix_fd_, POLLIN, 0};
        if (tcp_fd_ >= 0) fds[n++] = {tcp_fd_, POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            log("poll: " + errno_text());
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) accept_one(unix_fd_, false);
        if (n > 2 && (fds[2].revents & POLLIN)) accept_one(tcp_fd_, true);
    }
}

void Daemon::accept_one(int listen_fd, bool tcp) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == EINTR || e == EAGAIN || e == ECONNABORTED) return;
        log(std::string("accept: ") + std::strerror(e));
        // Out of descriptors: give the clients that leave a moment, not a busy loop.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // The daemon is one user's: the socket directory keeps others out, and
    // the loopback port, open to every local user, is checked here.
    uid_t uid = static_cast<uid_t>(-1);
    bool known = false;
    if (tcp) {
        known = tcp_peer_uid(fd, uid);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    } else {
        ucred cred{};
        socklen_t len = sizeof(cred);
        known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        uid = cred.uid;
    }
    if (!known || !trusted_uid(uid)) {
        log(known ? "refused a client of uid " + std::to_string(uid) : "refused a client whose user is unknown");
        ::close(fd);
        return;
    }
    timeval tv{};
    tv.tv_sec = kSendTimeoutSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    std::lock_guard<std::mutex> g(conn_mu_);
    reap_locked();
    if (connections_.size() >= kMaxClients) {
        log("too many clients; refused one");
        ::close(fd);
        return;
    }
    auto c = std::make_unique<Connection>();
    c->id = next_conn_id_++;
    c->fd = fd;
    Connection* raw = c.get();
    try {
        c->thread = std::thread(&Daemon::serve, this, raw);
    } catch (const std::exception& e) {
        log(std::string("cannot serve a client: ") + e.what());
        ::close(fd);
        return;
    }
    connections_.push_back(std::move(c));
}

void Daemon::reap_locked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Daemon::serve(Connection* c) {
    const std::string who = "client " + std::to_string(c->id) + ": ";
    {
        Session session(
            *bus_, options_.devices,
            [this](const std::string& path, std::string& message) { return set_trace(path, message); },
            [this] { return client_views(); }, &fences_);
        std::vector<std::uint8_t> body, reply;
        body.reserve(proto::kMaxRequestFrame);
        for (;;) {
            std::uint8_t len[4];
            const std::size_t got = read_up_to(c->fd, len, sizeof(len));
            if (got == 0) break;
            if (got < sizeof(len)) {
                log(who + "disconnected in the middle of a frame");
                break;
            }
            const std::uint32_t n = proto::read_le32(len);
            if (!proto::frame_length_ok(n, proto::kMaxRequestFrame)) {
                log(who + "malformed frame: length " + std::to_string(n) + " outside 1.." +
                    std::to_string(proto::kMaxRequestFrame) + "; connection dropped");
                break;
            }
            body.resize(n);
            if (read_up_to(c->fd, body.data(), n) != n) {
                log(who + "disconnected in the middle of a frame");
                break;
            }
            // A client that died after sending has released the library's
            // lock to another process by now: running its command late would
            // overwrite the answer the survivor is waiting for. A real key
            // took the write before its writer could die.
            if (hung_up(c->fd)) {
                log(who + "gone before its request ran; request dropped");
                break;
            }
            reply.clear();
            const std::string why = session.handle(body.data(), n, reply);
            if (!why.empty()) {
                log(who + "malformed frame: " + why + "; connection dropped");
                break;
            }
            if (!write_all(c->fd, reply.data(), reply.size())) {
                log(who + "gone before its answer was sent");
                break;
            }
            if (body[0] == static_cast<std::uint8_t>(proto::Op::list))
                c->listings.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The descriptor stays open until the connection is reaped, so a
    // concurrent stop() never shuts down a reused number.
    ::shutdown(c->fd, SHUT_RDWR);
    c->done = true;
}

std::vector<Session::ClientView> Daemon::client_views() {
    std::lock_guard<std::mutex> g(conn_mu_);
    std::vector<Session::ClientView> out;
    for (const auto& c : connections_)
        if (!c->done)
            out.push_back({static_cast<std::uint32_t>(c->id), c->listings.load(std::memory_order_relaxed)});
    return out;
}

void Daemon::stop() {
    if (!started_) return;
    started_ = false;
    const char wake = 1;
    while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    acceptor_.join();
    ::close(unix_fd_);
    unix_fd_ = -1;
    if (tcp_fd_ >= 0) ::close(tcp_fd_);
    tcp_fd_ = -1;

    // Idle clients see the end of the stream; a command in progress finishes
    // and is answered first.
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> g(conn_mu_);
        for (auto& c : connections_)
            if (!c->done) ::shutdown(c->fd, SHUT_RD);
        all.swap(connections_);
    }
    for (auto& c : all) {
        c->thread.join();
        ::close(c->fd);
    }
    {
        std::lock_guard<std::mutex> g(trace_mu_);
        bus_->set_trace({});
        trace_.reset();
    }
    // The keys write their state before each answer; destroying the bus
    // closes them.
    bus_.reset();

    struct stat st{};
    if (::lstat(socket_path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == socket_dev_ &&
        static_cast<std::uint64_t>(st.st_ino) == socket_ino_)
        ::unlink(socket_path_.c_str());
    for (int& fd : wake_) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace vkey
