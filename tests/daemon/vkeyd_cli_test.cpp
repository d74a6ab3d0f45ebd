// vkeyd's command line, its socket's place and rights, `vkeyd ctl` and the trace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/daemon_util.h"
#include "platform/virtual/bus_client.h"
#include "vkey/daemon.h"

namespace zeph::test {
namespace {

std::vector<std::string> keys(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("--key");
        out.push_back("serial=K" + std::to_string(i));
    }
    return out;
}

TEST(VkeydCli, ParsesDevicesInOrder) {
    vkey::DaemonOptions o;
    std::string error;
    ASSERT_TRUE(vkey::parse_daemon_args({"--socket", "/tmp/s", "--key", "serial=A,label=My Key,state=/tmp/a.json",
                                         "--foreign", "046D:c52b", "--tcp", "127.1.2.3:17513", "--key", "serial=B",
                                         "--trace", "/tmp/t"},
                                        o, error))
        << error;
    EXPECT_EQ(o.socket_path, "/tmp/s");
    EXPECT_EQ(o.trace_file, "/tmp/t");
    EXPECT_TRUE(o.tcp);
    EXPECT_EQ(o.tcp_addr, 0x7F010203u);
    EXPECT_EQ(o.tcp_port, 17513);
    ASSERT_EQ(o.devices.size(), 3u);
    EXPECT_TRUE(o.devices[0].is_key);
    EXPECT_EQ(o.devices[0].serial, "A");
    EXPECT_EQ(o.devices[0].label, "My Key");
    EXPECT_EQ(o.devices[0].state_file, "/tmp/a.json");
    EXPECT_FALSE(o.devices[1].is_key);
    EXPECT_EQ(o.devices[1].vendor_id, 0x046d);
    EXPECT_EQ(o.devices[1].product_id, 0xc52b);
    EXPECT_EQ(o.devices[2].serial, "B");
    EXPECT_TRUE(vkey::parse_daemon_args(keys(10), o, error)) << error;
    EXPECT_TRUE(vkey::parse_daemon_args({}, o, error)) << "an empty bus is a bus without keys";
}

TEST(VkeydCli, RefusesBadArguments) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--bogus"}, "unknown argument '--bogus'"},
        {{"serial=A"}, "unknown argument 'serial=A'"},
        {{"--key"}, "--key needs a value"},
        {{"--socket", ""}, "--socket needs a value"},
        {{"--key", "label=x"}, "serial=SN is required"},
        {{"--key", "serial="}, "serial=SN is required"},
        {{"--key", "serial=A,colour=red"}, "unknown setting 'colour'"},
        {{"--key", "serial=A,serial=B"}, "serial given twice"},
        {{"--key", "serial=A,label"}, "expected NAME=VALUE"},
        {{"--key", "serial=A,state="}, "state= needs a file name"},
        {{"--key", "serial=" + std::string(33, 'x')}, "at most 32"},
        {{"--key", "serial=A\tB"}, "printable"},
        {{"--key", "serial=A", "--key", "serial=A"}, "two keys with serial number A"},
        {{"--key", "serial=A,state=/tmp/s", "--key", "serial=B,state=/tmp/./s"}, "two keys with state file"},
        {{"--foreign", "046d"}, "expected VID:PID"},
        {{"--foreign", "046d:c52bb"}, "expected VID:PID"},
        {{"--foreign", "0x46d:c52b"}, "expected VID:PID"},
        {{"--foreign", "g46d:c52b"}, "expected VID:PID"},
        {{"--tcp", "0.0.0.0:17513"}, "loopback only"},
        {{"--tcp", "10.0.0.1:17513"}, "loopback only"},
        {{"--tcp", "127.0.0.1"}, "loopback only"},
        {{"--tcp", "127.0.0.1:0"}, "loopback only"},
        {{"--tcp", "127.0.0.1:65536"}, "loopback only"},
        {{"--tcp", "127.0.0.256:80"}, "loopback only"},
        {{"--tcp", "127.0.0:80"}, "loopback only"},
        {{"--tcp", "127.0.0.1.5:80"}, "loopback only"},
        {{"--tcp", "localhost:80"}, "loopback only"},
        {{"--tcp", "127.0.0.1:1", "--tcp", "127.0.0.1:2"}, "--tcp given twice"},
        {{"--socket", "/a", "--socket", "/b"}, "--socket given twice"},
        {{"--trace", "/a", "--trace", "/b"}, "--trace given twice"},
        {keys(11), "at most 10 keys"},
    };
    for (const auto& c : cases) {
        vkey::DaemonOptions o;
        std::string error;
        EXPECT_FALSE(vkey::parse_daemon_args(c.args, o, error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << "got: " << error;
    }
}

TEST(VkeydCli, BadArgumentsExitTwoWithTheReason) {
    const std::string vkeyd = vkeyd_binary();
    std::string out;
    EXPECT_EQ(run_vkeyd(vkeyd, {"--key", "serial=A", "--tcp", "192.168.1.1:80"}, &out), 2);
    EXPECT_NE(out.find("loopback only"), std::string::npos) << out;
    EXPECT_NE(out.find("see vkeyd --help"), std::string::npos) << out;
    EXPECT_EQ(out.find("usage: vkeyd"), std::string::npos) << "one line, not the whole usage: " << out;
    EXPECT_EQ(run_vkeyd(vkeyd, keys(11), &out), 2);
    EXPECT_NE(out.find("at most 10 keys"), std::string::npos) << out;
    EXPECT_EQ(run_vkeyd(vkeyd, {"ctl", "frobnicate"}, &out), 2);
    EXPECT_NE(out.find("unknown command 'frobnicate'"), std::string::npos) << out;
    EXPECT_EQ(run_vkeyd(vkeyd, {"ctl", "plug", "x1"}, &out), 2);
    EXPECT_EQ(run_vkeyd(vkeyd, {"ctl", "--socket", "/nonexistent/vkeyd.sock", "list"}, &out), 1);
    EXPECT_NE(out.find("cannot reach vkeyd at /nonexistent/vkeyd.sock"), std::string::npos) << out;
}

TEST(VkeydCli, UnusableStateFileStopsTheStartWithItsName) {
    char tmpl[] = "/tmp/zeph-state-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "{ not a state", 13), 13);
    ::close(fd);
    std::string out;
    const std::string sock = std::string(tmpl) + ".sock";
    EXPECT_EQ(run_vkeyd(vkeyd_binary(), {"--socket", sock, "--key", std::string("serial=A,state=") + tmpl}, &out), 1);
    EXPECT_NE(out.find(tmpl), std::string::npos) << out;
    struct stat st{};
    EXPECT_NE(::stat(sock.c_str(), &st), 0);
    ::unlink(tmpl);
}

// The per-user default socket, in process: the daemon and the client agree
// on it, and the directory must be this user's alone.
class DefaultSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zeph-xdg-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        runtime_ = tmpl;
        save("XDG_RUNTIME_DIR", had_xdg_, old_xdg_);
        save("ZEPHSKF_VBUS", had_vbus_, old_vbus_);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::unsetenv("ZEPHSKF_VBUS");
    }
    void TearDown() override {
        restore("XDG_RUNTIME_DIR", had_xdg_, old_xdg_);
        restore("ZEPHSKF_VBUS", had_vbus_, old_vbus_);
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }
    static void save(const char* name, bool& had, std::string& old) {
        const char* v = std::getenv(name);
        had = v != nullptr;
        if (had) old = v;
    }
    static void restore(const char* name, bool had, const std::string& old) {
        if (had) ::setenv(name, old.c_str(), 1);
        else ::unsetenv(name);
    }
    static vkey::DaemonOptions one_key() {
        vkey::DaemonOptions o;
        vkey::DeviceSpec k;
        k.serial = "A";
        o.devices.push_back(k);
        return o;
    }
    std::string runtime_;
    bool had_xdg_ = false, had_vbus_ = false;
    std::string old_xdg_, old_vbus_;
};

TEST_F(DefaultSocket, IsCreatedPrivateAndFoundByTheClient) {
    const std::string dir = runtime_ + "/zephskf";
    const std::string sock = dir + "/vkeyd.sock";
    EXPECT_EQ(vbus_socket_path(), sock);
    {
        vkey::Daemon d(one_key());
        std::string error;
        ASSERT_TRUE(d.start(error)) << error;
        EXPECT_EQ(d.socket_path(), sock);
        struct stat st{};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(sock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u);

        UnixSocketClient bus;
        EXPECT_EQ(key_paths(bus).size(), 1u);

        // A second daemon never takes over a live socket.
        vkey::Daemon second(one_key());
        EXPECT_FALSE(second.start(error));
        EXPECT_NE(error.find("another vkeyd is listening"), std::string::npos) << error;
        d.stop();
        EXPECT_NE(::stat(sock.c_str(), &st), 0);
    }

    // Without XDG_RUNTIME_DIR the socket sits in /tmp, named after the user.
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(vbus_socket_path(), "/tmp/zephskf-" + std::to_string(::getuid()) + "/vkeyd.sock");
}

TEST_F(DefaultSocket, RefusesADirectoryOthersCanUseOrAFileInTheWay) {
    const std::string dir = runtime_ + "/zephskf";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string error;
    {
        vkey::Daemon d(one_key());
        EXPECT_FALSE(d.start(error));
        EXPECT_NE(error.find("open to other users (mode 755"), std::string::npos) << error;
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        vkey::Daemon d(one_key());
        EXPECT_FALSE(d.start(error));
        EXPECT_NE(error.find("belongs to another user (uid 65534)"), std::string::npos) << error;
        ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    }
    std::ofstream(dir + "/vkeyd.sock") << "not a socket";
    {
        vkey::Daemon d(one_key());
        EXPECT_FALSE(d.start(error));
        EXPECT_NE(error.find("exists and is not a socket"), std::string::npos) << error;
    }
    std::filesystem::remove(dir + "/vkeyd.sock");
    vkey::Daemon d(one_key());
    EXPECT_TRUE(d.start(error)) << error;
}

TEST(VkeydCtl, ListsPlugsAndUnplugs) {
    VkDaemon d({"--key", "serial=SN-A,label=one", "--foreign", "046d:c52b", "--key", "serial=SN-B,label=Key two"},
               daemon_options());
    const auto ctl = [&](std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), {"ctl", "--socket", d.socket_path()});
        return run_vkeyd(d.binary(), args, &out);
    };
    std::string out;
    ASSERT_EQ(ctl({"list"}, out), 0) << out;
    EXPECT_EQ(out, "0 key SN-A one plugged\n1 foreign 046d:c52b plugged\n2 key SN-B Key two plugged\n");
    ASSERT_EQ(ctl({"unplug", "2"}, out), 0) << out;
    EXPECT_EQ(out, "2 unplugged\n");
    ASSERT_EQ(ctl({"list"}, out), 0) << out;
    EXPECT_EQ(out, "0 key SN-A one plugged\n1 foreign 046d:c52b plugged\n2 key SN-B Key two unplugged\n");
    UnixSocketClient bus;
    EXPECT_EQ(key_paths(bus).size(), 1u);
    ASSERT_EQ(ctl({"plug", "2"}, out), 0) << out;
    EXPECT_EQ(out, "2 plugged\n");
    EXPECT_EQ(key_paths(bus).size(), 2u);
    EXPECT_EQ(ctl({"plug", "3"}, out), 1);
    EXPECT_NE(out.find("no device at position 3"), std::string::npos) << out;

    vkey::PositionInfo blank;
    blank.position = 4;
    blank.serial = "S";
    EXPECT_EQ(vkey::format_position(blank), "4 key S - unplugged");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(VkeydCtl, TraceHasOneLinePerCommandAndCanBeSwitched) {
    char tmpl[] = "/tmp/zeph-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};
    const std::string first = dir + "/first.trace", second = dir + "/second.trace";
    VkDaemon traced({"--key", "serial=A"}, daemon_options({"--trace", first}));
    UnixSocketClient bus;
    DevHandle h = bus.open(key_paths(bus).at(0));
    ASSERT_TRUE(get_challenge(bus, h).ok);
    // Written as it happens, while the daemon runs.
    std::string t = read_file(first);
    EXPECT_EQ(t.rfind("0 80 50 00 00 0 8 0000", 0), 0u) << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;

    std::string out;
    ASSERT_EQ(run_vkeyd(traced.binary(), {"ctl", "--socket", traced.socket_path(), "trace", "off"}, &out), 0) << out;
    ASSERT_TRUE(get_challenge(bus, h).ok);
    EXPECT_EQ(read_file(first), t);

    ASSERT_EQ(run_vkeyd(traced.binary(), {"ctl", "--socket", traced.socket_path(), "trace", second}, &out), 0) << out;
    ASSERT_TRUE(exchange(bus, h, command_report(0x80, 0x04, 0, 0, {}, 0x011E)).ok);
    t = read_file(second);
    EXPECT_EQ(t.rfind("0 80 04 00 00 0 286 ", 0), 0u) << t;
    struct stat st{};
    ASSERT_EQ(::stat(second.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    EXPECT_EQ(run_vkeyd(traced.binary(), {"ctl", "--socket", traced.socket_path(), "trace", "/nonexistent/dir/t"}, &out),
              1);
    EXPECT_NE(out.find("cannot open trace file"), std::string::npos) << out;
}

TEST(VkeydCtl, ServesTheLoopbackTcpPort) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(probe);
    VkDaemon d({"--key", "serial=A", "--foreign", "1:2"},
               daemon_options({"--tcp", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    RawClient c(fd);
    ASSERT_TRUE(c.send(frame(static_cast<std::uint8_t>(vkey::proto::Op::list), {})));
    const Bytes r = c.reply();
    ASSERT_GE(r.size(), 5u);
    EXPECT_EQ(vkey::proto::read_le32(r.data() + 1), 2u);
}

}  // namespace
}  // namespace zeph::test
