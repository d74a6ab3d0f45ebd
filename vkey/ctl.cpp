#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>

#include "platform/vbus/vbus_path.h"
#include "vkey/daemon.h"
#include "vkey/socket_io.h"

namespace vkey {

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

namespace {

struct CtlRequest {
    std::string socket_path;
    std::string cmd;
    std::uint32_t position = 0;
    std::string trace_path;  // empty: trace off
};

// Reads the arguments into `req`. Returns -1 when there is a command to
// run, else the exit code.
int parse_ctl(const std::vector<std::string>& args, CtlRequest& req, std::ostream& out, std::ostream& err) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--socket") {
            if (!req.socket_path.empty() || i + 1 >= args.size() || args[i + 1].empty()) {
                err << "vkeyd ctl: --socket needs one value (see vkeyd --help)\n";
                return 2;
            }
            req.socket_path = args[++i];
        } else if (args[i] == "--help" || args[i] == "-h") {
            out << daemon_usage();
            return 0;
        } else {
            words.push_back(args[i]);
        }
    }
    const auto usage = [&](const std::string& why) {
        err << "vkeyd ctl: " << why << " (see vkeyd --help)\n";
        return 2;
    };
    if (words.empty()) return usage("missing command");
    const std::string& cmd = words[0];
    req.cmd = cmd;
    if (cmd == "list" || cmd == "clients") {
        if (words.size() != 1) return usage(cmd + " takes no argument");
    } else if (cmd == "plug" || cmd == "unplug") {
        if (words.size() != 2 || !parse_decimal(words[1], 0xFFFFFFFFu, req.position))
            return usage(cmd + " takes one POSITION (a number)");
    } else if (cmd == "trace") {
        if (words.size() != 2 || words[1].empty()) return usage("trace takes FILE or off");
        if (words[1] != "off") {
            // The daemon's working directory is not ours.
            std::error_code ec;
            const auto abs = std::filesystem::absolute(words[1], ec);
            req.trace_path = ec ? words[1] : abs.string();
        }
    } else {
        return usage("unknown command '" + cmd + "'");
    }
    return -1;
}

int perform_ctl(ControlClient& client, const CtlRequest& req, std::ostream& out, std::ostream& err) {
    const std::string& cmd = req.cmd;
    std::string error;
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
        const bool ok = cmd == "plug" ? client.plug(req.position, error) : client.unplug(req.position, error);
        if (!ok) {
            err << "vkeyd ctl: " << error << "\n";
            return 1;
        }
        out << req.position << (cmd == "plug" ? " plugged\n" : " unplugged\n");
        return 0;
    }
    std::string message;
    const bool ok = client.trace(req.trace_path, message);
    (ok ? out : err) << (ok ? "" : "vkeyd ctl: ") << message << "\n";
    return ok ? 0 : 1;
}

}  // namespace

int run_ctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    CtlRequest req;
    if (const int code = parse_ctl(args, req, out, err); code >= 0) return code;
    if (req.socket_path.empty()) req.socket_path = zeph::vbus::default_socket_path();
    ControlClient client;
    std::string error;
    if (!client.connect(req.socket_path, error)) {
        err << "vkeyd ctl: " << error << "\n";
        return 1;
    }
    return perform_ctl(client, req, out, err);
}

}  // namespace vkey

