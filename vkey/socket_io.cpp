#include "vkey/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/vbus/protocol.h"

namespace vkey {

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::size_t read_up_to(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = ::recv(fd, p + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<std::size_t>(k);
    }
    return got;
}

bool hung_up(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool read_frame(int fd, std::vector<std::uint8_t>& body, std::uint32_t max, std::string& error) {
    std::uint8_t len[4];
    if (read_up_to(fd, len, 4) != 4) {
        error = "vkeyd closed the connection";
        return false;
    }
    const std::uint32_t n = proto::read_le32(len);
    if (!proto::frame_length_ok(n, max)) {
        error = "bad reply length " + std::to_string(n);
        return false;
    }
    body.resize(n);
    if (read_up_to(fd, body.data(), n) != n) {
        error = "vkeyd closed the connection";
        return false;
    }
    return true;
}

bool sockaddr_for(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The uid owning the other end of a loopback TCP connection. The kernel's
// socket table lists the peer's socket with its local and remote addresses
// swapped relative to ours.
bool tcp_peer_uid(int fd, uid_t& uid) {
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return false;
    len = sizeof(self);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) < 0) return false;
    std::FILE* f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof(line), f) != nullptr) {  // header
        while (!found && std::fgets(line, sizeof(line), f) != nullptr) {
            unsigned lip = 0, lport = 0, rip = 0, rport = 0, st = 0, u = 0;
            // The addresses are the raw network-order words printed as host integers.
            if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &lip, &lport, &rip,
                            &rport, &st, &u) != 6)
                continue;
            if (lip == peer.sin_addr.s_addr && lport == ntohs(peer.sin_port) && rip == self.sin_addr.s_addr &&
                rport == ntohs(self.sin_port)) {
                uid = static_cast<uid_t>(u);
                found = true;
            }
        }
    }
    std::fclose(f);
    return found;
}

bool trusted_uid(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace vkey
