#include "platform/windows/vbus_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "platform/vbus/protocol.h"
#include "platform/windows/win_platform.h"
#include "zephskf_settings.h"

namespace zeph::win {

namespace {

constexpr std::uintptr_t kNoSocket = static_cast<std::uintptr_t>(INVALID_SOCKET);

// A daemon that does not answer within this long is taken as gone; the key's
// own "not ready" answers come back at once, so only a hung daemon waits.
constexpr DWORD kIoTimeoutMs = 60'000;

// Decimal digits only, at most max_digits of them, value at most max.
bool parse_number(const std::string& s, std::size_t max_digits, std::uint32_t max, std::uint32_t& out) {
    if (s.empty() || s.size() > max_digits) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

bool parse_ipv4(const std::string& host, std::uint32_t& out) {
    if (host == "localhost") {
        out = 0x7F000001;
        return true;
    }
    return vkey::proto::parse_dotted_quad(host, out);
}

bool send_on(SOCKET s, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int chunk = n > 0x10000 ? 0x10000 : static_cast<int>(n);
        const int k = ::send(s, reinterpret_cast<const char*>(p), chunk, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool recv_on(SOCKET s, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const int chunk = n > 0x10000 ? 0x10000 : static_cast<int>(n);
        const int k = ::recv(s, reinterpret_cast<char*>(p), chunk, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

SOCKET as_socket(std::uintptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

std::optional<VbusAddress> parse_vbus_address(const std::string& text) {
    std::string rest = text.rfind("tcp:", 0) == 0 ? text.substr(4) : text;
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    VbusAddress a;
    std::uint32_t port = 0;
    if (!parse_ipv4(rest.substr(0, colon), a.host) || (a.host >> 24) != 127) return std::nullopt;
    if (!parse_number(rest.substr(colon + 1), 5, 65535, port) || port == 0) return std::nullopt;
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

std::optional<VbusAddress> vbus_address() {
    const char* env = std::getenv("ZEPHSKF_VBUS");
    // A daemon asked for but not understood is not silently replaced by the default one.
    if (env != nullptr && env[0] != '\0') return parse_vbus_address(env);
    return VbusAddress{0x7F000001, settings::kVbusTcpPort};
}

LoopbackTcpClient::LoopbackTcpClient(std::optional<VbusAddress> fixed) : fixed_(fixed), sock_(kNoSocket) {
    set_unload_hook(this);
}

LoopbackTcpClient::~LoopbackTcpClient() {
    clear_unload_hook(this);
    close_at_unload();
}

// Without the client's mutex: at unload no call may be in flight, and the
// loader lock is held.
void LoopbackTcpClient::close_at_unload() {
    if (stream_up()) close_stream();
}

bool LoopbackTcpClient::connect_stream() {
    const std::optional<VbusAddress> to = fixed_ ? fixed_ : vbus_address();
    if (!to) return false;
    if (!winsock_) {
        WSADATA data{};
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        winsock_ = true;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    // Child processes the application starts must not inherit the connection.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(to->host);
    addr.sin_port = htons(to->port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::closesocket(s);
        return false;
    }
    const DWORD timeout = kIoTimeoutMs;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));

    sock_ = static_cast<std::uintptr_t>(s);
    connected_to_ = to;
    return true;
}

void LoopbackTcpClient::close_stream() {
    ::shutdown(as_socket(sock_), SD_BOTH);
    ::closesocket(as_socket(sock_));
    sock_ = kNoSocket;
}

bool LoopbackTcpClient::stream_up() const { return sock_ != kNoSocket; }

bool LoopbackTcpClient::send_all(const std::uint8_t* p, std::size_t n) { return send_on(as_socket(sock_), p, n); }

bool LoopbackTcpClient::recv_all(std::uint8_t* p, std::size_t n) { return recv_on(as_socket(sock_), p, n); }

// A changed ZEPHSKF_VBUS means another daemon.
bool LoopbackTcpClient::target_moved() const { return !fixed_ && vbus_address() != connected_to_; }

}  // namespace zeph::win
