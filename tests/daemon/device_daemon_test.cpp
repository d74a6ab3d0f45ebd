// Device management through libzephskf-virtual.so against a real vkeyd:
// several keys, a foreign device, plugging and unplugging.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon/daemon_util.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

std::string enum_list(BOOL fresh) {
    char buf[256];
    ULONG size = sizeof buf;
    const ULONG rc = SKF_EnumDev(fresh, buf, &size);
    return rc == 0 ? std::string(buf, size) : "error " + std::to_string(rc);
}

std::string serial_of(DEVHANDLE h) {
    DEVINFO info;
    if (SKF_GetDevInfo(h, &info) != 0) return "error";
    return std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
}

ULONG connect(const char* name, bool by_label, DEVHANDLE* h) {
    std::string n = name;
    return by_label ? SKF_ConnectSpecLabelDev(n.data(), h) : SKF_ConnectDev(n.data(), h);
}

ULONG state_of(const char* name) {
    std::string n = name;
    ULONG st = 9;
    EXPECT_EQ(SKF_GetDevState(n.data(), &st), 0u);
    return st;
}

// Passes the library's connection through to the daemon and counts the bus
// lists on it. Every look of a wait at position 0 begins with one, so a wait
// that asks for its second list has taken its first look and is polling.
// The first look can come long after the call (other processes may hold the
// cross-process lock), and a change made before it is no event for the wait.
class ListCounter {
public:
    // `hold_first`: the first list waits this long before it is passed on.
    ListCounter(VkDaemon& d, std::chrono::milliseconds hold_first)
        : daemon_(d.socket_path()), path_(d.dir() + "/relay.sock"), hold_first_(hold_first) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 1) != 0) {
            if (listen_ >= 0) ::close(listen_);
            throw std::runtime_error("cannot listen on " + path_);
        }
        relay_ = std::thread([this] { serve(); });
        ::setenv("ZEPHSKF_VBUS", path_.c_str(), 1);
    }
    ~ListCounter() {
        ::setenv("ZEPHSKF_VBUS", daemon_.c_str(), 1);
        stopping_ = true;
        ::shutdown(listen_, SHUT_RDWR);  // ends an accept still waiting
        if (const int c = client_; c >= 0) ::shutdown(c, SHUT_RDWR);
        relay_.join();
        if (client_ >= 0) ::close(client_);
        ::close(listen_);
    }
    ListCounter(const ListCounter&) = delete;
    ListCounter& operator=(const ListCounter&) = delete;

    int lists() const { return lists_; }
    bool await(int n) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lists_ < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    static bool io_all(int fd, std::uint8_t* p, std::size_t n, bool out) {
        while (n > 0) {
            const ssize_t k = out ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    // Reads one frame from `from` into f; false at the end of the stream.
    static bool read_frame(int from, Bytes& f) {
        f.resize(4);
        if (!io_all(from, f.data(), 4, false)) return false;
        const std::uint32_t n = vkey::proto::read_le32(f.data());
        if (!vkey::proto::frame_length_ok(n, vkey::proto::kMaxReplyFrame)) return false;
        f.resize(4 + n);
        return io_all(from, f.data() + 4, n, false);
    }
    void serve() {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        client_ = c;
        if (stopping_) return;
        RawClient up(daemon_);
        Bytes f;
        // The library waits for each answer before its next request.
        while (up.connected() && read_frame(c, f)) {
            if (f[4] == static_cast<std::uint8_t>(vkey::proto::Op::list) && lists_++ == 0)
                std::this_thread::sleep_for(hold_first_);
            if (!io_all(up.fd(), f.data(), f.size(), true) || !read_frame(up.fd(), f) ||
                !io_all(c, f.data(), f.size(), true))
                break;
        }
    }

    const std::string daemon_, path_;
    const std::chrono::milliseconds hold_first_;
    int listen_ = -1;
    std::atomic<int> client_{-1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> lists_{0};
    std::thread relay_;
};

// One SKF_WaitForDevEvent with `change` made once the wait polls. A wait that
// misses the change fails the test rather than hanging it.
ULONG wait_across(ListCounter& lists, const std::function<void()>& change, char* name, ULONG* len, ULONG* event) {
    const int before = lists.lists();
    std::atomic<bool> done{false};
    std::thread helper([&] {
        EXPECT_TRUE(lists.await(before + 2)) << "the wait never polled";
        change();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) ADD_FAILURE() << "the wait missed the change";
        while (!done) {
            SKF_CancelWaitForDevEvent();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const ULONG rc = SKF_WaitForDevEvent(name, len, event);
    done = true;
    helper.join();
    return rc;
}

// Keys A1 (label KEY2) and B22 (label KEY), a mouse between them.
VkDaemon two_keys() {
    return VkDaemon({"--key", "serial=A1,label=KEY2", "--foreign", "046d:c52b", "--key", "serial=B22,label=KEY"},
                    daemon_options());
}

TEST(DeviceDaemon, TwoKeysWithAForeignDeviceBetweenThem) {
    VkDaemon d = two_keys();
    EXPECT_EQ(enum_list(TRUE), std::string("A1\0B22\0\0", 8));
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), 0u);
    EXPECT_EQ(size, 8u);
    for (const char* name : {"A1", "B22"}) {
        DEVHANDLE h = nullptr;
        ASSERT_EQ(connect(name, false, &h), 0u) << name;
        EXPECT_EQ(serial_of(h), name);
        EXPECT_EQ(SKF_DisConnectDev(h), 0u);
    }
    DEVHANDLE h = nullptr;
    EXPECT_EQ(connect("C333", false, &h), 0x0A000002u);
}

TEST(DeviceDaemon, LabelNamesCountPositionsFromOne) {
    VkDaemon d = two_keys();
    struct Case {
        const char* name;
        const char* serial;  // nullptr: no match
    };
    for (const Case c : {Case{"KEY2", "B22"}, Case{"KEY21", "A1"}, Case{"KEY1", nullptr}, Case{"KEY", nullptr}}) {
        DEVHANDLE h = nullptr;
        const ULONG rc = connect(c.name, true, &h);
        if (c.serial == nullptr) {
            EXPECT_EQ(rc, 0x0A000002u) << c.name;
            continue;
        }
        ASSERT_EQ(rc, 0u) << c.name;
        EXPECT_EQ(serial_of(h), c.serial) << c.name;
        SKF_DisConnectDev(h);
    }
}

TEST(DeviceDaemon, PresenceIsRecheckedAfterAnUnplug) {
    VkDaemon d = two_keys();
    ASSERT_EQ(enum_list(TRUE), std::string("A1\0B22\0\0", 8));
    d.unplug(2);
    EXPECT_EQ(enum_list(FALSE), std::string("A1\0\0", 4));
    EXPECT_EQ(state_of("B22"), 0u);
    d.plug(2);
    EXPECT_EQ(enum_list(FALSE), std::string("A1\0\0", 4));
    EXPECT_EQ(enum_list(TRUE), std::string("A1\0B22\0\0", 8));
    // Without the first key, B22 moves to position 0.
    d.unplug(0);
    EXPECT_EQ(enum_list(FALSE), std::string("B22\0\0", 5));
    d.unplug(2);
    EXPECT_EQ(enum_list(FALSE), "error " + std::to_string(0x0A000001));
}

TEST(DeviceDaemon, AKeyWithAChangedDevAuthKeyIsReportedAbsent) {
    VkDaemon d = two_keys();
    DEVHANDLE h = nullptr;
    ASSERT_EQ(connect("B22", false, &h), 0u);
    EXPECT_EQ(ExterAuth(h, nullptr), 1);
    EXPECT_EQ(state_of("B22"), 1u);
    BYTE fresh[16];
    for (int i = 0; i < 16; ++i) fresh[i] = static_cast<BYTE>(0xA0 + i);
    ASSERT_EQ(SKF_ChangeDevAuthKey(h, fresh, 16), 0u);
    EXPECT_EQ(ExterAuth(h, nullptr), 0);
    EXPECT_EQ(ExterAuth(h, fresh), 1);
    EXPECT_EQ(state_of("B22"), 0u);
    EXPECT_EQ(state_of("A1"), 1u);
    SKF_DisConnectDev(h);
    // Without a state file the key comes back from the factory.
    d.restart();
    EXPECT_EQ(state_of("B22"), 1u);
}

TEST(DeviceDaemon, WaitSeesPlugAndUnplugAtPositionZero) {
    VkDaemon d({"--key", "serial=W1"}, daemon_options());
    // The first look comes late, as behind a busy lock: long after a fixed delay.
    ListCounter lists(d, std::chrono::milliseconds(500));
    d.unplug(0);
    char name[128];
    ULONG len = sizeof name, event = 0;
    ASSERT_EQ(wait_across(lists, [&] { d.plug(0); }, name, &len, &event), 0u);
    EXPECT_EQ(event, 1u);
    EXPECT_STREQ(name, "W1");
    EXPECT_EQ(len, 2u);

    len = sizeof name;
    ASSERT_EQ(wait_across(lists, [&] { d.unplug(0); }, name, &len, &event), 0u);
    EXPECT_EQ(event, 2u);
    EXPECT_STREQ(name, "W1");
}

TEST(DeviceDaemon, CallsOfOtherThreadsCompleteDuringAWaitAndACancelEndsIt) {
    VkDaemon d({"--key", "serial=W1", "--key", "serial=W2"}, daemon_options());
    std::atomic<bool> done{false};
    ULONG rc = 0;
    std::thread waiter([&] {
        char name[128];
        ULONG len = sizeof name, event = 0;
        rc = SKF_WaitForDevEvent(name, &len, &event);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Pulling out the second key is no event for the wait.
    d.unplug(1);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(connect("W1", false, &h), 0u);
    EXPECT_EQ(serial_of(h), "W1");
    EXPECT_EQ(ExterAuth(h, nullptr), 1);
    EXPECT_EQ(enum_list(TRUE), std::string("W1\0\0", 4));
    SKF_DisConnectDev(h);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_FALSE(done);
    // A cancel that came before the wait's start would be lost: repeat until it ends.
    while (!done) {
        EXPECT_EQ(SKF_CancelWaitForDevEvent(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    waiter.join();
    EXPECT_EQ(rc, 0x0A000001u);
}

// A thread cancelled while its request waits for vkeyd's reply: the reply
// comes later, and the calls after it must still work, from any thread.
TEST(DeviceDaemon, ACallCancelledWhileItsRequestIsOutLeavesTheNextCallsWorking) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not model pthread_cancel";
#endif
    VkDaemon d({"--key", "serial=CANCEL-1"}, daemon_options());
    char names[64] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(names, &dev), 0u);
    BYTE out[8];
    ASSERT_EQ(SKF_GenRandom(dev, out, sizeof out), 0u);

    // A stopped daemon holds the request unanswered for as long as we like.
    ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
    struct Arg {
        DEVHANDLE dev;
        std::atomic<long> tid{0};
    } arg{dev, {}};
    pthread_t t{};
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void* a) -> void* {
                      auto* arg = static_cast<Arg*>(a);
                      arg->tid = ::syscall(SYS_gettid);
                      BYTE buf[8];
                      SKF_GenRandom(arg->dev, buf, sizeof buf);
                      return nullptr;
                  },
                  &arg),
              0);
    while (arg.tid == 0) std::this_thread::yield();
    // Cancelled once it sits in poll() for the reply (or ppoll()).
    const std::string syscall_file = "/proc/self/task/" + std::to_string(arg.tid.load()) + "/syscall";
    for (;;) {
        std::ifstream f(syscall_file);
        std::string nr;
        f >> nr;
        if (nr == std::to_string(SYS_poll) || nr == std::to_string(SYS_ppoll)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pthread_cancel(t), 0);
    // The thread may end there or once its reply is in: either way, it ends.
    ASSERT_EQ(::kill(d.pid(), SIGCONT), 0);
    ASSERT_EQ(pthread_join(t, nullptr), 0);

    std::atomic<ULONG> rc{1};
    std::thread([&] { rc = SKF_GenRandom(dev, out, sizeof out); }).join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(SKF_GenRandom(dev, out, sizeof out), 0u);
    EXPECT_EQ(serial_of(dev), "CANCEL-1");
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

}  // namespace
}  // namespace zeph::test
