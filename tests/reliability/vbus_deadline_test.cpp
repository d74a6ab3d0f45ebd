// A daemon that trickles its reply, or stops, holds a request no longer than
// the request's deadline, whatever each single read waits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/virtual/bus_client.h"

namespace zeph {
namespace {

// Accepts one connection, reads what comes, and answers with one byte
// every 20 ms, never finishing the reply (or with nothing at all).
class TricklingDaemon {
public:
    explicit TricklingDaemon(bool trickle) {
        char tmpl[] = "/tmp/zephskf-trickle-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/s";
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this, trickle] {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            std::uint8_t buf[256];
            (void)!::recv(c, buf, sizeof buf, 0);
            const std::uint8_t reply[4] = {0x10, 0, 0, 0};  // a 16-byte reply that never comes whole
            for (std::size_t i = 0; !stop_; ++i) {
                if (trickle && i < sizeof reply) (void)!::send(c, &reply[i], 1, MSG_NOSIGNAL);
                else if (trickle) (void)!::send(c, buf, 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::close(c);
        });
    }
    ~TricklingDaemon() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(VbusDeadline, TricklingOrSilentDaemonFailsTheRequestAtItsDeadline) {
    for (bool trickle : {true, false}) {
        SCOPED_TRACE(trickle ? "trickling" : "silent");
        TricklingDaemon daemon(trickle);
        UnixSocketClient client(daemon.path(), std::chrono::milliseconds(300));
        auto listed = std::async(std::launch::async, [&] { return client.list(); });
        // Far beyond the deadline: only a request without one is still waiting.
        ASSERT_EQ(listed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(listed.get().empty());
    }
}

}  // namespace
}  // namespace zeph
