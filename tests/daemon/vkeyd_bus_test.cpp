// The virtual bus client against a real vkeyd: what the library sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "daemon/daemon_util.h"
#include "platform/virtual/bus_client.h"

namespace zeph::test {
namespace {

bool contains(const Bytes& hay, const std::string& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Answer device_info(HidBus& bus, DevHandle h) { return exchange(bus, h, command_report(0x80, 0x04, 0, 0, {}, 0x011E)); }

TEST(VkeydBus, ListsDevicesInCommandLineOrderAndTalksToEachKey) {
    VkDaemon d({"--key", "serial=SN-FIRST,label=one", "--foreign", "046d:c52b", "--key", "serial=SN-SECOND"},
               daemon_options());
    UnixSocketClient bus;  // finds the daemon through ZEPHSKF_VBUS
    const auto all = bus.list();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].vendor_id, kKeyVid);
    EXPECT_EQ(all[0].product_id, kKeyPid);
    EXPECT_EQ(all[1].vendor_id, 0x046d);
    EXPECT_EQ(all[1].product_id, 0xc52b);
    EXPECT_EQ(all[2].vendor_id, kKeyVid);

    // Positions 0 and 1 among the keys are the first and the second key.
    const char* serials[] = {"SN-FIRST", "SN-SECOND"};
    const auto keys = key_paths(bus);
    ASSERT_EQ(keys.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        DevHandle h = bus.open(keys[i]);
        ASSERT_NE(h, nullptr);
        ASSERT_NE(h, invalid_handle());
        EXPECT_GT(bus.feature_report_length(h), 0);
        const Answer challenge = get_challenge(bus, h);
        ASSERT_TRUE(challenge.ok);
        EXPECT_EQ(challenge.sw, 0);
        EXPECT_EQ(challenge.data.size(), 8u);
        const Answer info = device_info(bus, h);
        ASSERT_TRUE(info.ok);
        EXPECT_EQ(info.sw, 0);
        EXPECT_TRUE(contains(info.data, serials[i])) << "key " << i;
        bus.close(h);
    }
}

TEST(VkeydBus, HandlesAreDistinctAndFailOnceClosed) {
    VkDaemon d({"--key", "serial=A"}, daemon_options());
    UnixSocketClient bus;
    const auto keys = key_paths(bus);
    ASSERT_EQ(keys.size(), 1u);
    DevHandle a = bus.open(keys[0]);
    DevHandle b = bus.open(keys[0]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(bus.open("no-such-path"), nullptr);
    bus.close(a);
    EXPECT_EQ(bus.feature_report_length(a), -1);
    EXPECT_FALSE(get_challenge(bus, a).ok);
    EXPECT_TRUE(get_challenge(bus, b).ok);
    bus.close(b);
}

TEST(VkeydBus, UnpluggedKeyFailsAtOnceAndComesBackWhenPlugged) {
    VkDaemon d({"--key", "serial=A", "--foreign", "1234:5678", "--key", "serial=B"}, daemon_options());
    UnixSocketClient bus;
    auto keys = key_paths(bus);
    ASSERT_EQ(keys.size(), 2u);
    DevHandle hb = bus.open(keys[1]);
    ASSERT_TRUE(get_challenge(bus, hb).ok);

    d.unplug(2);
    EXPECT_EQ(bus.list().size(), 2u);
    ASSERT_EQ(key_paths(bus).size(), 1u);
    const auto t0 = std::chrono::steady_clock::now();
    Bytes report = command_report(0x80, 0x50, 0, 0, {}, 8);
    Bytes buf(2048, 0);
    buf[0] = 32;
    const bool wrote = bus.set_feature(hb, report.data(), report.size());
    const ReadStatus read = bus.get_feature(hb, buf.data(), buf.size());
    EXPECT_FALSE(wrote && read == ReadStatus::ok);
    EXPECT_NE(read, ReadStatus::not_ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

    const auto pos = d.positions();
    ASSERT_EQ(pos.size(), 3u);
    EXPECT_TRUE(pos[0].plugged);
    EXPECT_FALSE(pos[2].plugged);

    d.plug(2);
    keys = key_paths(bus);
    ASSERT_EQ(keys.size(), 2u);
    bus.close(hb);
    hb = bus.open(keys[1]);
    EXPECT_TRUE(get_challenge(bus, hb).ok);
    EXPECT_THROW(d.unplug(7), std::runtime_error);
}

TEST(VkeydBus, DaemonGoneFailsOldHandlesAndTheClientReconnects) {
    VkDaemon d({"--key", "serial=A"}, daemon_options());
    UnixSocketClient bus;
    DevHandle h = bus.open(key_paths(bus).at(0));
    ASSERT_TRUE(get_challenge(bus, h).ok);

    d.kill();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(get_challenge(bus, h).ok);
    EXPECT_EQ(bus.feature_report_length(h), -1);
    EXPECT_TRUE(bus.list().empty());
    EXPECT_EQ(bus.open("anything"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

    d.start();
    // A handle of the old connection never reaches the new daemon.
    EXPECT_FALSE(get_challenge(bus, h).ok);
    bus.close(h);
    const auto keys = key_paths(bus);
    ASSERT_EQ(keys.size(), 1u);
    DevHandle h2 = bus.open(keys[0]);
    EXPECT_NE(h2, h);
    EXPECT_TRUE(get_challenge(bus, h2).ok);

    // A restart while connected: the first call after it reconnects by itself.
    d.restart();
    EXPECT_EQ(key_paths(bus).size(), 1u);
    EXPECT_FALSE(get_challenge(bus, h2).ok);
}

TEST(VkeydBus, SocketPathComesFromTheEnvironmentAndFollowsIt) {
    VkDaemon one({"--key", "serial=A"}, daemon_options());
    VkDaemon two({"--key", "serial=A", "--key", "serial=B"}, daemon_options());  // now ZEPHSKF_VBUS
    EXPECT_EQ(vbus_socket_path(), two.socket_path());
    UnixSocketClient bus;
    EXPECT_EQ(bus.list().size(), 2u);
    ::setenv("ZEPHSKF_VBUS", one.socket_path().c_str(), 1);
    EXPECT_EQ(bus.list().size(), 1u);
    // A fixed path ignores the environment.
    UnixSocketClient fixed(two.socket_path());
    EXPECT_EQ(fixed.list().size(), 2u);
    ::setenv("ZEPHSKF_VBUS", two.socket_path().c_str(), 1);
}

TEST(VkeydBus, TwoClientProcessesAtOnce) {
    VkDaemon d({"--key", "serial=A", "--key", "serial=B"}, daemon_options());
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            UnixSocketClient bus;
            const auto keys = key_paths(bus);
            if (keys.size() != 2) ::_exit(10);
            DevHandle h = bus.open(keys[static_cast<std::size_t>(k)]);
            if (h == nullptr) ::_exit(11);
            for (int i = 0; i < 200; ++i) {
                const Answer a = get_challenge(bus, h);
                if (!a.ok || a.sw != 0 || a.data.size() != 8) ::_exit(12);
                if (i % 50 == 0 && key_paths(bus).size() != 2) ::_exit(13);
            }
            bus.close(h);
            ::_exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
}

TEST(VkeydBus, SigtermWithClientsConnectedExitsCleanlyAndRemovesTheSocket) {
    VkDaemon d({"--key", "serial=A"}, daemon_options());
    UnixSocketClient bus;
    DevHandle h = bus.open(key_paths(bus).at(0));
    ASSERT_TRUE(get_challenge(bus, h).ok);
    RawClient idle(d.socket_path());
    ASSERT_TRUE(idle.connected());
    RawClient half(d.socket_path());
    ASSERT_TRUE(half.send({0x09, 0x00}));  // half a length field

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    struct stat st{};
    EXPECT_NE(::stat(d.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(idle.closed_by_peer(5000));
    EXPECT_FALSE(get_challenge(bus, h).ok);
}

}  // namespace
}  // namespace zeph::test
