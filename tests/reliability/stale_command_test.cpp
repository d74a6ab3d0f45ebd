// A client killed with its command still on the way to vkeyd has lost the
// library's lock to the next process: the command must not run after the
// next holder's. The way is made long on purpose: a proxy between the client
// and vkeyd holds back the command's last byte, and keeps the connection
// open after the client has died, as a dying process's socket does for a
// moment after the kernel has handed its lock on.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/posix.h"
#include "platform/vbus/protocol.h"
#include "platform/virtual/bus_client.h"
#include "support/vk_daemon.h"
#include "vkey/socket_io.h"

namespace zeph::rel {
namespace {

using namespace std::chrono_literals;
namespace proto = vkey::proto;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) { return vkey::read_up_to(fd, p, n) == n; }

// Frames that carry no command for the key.
bool carries_no_command(std::uint8_t op) {
    switch (static_cast<proto::Op>(op)) {
    case proto::Op::list: case proto::Op::open: case proto::Op::close:
    case proto::Op::feature_length: case proto::Op::get_feature:
        return true;
    default:
        return false;
    }
}

// One client's way to vkeyd. The first frame that carries a command goes up
// without its last byte until let_go().
class HoldingProxy {
public:
    explicit HoldingProxy(const std::string& upstream) : upstream_path_(upstream) {
        char tmpl[] = "/tmp/zephskf-stale-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/s";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        up_thread_ = std::thread([this] { pass_up(); });
    }
    ~HoldingProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        if (up_ >= 0) ::shutdown(up_, SHUT_RDWR);
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        up_thread_.join();
        if (down_thread_.joinable()) down_thread_.join();
        for (int fd : {listener_, up_, client_})
            if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

    // Whether the held frame, all but its last byte, has gone up.
    bool wait_held(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [this] { return held_; });
    }

    // Sends the last byte and waits until vkeyd has answered the frame or
    // dropped the connection.
    bool let_go(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(mu_);
        if (!held_ || !vkey::write_all(up_, &last_byte_, 1)) return false;
        ++sent_;
        return cv_.wait_for(g, limit, [this] { return answered_ >= sent_ || up_closed_; });
    }

private:
    void pass_up() {
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client_ < 0) return;
        up_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, upstream_path_.c_str(), upstream_path_.size() + 1);
        if (::connect(up_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        down_thread_ = std::thread([this] { pass_down(); });
        bool holding = false;
        std::vector<std::uint8_t> frame;
        for (;;) {
            std::uint8_t len[4];
            if (!read_exact(client_, len, 4)) break;
            const std::uint32_t n = proto::read_le32(len);
            if (!proto::frame_length_ok(n, proto::kMaxRequestFrame)) break;
            frame.assign(len, len + 4);
            frame.resize(4 + n);
            if (!read_exact(client_, frame.data() + 4, n)) break;
            std::lock_guard<std::mutex> g(mu_);
            if (holding) break;  // the client waits for the held frame's answer
            if (!carries_no_command(frame[4])) {
                holding = true;
                last_byte_ = frame.back();
                frame.pop_back();
            }
            if (!vkey::write_all(up_, frame.data(), frame.size())) break;
            if (holding) {
                held_ = true;
                cv_.notify_all();
            } else {
                ++sent_;
            }
        }
        // The client is gone: its connection to vkeyd stays open.
    }

    void pass_down() {
        std::vector<std::uint8_t> frame;
        for (;;) {
            std::uint8_t len[4];
            if (!read_exact(up_, len, 4)) break;
            const std::uint32_t n = proto::read_le32(len);
            if (!proto::frame_length_ok(n, proto::kMaxReplyFrame)) break;
            frame.assign(len, len + 4);
            frame.resize(4 + n);
            if (!read_exact(up_, frame.data() + 4, n)) break;
            (void)vkey::write_all(client_, frame.data(), frame.size());  // fails once the client is dead
            std::lock_guard<std::mutex> g(mu_);
            ++answered_;
            cv_.notify_all();
        }
        std::lock_guard<std::mutex> g(mu_);
        up_closed_ = true;
        cv_.notify_all();
    }

    std::string upstream_path_, dir_, path_;
    int listener_ = -1, client_ = -1, up_ = -1;
    std::thread up_thread_, down_thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, up_closed_ = false;
    std::uint8_t last_byte_ = 0;
    int sent_ = 0, answered_ = 0;
};

// The get-challenge command report: every answer is new random bytes.
std::array<std::uint8_t, 65> challenge_report() {
    std::array<std::uint8_t, 65> r{};
    r[0] = 1;
    r[4] = 0x80;
    r[5] = 0x50;
    r[10] = 8;
    return r;
}

DevHandle open_key(HidBus& bus) {
    for (const HidInterface& itf : bus.list())
        if (itf.vendor_id == 0x6588 && itf.product_id == 0x1513) return bus.open(itf.path);
    return nullptr;
}

std::vector<std::uint8_t> read_answer(HidBus& bus, DevHandle h) {
    std::vector<std::uint8_t> buf(2048, 0);
    buf[0] = 32;
    if (bus.get_feature(h, buf.data(), buf.size()) != ReadStatus::ok) return {};
    const std::size_t n = static_cast<std::size_t>(buf[4] | (buf[5] << 8));
    buf.resize(6 + std::min<std::size_t>(n, 2042));
    return buf;
}

TEST(StaleCommand, CommandOfAClientKilledBeforeVkeydReadItDoesNotRunAfterTheNextHolders) {
    test::VkDaemonOptions opts;
    opts.binary = VKEYD_PATH;
    test::VkDaemon daemon({"--key", "serial=STALE1"}, opts);
    const std::string shm = "/zephskf-rel-stale." + std::to_string(getpid());
    posix::unlink_named_lock(shm);
    HoldingProxy proxy(daemon.socket_path());

    const pid_t dying = ::fork();
    ASSERT_GE(dying, 0);
    if (dying == 0) {
        auto lock = posix::make_named_lock(shm);
        if (lock->acquire() != LockStatus::taken) ::_exit(2);
        UnixSocketClient bus(proxy.path());
        DevHandle h = open_key(bus);
        if (h == nullptr) ::_exit(3);
        const auto report = challenge_report();
        (void)bus.set_feature(h, report.data(), report.size());  // held on the way: killed in here
        ::_exit(4);
    }
    const bool held = proxy.wait_held(20s);
    ::kill(dying, SIGKILL);
    int status = 0;
    ::waitpid(dying, &status, 0);
    ASSERT_TRUE(held) << "the client's command never reached the proxy (exit status " << status << ")";

    auto lock = posix::make_named_lock(shm);
    ASSERT_EQ(lock->acquire(), LockStatus::taken_abandoned);
    {
        UnixSocketClient bus(daemon.socket_path());
        DevHandle h = open_key(bus);
        ASSERT_NE(h, nullptr);
        const auto report = challenge_report();
        ASSERT_TRUE(bus.set_feature(h, report.data(), report.size()));
        const std::vector<std::uint8_t> mine = read_answer(bus, h);
        ASSERT_GE(mine.size(), 8u);
        // The dead client's command reaches vkeyd only now.
        ASSERT_TRUE(proxy.let_go(20s));
        EXPECT_EQ(read_answer(bus, h), mine) << "the dead client's command ran after the next holder's";
        bus.close(h);
    }
    lock->release();
    lock.reset();
    posix::unlink_named_lock(shm);
}

}  // namespace
}  // namespace zeph::rel
