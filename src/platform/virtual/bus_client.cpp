#include "platform/virtual/bus_client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/posix.h"
#include "platform/vbus/vbus_path.h"
#include "zephskf_settings.h"

namespace zeph {

std::string vbus_socket_path() {
    const char* env = std::getenv("ZEPHSKF_VBUS");
    if (env != nullptr && env[0] != '\0') return env;
    if (settings::kVbusSocket[0] != '\0') return settings::kVbusSocket;
    return vbus::default_socket_path();
}

UnixSocketClient::UnixSocketClient(std::string socket_path, std::chrono::milliseconds deadline)
    : fixed_path_(std::move(socket_path)), request_time_(deadline) {
    // A child forked while a request is in flight must find the mutex free;
    // it then leaves the parent's stream alone and connects anew.
    posix::guard_across_fork(request_mutex());
}

UnixSocketClient::~UnixSocketClient() {
    posix::unguard_across_fork(request_mutex());
    disconnect();
}

bool UnixSocketClient::connect_stream() {
    std::string path = fixed_path_.empty() ? vbus_socket_path() : fixed_path_;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc < 0 && errno == EINTR);
    // Only a daemon of this user (or root) may see our commands: a socket
    // planted by someone else would receive PIN cryptograms.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    connected_pid_ = static_cast<int>(::getpid());
    connected_path_ = std::move(path);
    return true;
}

void UnixSocketClient::close_stream() {
    // A forked child shares the parent's socket: shutting it down there
    // would cut the parent off too, so the child only drops its copy.
    if (!stream_inherited()) ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

bool UnixSocketClient::ready(short events) const {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd_, events, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

bool UnixSocketClient::send_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (!ready(POLLOUT)) return false;
        // MSG_NOSIGNAL: a daemon that went away must fail the call, not raise
        // SIGPIPE in the application. MSG_DONTWAIT: poll() said there is room.
        const ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool UnixSocketClient::recv_all(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (!ready(POLLIN)) return false;
        const ssize_t k = ::recv(fd_, p, n, MSG_DONTWAIT);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

int UnixSocketClient::hold_cancel() {
    int old = PTHREAD_CANCEL_ENABLE;
    (void)::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    return old;
}

// A cancel that came meanwhile takes effect at the caller's next cancellation
// point, with the stream whole.
void UnixSocketClient::release_cancel(int held) { (void)::pthread_setcancelstate(held, nullptr); }

bool UnixSocketClient::stream_inherited() const { return connected_pid_ != static_cast<int>(::getpid()); }

// A changed ZEPHSKF_VBUS means another daemon.
bool UnixSocketClient::target_moved() const { return fixed_path_.empty() && vbus_socket_path() != connected_path_; }

}  // namespace zeph
