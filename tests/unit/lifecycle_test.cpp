// Handles and the call lock over a call's whole life: handles closed while a
// call waits, handles closed and never coming back, the lock given back on
// every way out of a call.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/process.h"
#include "frame/shared_cells.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

using test::Bytes;
using test::ok_answer;
using test::status_answer;

class LifecycleTest : public ::testing::Test {
public:
    void SetUp() override {
        fake = test::install_fakes();
        // Every command succeeds; a session key comes back as id 0x0007.
        fake.bus->on_write = [this](const Bytes&) { fake.bus->script.push_back(ok_answer({0x07, 0x00})); };
    }
    void TearDown() override { test::install_fakes(); }

    HANDLE hash() {
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_DigestInit(dev, 1, nullptr, nullptr, 0, &h), 0u);
        return h;
    }
    HANDLE session_key() {
        BYTE k[16] = {};
        HANDLE h = nullptr;
        EXPECT_EQ(SKF_SetSymmKey(dev, k, 0x401, &h), 0u);
        return h;
    }
    HANDLE application() {
        auto script = fake.bus->on_write;
        fake.bus->on_write = nullptr;
        Bytes open(10, 0);
        open[8] = 1;
        fake.bus->script.push_back(ok_answer(open));
        HAPPLICATION h = nullptr;
        EXPECT_EQ(SKF_OpenApplication(dev, const_cast<LPSTR>("APP"), &h), 0u);
        fake.bus->on_write = script;
        return h;
    }
    std::size_t sent() const { return fake.bus->written.size(); }

    test::FakePlatform fake{};
    DEVHANDLE dev = test::ScriptedBus::handle_of(0);
    BYTE data[16] = {};
};

// The call waits for another handle's device lock with the call lock let go;
// meanwhile another thread closes the handle it was given. When it goes on it
// must not use the closed record.
TEST_F(LifecycleTest, HandleClosedWhileItsCallWaitsForTheDeviceLockIsRefused) {
    struct Case {
        const char* name;
        HANDLE (LifecycleTest::*make)();
        ULONG (*call)(HANDLE, BYTE*);
        ULONG (*close)(HANDLE);
    };
    const Case cases[] = {
        {"SKF_DigestUpdate", &LifecycleTest::hash, [](HANDLE h, BYTE* d) { return SKF_DigestUpdate(h, d, 16); },
         SKF_CloseHandle},
        {"SKF_ReadFile", &LifecycleTest::application,
         [](HANDLE h, BYTE* d) {
             ULONG len = 16;
             return SKF_ReadFile(h, const_cast<LPSTR>("F"), 0, 16, d, &len);
         },
         SKF_CloseApplication},
        {"SKF_ChangePIN", &LifecycleTest::application,
         [](HANDLE h, BYTE*) {
             ULONG retries = 0;
             return SKF_ChangePIN(h, 1, const_cast<LPSTR>("123456"), const_cast<LPSTR>("654321"), &retries);
         },
         SKF_CloseApplication},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HANDLE h = (this->*c.make)();
        ASSERT_EQ(SKF_LockDev(reinterpret_cast<DEVHANDLE>(0x9999), 0), 0u);
        std::atomic<bool> waiting{false};
        // The waiter sleeps only while it has let the call lock go.
        fake.clock->on_sleep = [&](std::uint32_t) { waiting = true; };
        const std::size_t before = sent();
        std::atomic<ULONG> rc{0};
        std::thread a([&] { rc = c.call(h, data); });
        while (!waiting) std::this_thread::yield();
        EXPECT_EQ(c.close(h), 0u);
        EXPECT_EQ(SKF_UnlockDev(nullptr), 0u);
        a.join();
        fake.clock->on_sleep = nullptr;
        EXPECT_EQ(rc.load(), 0x0A000005u);
        EXPECT_EQ(sent(), before) << "a command went out for a closed handle";
        EXPECT_EQ(fake.lock->held, 0);
    }
}

// The verification inside a PIN change or unblock waits for another handle's
// device lock with the call lock let go; meanwhile sixteen opens push the
// application out of the open-application table. The call goes on with the
// record it checked, and sends the new PIN for that application.
TEST_F(LifecycleTest, PinChangeGoesOnWhenItsApplicationIsPushedOutOfTheTableWhileItWaits) {
    struct Case {
        const char* name;
        ULONG (*call)(HANDLE);
        std::uint8_t ins;
    };
    const Case cases[] = {
        {"SKF_ChangePIN",
         [](HANDLE h) {
             ULONG retries = 0;
             return SKF_ChangePIN(h, 1, const_cast<LPSTR>("123456"), const_cast<LPSTR>("654321"), &retries);
         },
         0x16},
        {"SKF_UnblockPIN",
         [](HANDLE h) { return SKF_UnblockPIN(h, const_cast<LPSTR>("ADMIN1"), const_cast<LPSTR>("111111"), nullptr); },
         0x1A},
    };
    fake.bus->devices.push_back({});
    const DEVHANDLE other = test::ScriptedBus::handle_of(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HANDLE h = application();
        fake.bus->on_write = [this](const Bytes& r) {
            Bytes open(10, 0);
            open[8] = 2;
            fake.bus->script.push_back(r[5] == 0x26 ? ok_answer(open) : r[5] == 0x50 ? ok_answer(Bytes(8, 0x5A)) : ok_answer());
        };
        ASSERT_EQ(SKF_LockDev(other, 0), 0u);
        std::atomic<bool> waiting{false};
        fake.clock->on_sleep = [&](std::uint32_t) { waiting = true; };
        std::atomic<ULONG> rc{1};
        std::thread a([&] { rc = c.call(h); });
        while (!waiting) std::this_thread::yield();
        fake.clock->on_sleep = nullptr;
        for (int i = 0; i < 16; ++i) {
            HAPPLICATION more = nullptr;
            ASSERT_EQ(SKF_OpenApplication(other, const_cast<LPSTR>("MORE"), &more), 0u);
        }
        const std::size_t before = sent();
        EXPECT_EQ(SKF_UnlockDev(nullptr), 0u);
        a.join();
        EXPECT_EQ(rc.load(), 0u);
        ASSERT_GE(sent(), before + 4);
        const Bytes last = fake.bus->command(sent() - 1);
        EXPECT_EQ(last[1], c.ins);
        EXPECT_EQ(last[8], 0x01) << "the new PIN went for another application";
        EXPECT_EQ(fake.lock->held, 0);
    }
}

// A closed handle stays dead whatever is made after it, even when the new
// record would have the freed one's address.
TEST_F(LifecycleTest, ClosedHandleIsNeverTakenForALaterOne) {
    struct Case {
        const char* name;
        HANDLE (LifecycleTest::*make)();
    };
    for (const Case& c : {Case{"hash", &LifecycleTest::hash}, Case{"session key", &LifecycleTest::session_key}}) {
        SCOPED_TRACE(c.name);
        const HANDLE old = (this->*c.make)();
        ASSERT_EQ(SKF_CloseHandle(old), 0u);
        std::vector<HANDLE> later;
        for (int i = 0; i < 8; ++i) later.push_back((this->*c.make)());
        const std::size_t before = sent();
        EXPECT_EQ(SKF_DigestUpdate(old, data, sizeof data), 0x0A000005u);
        EXPECT_EQ(SKF_CloseHandle(old), 0x0A000005u);
        EXPECT_EQ(sent(), before);
        for (HANDLE h : later) EXPECT_EQ(SKF_CloseHandle(h), 0u);
    }
}

TEST_F(LifecycleTest, ClosedApplicationHandleDoesNotReachAnApplicationOpenedLater) {
    fake.bus->on_write = nullptr;
    Bytes open(10, 0);
    open[8] = 1;
    HAPPLICATION old = nullptr, other = nullptr;
    fake.bus->script.push_back(ok_answer(open));
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<LPSTR>("A1"), &old), 0u);
    ASSERT_EQ(SKF_CloseApplication(old), 0u);
    fake.bus->script.push_back(ok_answer(open));
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<LPSTR>("A2"), &other), 0u);
    const std::size_t before = sent();
    EXPECT_NE(SKF_CreateFile(old, const_cast<LPSTR>("F"), 16, 0xFF, 0xFF), 0u);
    EXPECT_EQ(sent(), before);
    EXPECT_EQ(SKF_CloseApplication(old), 0x0A000005u);
    EXPECT_EQ(SKF_CloseApplication(other), 0u);
}

// A failed release still ends the handle: the record names a key object the
// key may or may not still hold, and the caller cannot tell which, so a
// second close must not send the release again to whatever has that id now.
TEST_F(LifecycleTest, CloseHandleWhoseReleaseFailsReportsItAndEndsTheHandle) {
    const HANDLE h = session_key();
    fake.bus->on_write = [this](const Bytes&) { fake.bus->script.push_back(status_answer(0x6A88)); };
    EXPECT_EQ(SKF_CloseHandle(h), 0x0A006A88u);
    const std::size_t before = sent();
    EXPECT_EQ(SKF_CloseHandle(h), 0x0A000005u);
    EXPECT_EQ(sent(), before) << "a second release went on the wire";
}

// A thread cancelled inside a call unwinds through the library: the process
// lives on and the lock is free for the next call. Threads that wait for
// device events are the ones applications cancel most.
TEST_F(LifecycleTest, CancelledThreadInsideACallLeavesTheLockFree) {
#if defined(_WIN32)
    // Windows threads are not cancelled by unwinding them.
    GTEST_SKIP() << "pthread_cancel is a POSIX thread's";
#elif defined(__SANITIZE_THREAD__)
    // It does not see the unlocks a cancelled thread makes as it unwinds.
    GTEST_SKIP() << "ThreadSanitizer does not model pthread_cancel";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using Call = void (*)(DEVHANDLE);
    const std::pair<const char*, Call> calls[] = {
        {"SKF_GenRandom",
         [](DEVHANDLE d) {
             BYTE out[8];
             SKF_GenRandom(d, out, sizeof out);
         }},
        {"SKF_WaitForDevEvent",
         [](DEVHANDLE) {
             char name[128];
             ULONG len = sizeof name, event = 0;
             SKF_WaitForDevEvent(name, &len, &event);
         }},
        {"ExterAuth", [](DEVHANDLE d) { ExterAuth(d, nullptr); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        auto body = [&, call = call] {
                std::atomic<bool> inside{false};
                fake.bus->on_write = [this](const Bytes&) { fake.bus->script.push_back(ok_answer(Bytes(8, 0x11))); };
                fake.bus->on_read = [&] {
                    if (inside.exchange(true)) return;
                    for (;;) {
                        pthread_testcancel();
                        usleep(1000);
                    }
                };
                struct Arg {
                    Call call;
                    DEVHANDLE dev;
                } arg{call, dev};
                pthread_t t{};
                pthread_create(
                    &t, nullptr,
                    [](void* a) -> void* {
                        static_cast<Arg*>(a)->call(static_cast<Arg*>(a)->dev);
                        return nullptr;
                    },
                    &arg);
                while (!inside) usleep(100);
                pthread_cancel(t);
                void* res = nullptr;
                pthread_join(t, &res);
                fake.bus->on_read = nullptr;
                // The cancelled command's answer is still there; the next
                // command must get its own, told apart by its bytes.
                std::uint8_t tag = 0x20;
                fake.bus->on_write = [&](const Bytes&) { fake.bus->script.push_back(ok_answer(Bytes(8, ++tag))); };
                BYTE out[8] = {};
                std::atomic<ULONG> rc{1};
                const bool busy = reinterpret_cast<SharedCells*>(fake.lock->block.data())->busy != 0;
                std::thread([&] { rc = SKF_GenRandom(dev, out, sizeof out); }).join();
                std::exit(res == PTHREAD_CANCELED && fake.lock->held == 0 && !busy && rc == 0 && out[0] == tag &&
                                  fake.bus->script.empty()
                              ? 0
                              : 1);
        };
        EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
    }
}

// A lock whose acquire succeeds but whose shared block is missing or too
// short to hold the cells.
class BlocklessLock final : public NamedLock {
public:
    explicit BlocklessLock(std::size_t size) : size_(size) {}
    std::atomic<int> held{0}, acquisitions{0};
    LockStatus acquire() override {
        // Bounded, so that a lock left held fails the test instead of hanging it.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!m_.try_lock()) {
            if (std::chrono::steady_clock::now() > give_up) return LockStatus::failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++held;
        ++acquisitions;
        return LockStatus::taken;
    }
    void release() override {
        --held;
        m_.unlock();
    }
    void* shared_block() override { return size_ == 0 ? nullptr : block_.data(); }
    std::size_t shared_block_size() const override { return size_; }

private:
    std::mutex m_;
    std::size_t size_;
    alignas(16) std::array<std::uint8_t, 256> block_{};
};

TEST(CallLockTest, MissingOrShortSharedBlockFailsTheCallAndLeavesTheLockFree) {
    for (std::size_t size : {std::size_t{0}, std::size_t{8}}) {
        SCOPED_TRACE(size);
        Platform p;
        p.bus = std::make_unique<test::ScriptedBus>();
        auto lock = std::make_unique<BlocklessLock>(size);
        BlocklessLock* raw = lock.get();
        p.lock = std::move(lock);
        p.clock = std::make_unique<test::FakeClock>();
        p.process = std::make_unique<test::FakeProcessInfo>();
        p.debug = std::make_unique<test::CaptureDebug>();
        install_platform(std::move(p));
        EXPECT_EQ(SKF_UnlockDev(nullptr), 0x0C00000Au);
        EXPECT_EQ(raw->held.load(), 0);
        std::atomic<ULONG> rc{0};
        std::thread([&] { rc = SKF_UnlockDev(nullptr); }).join();
        EXPECT_EQ(rc.load(), 0x0C00000Au);
        EXPECT_EQ(raw->acquisitions.load(), 2) << "the other thread could not take the lock";
    }
    test::install_fakes();
}

}  // namespace
}  // namespace zeph
