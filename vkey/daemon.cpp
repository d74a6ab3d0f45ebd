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
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <stdexcept>

#include "platform/vbus/vbus_path.h"
#include "vkey/virtual_key.h"

namespace vkey {

namespace {

constexpr std::uint16_t kKeyVendorId = 0x6588;
constexpr std::uint16_t kKeyProductId = 0x1513;
// DEVINFO holds the serial number and the label in 32-byte fields.
constexpr std::size_t kMaxNameLength = 32;
// Far more than any test bus; keeps every reply well inside its limit.
constexpr std::size_t kMaxDevices = 1000;
// Bounds what one client can make the daemon hold.
constexpr std::size_t kMaxClients = 256;
constexpr std::size_t kMaxHandlesPerClient = 256;
// A client that stops reading must not hold up the others or a shutdown.
constexpr int kSendTimeoutSeconds = 5;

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

// The number of bytes read before the peer closed or an error came.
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

// True when the peer has closed its end (it may have died with data still queued).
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

bool parse_decimal(const std::string& s, std::uint32_t max, std::uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_hex16(const std::string& s, std::uint16_t& out) {
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool has_control_char(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool parse_key(const std::string& value, DeviceSpec& spec, std::string& error) {
    spec = DeviceSpec{};
    spec.is_key = true;
    std::set<std::string> seen;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        const std::string item = value.substr(start, end - start);
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            error = "--key " + value + ": expected NAME=VALUE, got '" + item + "'";
            return false;
        }
        const std::string name = item.substr(0, eq), v = item.substr(eq + 1);
        if (!seen.insert(name).second) {
            error = "--key " + value + ": " + name + " given twice";
            return false;
        }
        if (name == "serial") spec.serial = v;
        else if (name == "label") spec.label = v;
        else if (name == "state") spec.state_file = v;
        else {
            error = "--key " + value + ": unknown setting '" + name + "' (serial, label, state)";
            return false;
        }
        start = end + 1;
    }
    if (spec.serial.empty()) {
        error = "--key " + value + ": serial=SN is required";
        return false;
    }
    for (const std::string* s : {&spec.serial, &spec.label}) {
        if (s->size() > kMaxNameLength || has_control_char(*s)) {
            error = "--key " + value + ": serial and label are at most 32 printable bytes";
            return false;
        }
    }
    if (seen.count("state") && spec.state_file.empty()) {
        error = "--key " + value + ": state= needs a file name";
        return false;
    }
    return true;
}

bool parse_foreign(const std::string& value, DeviceSpec& spec, std::string& error) {
    spec = DeviceSpec{};
    spec.is_key = false;
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos || !parse_hex16(value.substr(0, colon), spec.vendor_id) ||
        !parse_hex16(value.substr(colon + 1), spec.product_id)) {
        error = "--foreign " + value + ": expected VID:PID in hex, for example 046d:c52b";
        return false;
    }
    return true;
}

// 127.a.b.c:PORT; nothing but the loopback network.
bool parse_tcp(const std::string& value, std::uint32_t& addr, std::uint16_t& port, std::string& error) {
    error = "--tcp " + value + ": expected 127.x.x.x:PORT (loopback only), PORT 1 to 65535";
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = value.substr(0, colon);
    std::uint32_t a = 0;
    if (!proto::parse_dotted_quad(host, a)) return false;
    std::uint32_t p = 0;
    if ((a >> 24) != 127 || !parse_decimal(value.substr(colon + 1), 65535, p) || p == 0) return false;
    addr = a;
    port = static_cast<std::uint16_t>(p);
    error.clear();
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

}  // namespace

const char* daemon_usage() {
    return "usage: vkeyd [--socket PATH] [--tcp 127.0.0.1:PORT] [--trace FILE] [--ready-fd N] DEVICE...\n"
           "  DEVICE: --key serial=SN[,label=LABEL][,state=FILE]  (at most 10 keys)\n"
           "          --foreign VID:PID                            (hex)\n"
           "  --ready-fd N: write \"ready SOCKET\" on descriptor N once the socket is up\n"
           "  Under systemd (NOTIFY_SOCKET set) READY=1 is sent then; Type=notify units can wait for it.\n"
           "       vkeyd run [--tcp ...] [--trace FILE] [DEVICE...] -- COMMAND [ARG...]\n"
           "  runs COMMAND with ZEPHSKF_VBUS set to a daemon of its own on a fresh temporary socket\n"
           "  (one key, serial=VKEY0001, unless DEVICE options say otherwise; no state kept), stops\n"
           "  the daemon afterwards and exits with COMMAND's status\n"
           "       vkeyd ctl [--socket PATH] list|clients|plug POSITION|unplug POSITION|trace FILE|trace off\n"
           "       vkeyd --version\n";
}

bool parse_daemon_args(const std::vector<std::string>& args, DaemonOptions& out, std::string& error) {
    out = DaemonOptions{};
    bool have_socket = false, have_trace = false;
    std::size_t keys = 0;
    std::set<std::string> serials, states;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool takes_value = a == "--socket" || a == "--tcp" || a == "--trace" || a == "--key" ||
                                 a == "--foreign" || a == "--ready-fd";
        if (!takes_value) {
            error = "unknown argument '" + a + "'";
            return false;
        }
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            error = a + " needs a value";
            return false;
        }
        const std::string& v = args[++i];
        if (a == "--socket") {
            if (have_socket) {
                error = "--socket given twice";
                return false;
            }
            have_socket = true;
            out.socket_path = v;
        } else if (a == "--tcp") {
            if (out.tcp) {
                error = "--tcp given twice";
                return false;
            }
            if (!parse_tcp(v, out.tcp_addr, out.tcp_port, error)) return false;
            out.tcp = true;
        } else if (a == "--ready-fd") {
            std::uint32_t fd = 0;
            if (out.ready_fd >= 0 || !parse_decimal(v, 1u << 20, fd)) {
                error = "--ready-fd takes one descriptor number";
                return false;
            }
            out.ready_fd = static_cast<int>(fd);
        } else if (a == "--trace") {
            if (have_trace) {
                error = "--trace given twice";
                return false;
            }
            have_trace = true;
            out.trace_file = v;
        } else {
            DeviceSpec spec;
            if (a == "--key") {
                if (!parse_key(v, spec, error)) return false;
                if (++keys > kMaxKeys) {
                    error = "at most 10 keys";
                    return false;
                }
                if (!serials.insert(spec.serial).second) {
                    error = "two keys with serial number " + spec.serial;
                    return false;
                }
                if (!spec.state_file.empty()) {
                    std::error_code ec;
                    const auto abs = std::filesystem::absolute(spec.state_file, ec).lexically_normal();
                    if (!states.insert(ec ? spec.state_file : abs.string()).second) {
                        error = "two keys with state file " + spec.state_file;
                        return false;
                    }
                }
            } else if (!parse_foreign(v, spec, error)) {
                return false;
            }
            if (out.devices.size() >= kMaxDevices) {
                error = "at most 1000 devices";
                return false;
            }
            out.devices.push_back(std::move(spec));
        }
    }
    return true;
}

namespace {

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

// ---------------------------------------------------------------- Session

Session::Session(VirtualBus& bus, const std::vector<DeviceSpec>& devices, TraceSwitch trace, ClientList clients)
    : bus_(bus), devices_(devices), trace_(std::move(trace)), clients_(std::move(clients)) {}

Session::~Session() {
    // The key answers whatever command was last written; a client that went
    // away mid-exchange leaves nothing but this handle to clean up.
    for (const auto& [id, h] : handles_) bus_.close(h);
}

zeph::DevHandle Session::find(std::uint32_t id) const {
    const auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : it->second;
}

std::string Session::handle(const std::uint8_t* body, std::size_t n, std::vector<std::uint8_t>& reply) {
    if (n == 0) return "empty frame";
    const std::uint8_t op = body[0];
    if (!proto::known_op(op)) {
        char text[32];
        std::snprintf(text, sizeof(text), "unknown opcode 0x%02x", op);
        return text;
    }
    proto::PayloadReader r(body + 1, n - 1);
    const auto bad = [&] {
        return std::string("bad payload for ") + proto::op_name(op) + " (" + std::to_string(n - 1) + " bytes)";
    };
    proto::FrameWriter w(reply);
    const auto answer = static_cast<std::uint8_t>(op | proto::kReplyBit);
    switch (static_cast<proto::Op>(op)) {
    case proto::Op::list: {
        if (!r.done()) return bad();
        const auto items = bus_.list();
        w.begin(answer);
        w.put_u32(static_cast<std::uint32_t>(items.size()));
        for (const auto& it : items) {
            w.put_u16(it.vendor_id);
            w.put_u16(it.product_id);
            w.put_str(it.path);
        }
        break;
    }
    case proto::Op::open: {
        const std::string path = r.str();
        if (!r.done()) return bad();
        std::uint32_t id = 0;
        if (handles_.size() < kMaxHandlesPerClient) {
            if (zeph::DevHandle h = bus_.open(path)) {
                while (next_id_ == 0 || handles_.count(next_id_)) ++next_id_;
                id = next_id_++;
                handles_[id] = h;
            }
        }
        w.begin(answer);
        w.put_u32(id);
        break;
    }
    case proto::Op::close: {
        const std::uint32_t id = r.u32();
        if (!r.done()) return bad();
        if (zeph::DevHandle h = find(id)) {
            bus_.close(h);
            handles_.erase(id);
        }
        w.begin(answer);
        break;
    }
    case proto::Op::feature_length: {
        const std::uint32_t id = r.u32();
        if (!r.done()) return bad();
        zeph::DevHandle h = find(id);
        w.begin(answer);
        w.put_i32(h ? bus_.feature_report_length(h) : -1);
        break;
    }
    case proto::Op::set_feature: {
        const std::uint32_t id = r.u32();
        std::size_t len = 0;
        const std::uint8_t* report = r.rest(&len);
        if (!r.ok()) return bad();
        zeph::DevHandle h = find(id);
        const bool ok = h != nullptr && len > 0 && bus_.set_feature(h, report, len);
        w.begin(answer);
        w.put_u8(static_cast<std::uint8_t>(ok ? proto::Status::ok : proto::Status::failed));
        break;
    }
    case proto::Op::get_feature: {
        const std::uint32_t id = r.u32();
        const std::uint32_t cap = r.u32();
        const std::uint8_t report_id = r.u8();
        if (!r.done()) return bad();
        zeph::DevHandle h = find(id);
        zeph::ReadStatus st = zeph::ReadStatus::failed;
        if (h != nullptr && cap > 0 && cap <= proto::kMaxFeatureCap) {
            report_.assign(cap, 0);
            report_[0] = report_id;
            st = bus_.get_feature(h, report_.data(), cap);
        }
        w.begin(answer);
        switch (st) {
        case zeph::ReadStatus::ok:
            w.put_u8(static_cast<std::uint8_t>(proto::Status::ok));
            // The bus does not say how much it wrote: the whole buffer goes back.
            w.put_bytes(report_.data(), cap);
            break;
        case zeph::ReadStatus::not_ready:
            w.put_u8(static_cast<std::uint8_t>(proto::Status::not_ready));
            break;
        case zeph::ReadStatus::failed:
            w.put_u8(static_cast<std::uint8_t>(proto::Status::failed));
            break;
        }
        break;
    }
    case proto::Op::plug:
    case proto::Op::unplug: {
        const std::uint32_t pos = r.u32();
        if (!r.done()) return bad();
        bool ok = pos < bus_.size();
        if (ok) ok = static_cast<proto::Op>(op) == proto::Op::plug ? bus_.plug(pos) : bus_.unplug(pos);
        w.begin(answer);
        w.put_u8(ok ? 1 : 0);
        break;
    }
    case proto::Op::listpos: {
        if (!r.done()) return bad();
        const std::size_t count = std::min(bus_.size(), devices_.size());
        w.begin(answer);
        w.put_u32(static_cast<std::uint32_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            const DeviceSpec& d = devices_[i];
            std::string serial, label;
            // The key's own names: a state file or a set-label command may
            // have changed what the command line said.
            if (VirtualKey* key = d.is_key ? bus_.key_at(i) : nullptr) {
                key->inspect([&](const State& s) {
                    serial = s.device.serial;
                    label = s.device.label;
                });
            }
            w.put_u32(static_cast<std::uint32_t>(i));
            w.put_u8(static_cast<std::uint8_t>(d.is_key ? proto::DeviceKind::key : proto::DeviceKind::foreign));
            w.put_u8(bus_.plugged(i) ? 1 : 0);
            w.put_str(serial);
            w.put_str(label);
            w.put_u16(d.is_key ? kKeyVendorId : d.vendor_id);
            w.put_u16(d.is_key ? kKeyProductId : d.product_id);
        }
        break;
    }
    case proto::Op::trace: {
        const std::string path = r.str();
        if (!r.done()) return bad();
        std::string message = "trace is not available";
        const bool ok = trace_ && trace_(path, message);
        w.begin(answer);
        w.put_u8(ok ? 1 : 0);
        w.put_str(message);
        break;
    }
    case proto::Op::clients: {
        if (!r.done()) return bad();
        const std::vector<ClientView> all = clients_ ? clients_() : std::vector<ClientView>{};
        w.begin(answer);
        w.put_u32(static_cast<std::uint32_t>(all.size()));
        for (const ClientView& c : all) {
            w.put_u32(c.id);
            w.put_u32(c.listings);
        }
        break;
    }
    }
    w.finish();
    return {};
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
    const bool default_path = options_.socket_path.empty();
    socket_path_ = default_path ? zeph::vbus::default_socket_path() : options_.socket_path;
    tmp_socket_path_ = socket_path_ + "." + std::to_string(::getpid()) + ".tmp";
    sockaddr_un addr{}, tmp_addr{};
    if (!sockaddr_for(socket_path_, addr) || !sockaddr_for(tmp_socket_path_, tmp_addr)) {
        error = "socket path too long: " + socket_path_;
        return false;
    }
    if (default_path && !prepare_private_dir(zeph::vbus::default_socket_dir(), error)) return false;

    // Never take over the socket of a daemon that still serves, nor clobber
    // a file that is not a socket; a socket left by a killed daemon goes.
    struct stat st{};
    if (::lstat(socket_path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = socket_path_ + " exists and is not a socket";
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            error = "another vkeyd is listening on " + socket_path_;
            return false;
        }
    }

    try {
        bus_ = std::make_unique<VirtualBus>();
        for (const DeviceSpec& d : options_.devices) bus_->add(d);
    } catch (const std::exception& e) {
        error = e.what();
        bus_.reset();
        return false;
    }
    const auto fail = [&](std::string why) {
        error = std::move(why);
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
        return false;
    };

    if (!options_.trace_file.empty()) {
        std::string message;
        if (!set_trace(options_.trace_file, message)) return fail(message);
    }
    if (::pipe2(wake_, O_CLOEXEC) < 0) return fail("pipe: " + errno_text());

    if (options_.tcp) {
        tcp_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp_fd_ < 0) return fail("socket: " + errno_text());
        const int one = 1;
        ::setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(options_.tcp_addr);
        in.sin_port = htons(options_.tcp_port);
        if ((options_.tcp_addr >> 24) != 127) return fail("TCP address is not a loopback address");
        if (::bind(tcp_fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) < 0)
            return fail("cannot listen on TCP port " + std::to_string(options_.tcp_port) + ": " + errno_text());
        if (::listen(tcp_fd_, 64) < 0) return fail("listen: " + errno_text());
        socklen_t len = sizeof(in);
        ::getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&in), &len);
        bound_tcp_port_ = ntohs(in.sin_port);
    }

    // The socket appears under its name only once it accepts: bind a
    // temporary name, then rename it into place.
    unix_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unix_fd_ < 0) return fail("socket: " + errno_text());
    ::unlink(tmp_socket_path_.c_str());
    if (::bind(unix_fd_, reinterpret_cast<sockaddr*>(&tmp_addr), sizeof(tmp_addr)) < 0)
        return fail("cannot create socket " + tmp_socket_path_ + ": " + errno_text());
    if (::chmod(tmp_socket_path_.c_str(), 0600) < 0) return fail("chmod " + tmp_socket_path_ + ": " + errno_text());
    if (::listen(unix_fd_, 64) < 0) return fail("listen: " + errno_text());
    if (::rename(tmp_socket_path_.c_str(), socket_path_.c_str()) < 0)
        return fail("cannot create socket " + socket_path_ + ": " + errno_text());
    if (::lstat(socket_path_.c_str(), &st) == 0) {
        socket_dev_ = static_cast<std::uint64_t>(st.st_dev);
        socket_ino_ = static_cast<std::uint64_t>(st.st_ino);
    }

    try {
        acceptor_ = std::thread(&Daemon::accept_loop, this);
    } catch (const std::exception& e) {
        ::unlink(socket_path_.c_str());
        return fail(std::string("cannot start: ") + e.what());
    }
    started_ = true;
    return true;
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
            [this] { return client_views(); });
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

// ---------------------------------------------------------------- control

std::string format_position(const PositionInfo& p) {
    std::string line = std::to_string(p.position);
    if (p.kind == proto::DeviceKind::key) {
        line += " key " + p.serial + " " + (p.label.empty() ? std::string("-") : p.label);
    } else {
        char id[16];
        std::snprintf(id, sizeof(id), "%04x:%04x", p.vendor_id, p.product_id);
        line += std::string(" foreign ") + id;
    }
    line += p.plugged ? " plugged" : " unplugged";
    return line;
}

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool ControlClient::connect(const std::string& socket_path, std::string& error) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    sockaddr_un addr{};
    if (!sockaddr_for(socket_path, addr)) {
        error = "socket path too long: " + socket_path;
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "socket: " + errno_text();
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
        error = "cannot reach vkeyd at " + socket_path + ": " + errno_text();
        ::close(fd);
        return false;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || !trusted_uid(cred.uid)) {
        error = socket_path + " is served by another user";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool ControlClient::call(std::vector<std::uint8_t>& reply, std::string& error) {
    if (fd_ < 0) {
        error = "not connected";
        return false;
    }
    const std::uint8_t op = tx_[4];
    if (!write_all(fd_, tx_.data(), tx_.size())) {
        error = "vkeyd closed the connection";
        return false;
    }
    if (!read_frame(fd_, reply, proto::kMaxReplyFrame, error)) return false;
    if (reply[0] != (op | proto::kReplyBit)) {
        error = "unexpected answer from vkeyd";
        return false;
    }
    return true;
}

bool ControlClient::list(std::vector<PositionInfo>& out, std::string& error) {
    out.clear();
    std::vector<std::uint8_t> reply;
    if (!ask(proto::Op::listpos, reply, error)) return false;
    proto::PayloadReader r(reply.data() + 1, reply.size() - 1);
    const std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        PositionInfo p;
        p.position = r.u32();
        p.kind = r.u8() == static_cast<std::uint8_t>(proto::DeviceKind::key) ? proto::DeviceKind::key
                                                                             : proto::DeviceKind::foreign;
        p.plugged = r.u8() != 0;
        p.serial = r.str();
        p.label = r.str();
        p.vendor_id = r.u16();
        p.product_id = r.u16();
        out.push_back(std::move(p));
    }
    if (!r.done()) {
        out.clear();
        error = "unreadable answer from vkeyd";
        return false;
    }
    return true;
}

bool ControlClient::plug_op(proto::Op op, std::uint32_t position, std::string& error) {
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(op);
    w.put_u32(position);
    w.finish();
    std::vector<std::uint8_t> reply;
    if (!call(reply, error)) return false;
    proto::PayloadReader r(reply.data() + 1, reply.size() - 1);
    const std::uint8_t ok = r.u8();
    if (!r.done()) {
        error = "unreadable answer from vkeyd";
        return false;
    }
    if (ok == 0) {
        error = "no device at position " + std::to_string(position);
        return false;
    }
    return true;
}

bool ControlClient::plug(std::uint32_t position, std::string& error) {
    return plug_op(proto::Op::plug, position, error);
}

bool ControlClient::unplug(std::uint32_t position, std::string& error) {
    return plug_op(proto::Op::unplug, position, error);
}

bool ControlClient::trace(const std::string& path, std::string& message) {
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(proto::Op::trace);
    w.put_str(path);
    w.finish();
    std::vector<std::uint8_t> reply;
    if (!call(reply, message)) return false;
    proto::PayloadReader r(reply.data() + 1, reply.size() - 1);
    const std::uint8_t ok = r.u8();
    message = r.str();
    if (!r.done()) {
        message = "unreadable answer from vkeyd";
        return false;
    }
    return ok != 0;
}

bool ControlClient::ask(proto::Op op, std::vector<std::uint8_t>& reply, std::string& error) {
    tx_.clear();
    proto::FrameWriter w(tx_);
    w.begin(op);
    w.finish();
    return call(reply, error);
}

bool ControlClient::clients(std::vector<Session::ClientView>& out, std::string& error) {
    out.clear();
    std::vector<std::uint8_t> reply;
    if (!ask(proto::Op::clients, reply, error)) return false;
    proto::PayloadReader r(reply.data() + 1, reply.size() - 1);
    const std::uint32_t n = r.u32();
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
        Session::ClientView c;
        c.id = r.u32();
        c.listings = r.u32();
        out.push_back(c);
    }
    if (!r.done()) {
        out.clear();
        error = "unreadable answer from vkeyd";
        return false;
    }
    return true;
}

int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string socket_path;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket") {
            if (!socket_path.empty() || i + 1 >= args.size() || args[i + 1].empty()) {
                err << "vkeyd ctl: --socket needs one value\n" << daemon_usage();
                return 2;
            }
            socket_path = args[++i];
        } else if (args[i] == "--help" || args[i] == "-h") {
            out << daemon_usage();
            return 0;
        } else {
            words.push_back(args[i]);
        }
    }
    const auto usage = [&](const std::string& why) {
        err << "vkeyd ctl: " << why << "\n" << daemon_usage();
        return 2;
    };
    if (words.empty()) return usage("missing command");
    const std::string& cmd = words[0];
    std::uint32_t position = 0;
    std::string trace_path;
    if (cmd == "list" || cmd == "clients") {
        if (words.size() != 1) return usage(cmd + " takes no argument");
    } else if (cmd == "plug" || cmd == "unplug") {
        if (words.size() != 2 || !parse_decimal(words[1], 0xFFFFFFFFu, position))
            return usage(cmd + " takes one POSITION (a number)");
    } else if (cmd == "trace") {
        if (words.size() != 2 || words[1].empty()) return usage("trace takes FILE or off");
        if (words[1] != "off") {
            // The daemon's working directory is not ours.
            std::error_code ec;
            const auto abs = std::filesystem::absolute(words[1], ec);
            trace_path = ec ? words[1] : abs.string();
        }
    } else {
        return usage("unknown command '" + cmd + "'");
    }

    if (socket_path.empty()) socket_path = zeph::vbus::default_socket_path();
    ControlClient client;
    std::string error;
    if (!client.connect(socket_path, error)) {
        err << "vkeyd ctl: " << error << "\n";
        return 1;
    }
    if (cmd == "list") {
        std::vector<PositionInfo> positions;
        if (!client.list(positions, error)) {
            err << "vkeyd ctl: " << error << "\n";
            return 1;
        }
        for (const auto& p : positions) out << format_position(p) << "\n";
        return 0;
    }
    if (cmd == "clients") {
        std::vector<Session::ClientView> all;
        if (!client.clients(all, error)) {
            err << "vkeyd ctl: " << error << "\n";
            return 1;
        }
        for (const auto& c : all) out << "client " << c.id << " listings " << c.listings << "\n";
        return 0;
    }
    if (cmd == "plug" || cmd == "unplug") {
        const bool ok = cmd == "plug" ? client.plug(position, error) : client.unplug(position, error);
        if (!ok) {
            err << "vkeyd ctl: " << error << "\n";
            return 1;
        }
        out << position << (cmd == "plug" ? " plugged\n" : " unplugged\n");
        return 0;
    }
    std::string message;
    const bool ok = client.trace(trace_path, message);
    (ok ? out : err) << (ok ? "" : "vkeyd ctl: ") << message << "\n";
    return ok ? 0 : 1;
}

}  // namespace vkey
