// Clients that misbehave, die or are not welcome: the daemon drops them and
// goes on serving everybody else.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/daemon_util.h"
#include "platform/virtual/bus_client.h"

namespace zeph::test {
namespace {

namespace proto = vkey::proto;

Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes open_frame(const std::string& path) {
    Bytes f;
    proto::FrameWriter w(f);
    w.begin(proto::Op::open);
    w.put_str(path);
    w.finish();
    return f;
}

struct Malformed {
    const char* name;
    Bytes bytes;
    const char* logged;  // part of the reason in the daemon's log
};

TEST(VkeydFaults, MalformedFrameDropsOnlyThatClient) {
    const std::uint8_t list = static_cast<std::uint8_t>(proto::Op::list);
    const std::uint8_t open = static_cast<std::uint8_t>(proto::Op::open);
    const std::uint8_t close = static_cast<std::uint8_t>(proto::Op::close);
    const std::uint8_t get = static_cast<std::uint8_t>(proto::Op::get_feature);
    const std::uint8_t set = static_cast<std::uint8_t>(proto::Op::set_feature);
    const Malformed cases[] = {
        {"zero length", le32(0), "length 0"},
        {"over the limit", cat(le32(proto::kMaxRequestFrame + 1), Bytes(64, 0)), "length 8193"},
        {"huge length", le32(0xFFFFFFFF), "length 4294967295"},
        {"unknown opcode", frame(0x7F, {}), "unknown opcode 0x7f"},
        {"a reply opcode", frame(list | proto::kReplyBit, {}), "unknown opcode 0x81"},
        {"LIST with a trailing byte", frame(list, {0}), "bad payload for LIST"},
        {"OPEN string longer than the frame", frame(open, {10, 0, 'a', 'b'}), "bad payload for OPEN"},
        {"OPEN without its string", frame(open, {1}), "bad payload for OPEN"},
        {"CLOSE with five bytes", frame(close, {1, 0, 0, 0, 0}), "bad payload for CLOSE"},
        {"SET_FEATURE without a handle", frame(set, {1, 0}), "bad payload for SET_FEATURE"},
        {"GET_FEATURE short", frame(get, {1, 0, 0, 0, 0, 8, 0, 0}), "bad payload for GET_FEATURE"},
        {"PLUG short", frame(static_cast<std::uint8_t>(proto::Op::plug), {0}), "bad payload for PLUG"},
        {"TRACE with a trailing byte", frame(static_cast<std::uint8_t>(proto::Op::trace), {0, 0, 0}),
         "bad payload for TRACE"},
    };

    VkDaemon d({"--key", "serial=A"}, daemon_options());
    UnixSocketClient good;
    DevHandle h = good.open(key_paths(good).at(0));
    ASSERT_TRUE(get_challenge(good, h).ok);
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient bystander(d.socket_path());
        RawClient bad(d.socket_path());
        ASSERT_TRUE(bad.connected());
        // The bad client first does something sound, with a handle open.
        ASSERT_TRUE(bad.send(open_frame(key_paths(good).at(0))));
        ASSERT_FALSE(bad.reply().empty());
        ASSERT_TRUE(bad.send(c.bytes));
        EXPECT_TRUE(bad.closed_by_peer());
        EXPECT_NE(d.log().find(c.logged), std::string::npos) << d.log();
        EXPECT_TRUE(get_challenge(good, h).ok);
        ASSERT_TRUE(bystander.send(frame(list, {})));
        const Bytes r = bystander.reply();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[0], list | proto::kReplyBit);
    }
    EXPECT_TRUE(d.running());
}

TEST(VkeydFaults, RequestsThatAreWellFormedButWrongAreRefusedNotDropped) {
    VkDaemon d({"--key", "serial=A", "--foreign", "1234:5678"}, daemon_options());
    RawClient c(d.socket_path());
    const auto ask = [&](std::uint8_t op, const Bytes& payload) {
        EXPECT_TRUE(c.send(frame(op, payload)));
        return c.reply();
    };
    const std::uint8_t get = static_cast<std::uint8_t>(proto::Op::get_feature);
    const std::uint8_t set = static_cast<std::uint8_t>(proto::Op::set_feature);
    const std::uint8_t failed = static_cast<std::uint8_t>(proto::Status::failed);
    // Unknown handle, zero or oversized read, empty report, position off the bus.
    EXPECT_EQ(ask(get, {9, 0, 0, 0, 0, 8, 0, 0, 32}), (Bytes{get | proto::kReplyBit, failed}));
    EXPECT_EQ(ask(set, {9, 0, 0, 0, 1, 2, 3}), (Bytes{set | proto::kReplyBit, failed}));
    EXPECT_EQ(ask(static_cast<std::uint8_t>(proto::Op::feature_length), {9, 0, 0, 0}),
              (Bytes{0x84, 0xFF, 0xFF, 0xFF, 0xFF}));
    const Bytes opened = ask(static_cast<std::uint8_t>(proto::Op::open), cat({6, 0}, Bytes{'n', 'o', 'w', 'h', 'e', 'r'}));
    EXPECT_EQ(opened, (Bytes{0x82, 0, 0, 0, 0}));
    EXPECT_EQ(ask(static_cast<std::uint8_t>(proto::Op::plug), le32(2)), (Bytes{0x90, 0}));
    EXPECT_EQ(ask(static_cast<std::uint8_t>(proto::Op::close), le32(77)), (Bytes{0x83}));

    UnixSocketClient bus;
    DevHandle h = bus.open(key_paths(bus).at(0));
    Bytes buf(2048, 0);
    EXPECT_EQ(bus.get_feature(h, buf.data(), 0), ReadStatus::failed);
    EXPECT_EQ(bus.get_feature(h, buf.data(), proto::kMaxFeatureCap + 1), ReadStatus::failed);
    EXPECT_FALSE(bus.set_feature(h, buf.data(), 0));
    EXPECT_TRUE(get_challenge(bus, h).ok);
    EXPECT_TRUE(d.running());
}

TEST(VkeydFaults, ClientKilledMidCommandLeavesTheKeyServingOthers) {
    VkDaemon d({"--key", "serial=A"}, daemon_options());
    UnixSocketClient bus;
    const std::string path = key_paths(bus).at(0);

    // Each child dies at another point of an exchange with the same key.
    enum Death { after_write, before_reply, mid_frame };
    for (Death death : {after_write, before_reply, mid_frame}) {
        SCOPED_TRACE(static_cast<int>(death));
        const pid_t kid = ::fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            RawClient raw(vbus_socket_path());
            if (!raw.send(open_frame(path))) ::_exit(1);
            const Bytes opened = raw.reply();
            if (opened.size() != 5) ::_exit(2);
            const Bytes report = command_report(0x80, 0x50, 0, 0, {}, 8);
            Bytes f;
            proto::FrameWriter w(f);
            w.begin(proto::Op::set_feature);
            w.put_bytes(opened.data() + 1, 4);  // the handle id
            w.put_bytes(report.data(), report.size());
            w.finish();
            if (death == mid_frame) f.resize(f.size() / 2);
            raw.send(f);
            // The key has the command; its answer is never fetched.
            if (death == after_write) raw.reply();
            ::raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFSIGNALED(status));

        DevHandle h = bus.open(path);
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 3; ++i) {
            const Answer a = get_challenge(bus, h);
            ASSERT_TRUE(a.ok);
            EXPECT_EQ(a.sw, 0);
            EXPECT_EQ(a.data.size(), 8u);
        }
        bus.close(h);
    }
    EXPECT_TRUE(d.running());
}

// Root can become another user and knock.
TEST(VkeydFaults, OtherUsersAreRefusedOnTheSocketAndOnTheTcpPort) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A free loopback port for the daemon.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(probe);

    VkDaemon d({"--key", "serial=A"}, daemon_options({"--tcp", "127.0.0.1:" + std::to_string(port)}));
    // Open the way to the socket so that only the daemon's own check stands.
    ASSERT_EQ(::chmod(d.dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(d.socket_path().c_str(), 0666), 0);

    const auto knock = [&](bool tcp) {
        int fd;
        if (tcp) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
                ::close(fd);
                return -1;
            }
        } else {
            RawClient unix_client(d.socket_path());
            if (!unix_client.connected()) return -1;
            fd = ::dup(unix_client.fd());
        }
        RawClient c(fd);
        if (!c.send(frame(static_cast<std::uint8_t>(proto::Op::list), {}))) return 0;
        return c.reply(2000).empty() ? 0 : 1;
    };
    // This user is served on both.
    EXPECT_EQ(knock(false), 1);
    EXPECT_EQ(knock(true), 1);
    for (bool tcp : {false, true}) {
        const pid_t kid = ::fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
            ::_exit(knock(tcp) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (tcp ? "tcp" : "unix") << " status " << status;
    }
    EXPECT_NE(d.log().find("refused a client of uid 65534"), std::string::npos) << d.log();
}

}  // namespace
}  // namespace zeph::test
