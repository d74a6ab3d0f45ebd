// The frame around every export: the call lock, the shared cells, handle
// records, error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "channel/exchange.h"
#include "frame/device_lock.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

using test::hex;
using test::ok_answer;
using test::status_answer;
using test::to_hex;

// Installs new fakes before each test, so lock counts, debug lines and shared cells do not carry
// over. The tests reach the library's state through process() and the platform's side through the
// pointers in fake.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override { fake = test::install_fakes(); }
    test::FakePlatform fake{};
};

TEST_F(FrameTest, LockIsReentrantForItsThreadAndExcludesOthers) {
    // Held in an optional so that the test can let the lock go in the middle, before the join that
    // depends on it.
    std::optional<LockScope> outer;
    outer.emplace(process().lock());
    ASSERT_TRUE(*outer);
    EXPECT_EQ(SKF_LockDev(test::ScriptedBus::handle_of(0), 0), 0u);  // takes it again
    // The nested call is counted inside the process; the platform's lock was acquired once.
    EXPECT_EQ(fake.lock->acquisitions, 1);
    bool other_done = false;
    // SKF_UnlockDev needs the call lock, so the thread cannot reach the assignment until outer is
    // reset.
    std::thread t([&] {
        SKF_UnlockDev(nullptr);
        other_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_done);
    // Must come before the join, or both threads would wait for each other.
    outer.reset();
    t.join();
    EXPECT_TRUE(other_done);
}

TEST_F(FrameTest, LockThatCannotBeOpenedGivesItsCode) {
    fake.lock->fail = true;
    EXPECT_EQ(SKF_LockDev(nullptr, 0), 0x0C00000Au);
    // A value that is not null gets past the argument check, so the failing lock is what decides.
    // Handles are looked up under the lock, and this one is not judged at all.
    EXPECT_EQ(SKF_CloseHandle(reinterpret_cast<HANDLE>(0x10)), 0x0C00000Au);
    char buf[32];
    EXPECT_EQ(ZEPH_GetErrorString(0, buf), 0x0C00000Au);
}

// The null check comes before the lock is taken, so even a lock that cannot be opened would not
// change these results.
TEST_F(FrameTest, RefusedArgumentsWriteTheMessageAndNeverTouchTheLock) {
    EXPECT_EQ(SKF_CloseHandle(nullptr), 0x0A000006u);
    EXPECT_EQ(ZEPH_GetErrorString(0, nullptr), 0x0A000006u);
    EXPECT_EQ(fake.lock->acquisitions, 0);
    ASSERT_EQ(fake.debug->lines.size(), 2u);
    EXPECT_EQ(fake.debug->lines[0], "SKF_CloseHandle, warning!! input pointer parameter is NULL, return!! \n");
    EXPECT_EQ(fake.debug->lines[1], "ZEPH_GetErrorString, warning!! input pointer parameter is NULL, return!! \n");
}

TEST_F(FrameTest, UnlockByAnyHandleRemovesTheDeviceLock) {
    EXPECT_EQ(SKF_LockDev(test::ScriptedBus::handle_of(1), 0), 0u);
    EXPECT_EQ(SKF_UnlockDev(nullptr), 0u);
    // The cells are shared with other processes, so they are read under the lock here too.
    LockScope s(process().lock());
    EXPECT_EQ(process().lock().cells().lock_owner, 0u);
}

// Under the lock no thread of this process, nor of a dead one, is on the wire;
// a live process of another session may be, whether the mutex was abandoned
// or not.
TEST_F(FrameTest, TakingTheLockClearsOnlyABusyFlagNobodyCanBeUsing) {
    // Three kinds of owner: 4242 is this process, 77 is dead, and 99 counts as alive because it is
    // not listed.
    fake.process->dead = {77};
    const struct {
        const char* what;
        std::uint32_t owner;
        bool abandoned;
        bool cleared;
    } cases[] = {
        {"this process's, the mutex abandoned", 4242, true, true},
        {"this process's, the mutex released", 4242, false, true},
        {"a dead process's", 77, false, true},
        {"a live process's, the mutex abandoned", 99, true, false},
        {"a live process's", 99, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The flag is planted in a scope of its own, because clearing happens when the lock is
            // taken from outside. A nested take would not show it.
            LockScope s(process().lock());
            process().lock().cells().busy_word = make_busy(c.owner);
        }
        // The next acquisition reports the mutex as abandoned. That must not change the outcome:
        // 99 keeps its flag either way.
        fake.lock->next_abandoned = c.abandoned;
        LockScope s(process().lock());
        EXPECT_EQ(process().lock().cells().busy_word, c.cleared ? 0u : make_busy(c.owner));
        // The live owner's flag would otherwise stay in the block for the next case.
        process().lock().cells().busy_word = 0;
    }
}

// A live process holding the flag, or a PID that came back for a new process.
TEST_F(FrameTest, ABusyFlagHeldTooLongFailsTheCallAndStaysItsOwners) {
    // Time moves on the fake clock, so the whole wait is measured without the test itself waiting.
    test::FakeClock& clock = *fake.clock;
    {
        LockScope s(process().lock());
        process().lock().cells().busy_word = make_busy(99);
    }
    Command cmd(0x80, 0xF0, 0, 0, 0);
    const std::uint32_t start = clock.now;
    // A wait without end is ended here, as a failure.
    clock.on_sleep = [&](std::uint32_t) {
        // The unsigned difference stays right if the clock wraps. Ten times the limit is well
        // beyond a proper wait, so the throw ends just a loop that ignores the limit.
        if (clock.now - start > 10 * kBusyWaitMs) throw std::runtime_error("the wait has no end");
    };
    // Giving up returns the same code as a lock that cannot be opened, with nothing sent. The
    // debug line is what names the holder.
    EXPECT_EQ(exchange(process(), test::ScriptedBus::handle_of(0), cmd), 0x0C00000Au);
    EXPECT_GE(clock.now - start, kBusyWaitMs);
    EXPECT_TRUE(fake.bus->written.empty());
    ASSERT_FALSE(fake.debug->lines.empty());
    EXPECT_NE(fake.debug->lines.back().find("held by process 99"), std::string::npos) << fake.debug->lines.back();
    LockScope s(process().lock());
    EXPECT_EQ(process().lock().cells().busy_word, make_busy(99));
    process().lock().cells().busy_word = 0;
}

// The start time kept beside the flag tells two processes with one PID apart. Kept 4000 against
// the present 5000 means the holder is gone, so the command takes the flag and runs; 5000 against
// 5000 means it still lives.
TEST_F(FrameTest, APidThatCameBackForANewProcessLosesTheFlagsItHeld) {
    fake.process->starts[99] = 5000;  // the process now under PID 99
    const struct {
        const char* what;
        std::uint32_t tag;
        std::uint64_t kept;
        bool taken;
    } cases[] = {
        {"kept start time differs", 99, 4000, true},
        {"kept start time matches", 99, 5000, false},
        {"kept for another PID: judged by the PID", 98, 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.bus->script.push_back(ok_answer());
        {
            LockScope s(process().lock());
            process().lock().cells().busy_word = make_busy(99);
            auto* starts = reinterpret_cast<SharedStarts*>(fake.lock->block.data() + kSharedStartsOffset);
            // The kept start time counts just when this PID equals the one in the flag. With 98
            // beside a flag of 99, the differing 4000 is ignored and the live PID keeps the flag.
            starts->busy_pid = c.tag;
            starts->busy_start = c.kept;
        }
        Command cmd(0x80, 0xF0, 0, 0, 0);
        EXPECT_EQ(exchange(process(), test::ScriptedBus::handle_of(0), cmd), c.taken ? 0u : 0x0C00000Au);
        LockScope s(process().lock());
        EXPECT_EQ(process().lock().cells().busy_word, c.taken ? 0u : make_busy(99));
        process().lock().cells().busy_word = 0;
        // A refused command leaves its scripted answer unused, and the next case would read it as
        // its own.
        fake.bus->script.clear();
    }
}

// Where the platform knows processes by an identity that holds across PID
// namespaces, the identity kept beside a cell decides, not the PID; a cell
// an older build set, with no identity beside it, is judged by its PID.
TEST_F(FrameTest, AnOwnersIdentityDecidesWhetherItLivesWhereOneIsKept) {
    using P = ProcessInfo::Presence;
    // With an identity set, the kept value is looked up as one and not compared as a start time.
    // 0xB2 is present, 0xC3 gone, and 0xD4, in neither state, falls back to the PID.
    fake.process->id = 0xA1;
    fake.process->dead = {77};
    fake.process->others = {{0xB2, P::present}, {0xC3, P::gone}};
    const struct {
        const char* what;
        std::uint32_t owner, tag;
        std::uint64_t mark;
        bool cleared;
    } cases[] = {
        {"alive by identity, its PID names nobody here", 77, 77, 0xB2, false},
        {"gone by identity, its PID names a live process here", 99, 99, 0xC3, true},
        {"an identity the platform cannot judge: the PID", 99, 99, 0xD4, false},
        {"an older build's, its PID dead", 77, 0, 0, true},
        {"an older build's, its PID alive", 99, 0, 0, false},
        {"an identity kept for another PID: the PID", 77, 76, 0xB2, true},
    };
    auto* starts = reinterpret_cast<SharedStarts*>(fake.lock->block.data() + kSharedStartsOffset);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            LockScope s(process().lock());
            SharedCells& cells = process().lock().cells();
            cells.lock_owner = 0x55;
            cells.owner_pid = c.owner;
            starts->owner_pid = c.tag;
            starts->owner_start = c.mark;
            // The device lock is expired by this call, the busy flag by taking the lock further
            // down. Both must reach the same verdict from the same three values.
            expire_device_lock(process());
            EXPECT_EQ(cells.lock_owner, c.cleared ? 0u : 0x55u) << "device lock";
            // Removes the device lock of a live owner, so that the rest of the case concerns the
            // busy flag alone.
            cells.lock_owner = 0;
            cells.busy_word = make_busy(c.owner);
            starts->busy_pid = c.tag;
            starts->busy_start = c.mark;
        }
        LockScope s(process().lock());  // taking it clears a flag of one gone
        EXPECT_EQ(process().lock().cells().busy_word, c.cleared ? 0u : make_busy(c.owner)) << "busy flag";
        process().lock().cells().busy_word = 0;
    }
}

// Another PID namespace's process may have this one's PID, and an equal
// handle value: its device lock holds until its identity is gone.
TEST_F(FrameTest, DeviceLockOfAnEqualPidWithAnotherIdentityHoldsUntilItIsGone) {
    using P = ProcessInfo::Presence;
    fake.process->id = 0xA1;
    fake.process->others = {{0xB2, P::present}};
    const DevHandle dev = test::ScriptedBus::handle_of(0);
    {
        LockScope s(process().lock());
        // Nested in the scope above, so the identity is swapped before the call lock is let go and
        // the lock is not seen half changed.
        SKF_LockDev(dev, 0);  // as this process: owner pid 4242, identity 0xA1
        auto* starts = reinterpret_cast<SharedStarts*>(fake.lock->block.data() + kSharedStartsOffset);
        starts->owner_start = 0xB2;  // the other namespace's process of pid 4242
    }
    std::size_t sent_while_there = 0;
    // Runs when the command first waits. It notes what was sent so far, then lets the owner go;
    // otherwise the wait would not end this way.
    fake.clock->on_sleep = [&](std::uint32_t) {
        sent_while_there = fake.bus->written.size();
        fake.process->others[0xB2] = P::gone;
    };
    fake.bus->script.push_back(ok_answer());
    LockScope s(process().lock());
    EXPECT_EQ(exchange(process(), dev, Command(0x80, 0xF0, 0, 0, 0)), err::kOk);
    EXPECT_GT(fake.clock->slept, 0u) << "the command did not wait for the other process's device lock";
    EXPECT_EQ(sent_while_there, 0u);
    // The dead owner's lock is removed from the cell, not merely passed over.
    EXPECT_EQ(process().lock().cells().lock_owner, 0u);
}

// Two sessions: each its own call lock, one shared block between them, as the
// image's shared section is. Only the busy flag keeps their commands apart.
class SessionLock final : public NamedLock {
public:
    // The block is borrowed: it must outlive the lock and hold the 256 bytes that
    // shared_block_size() states.
    explicit SessionLock(std::uint8_t* block) : block_(block) {}
    LockStatus acquire() override {
        // A plain mutex per session, so it orders the threads of one session and does nothing
        // between two.
        m_.lock();
        return LockStatus::taken;
    }
    void release() override { m_.unlock(); }
    void* shared_block() override { return block_; }
    std::size_t shared_block_size() const override { return 256; }

private:
    std::mutex m_;
    std::uint8_t* block_;
};

// Builds a process without installing it, so two can exist side by side in one test. They share
// the block passed in and nothing else.
std::unique_ptr<Process> session_process(std::uint8_t* block, std::uint32_t pid) {
    Platform pf;
    pf.bus = std::make_unique<test::ScriptedBus>();
    pf.lock = std::make_unique<SessionLock>(block);
    pf.clock = std::make_unique<test::FakeClock>();
    auto info = std::make_unique<test::FakeProcessInfo>();
    // Set before the move, as info is empty afterwards.
    info->pid = pid;
    pf.process = std::move(info);
    pf.debug = std::make_unique<test::CaptureDebug>();
    return std::make_unique<Process>(std::move(pf));
}

TEST(FrameSessions, TwoSessionsNeverHaveCommandsOnTheWireAtOnce) {
    // Starts as zeros, without the layout mark, so taking the lock has to set it up first. The
    // alignment suits the cells laid over it.
    alignas(16) std::array<std::uint8_t, 256> block{};
    std::atomic<int> on_wire{0}, overlaps{0};
    const auto run = [&](std::uint32_t pid) {
        std::unique_ptr<Process> p = session_process(block.data(), pid);
        for (int i = 0; i < 200000; ++i) {
            LockScope s(p->lock());
            // Declared after the lock scope and so destroyed before it: the flag is cleared while
            // the call lock is still held.
            BusyScope busy(*p);
            if (busy.code() != err::kOk) continue;
            // fetch_add gives the earlier value, so anything but 0 means that the other session
            // was between its add and its subtract.
            if (on_wire.fetch_add(1) != 0) overlaps.fetch_add(1);
            on_wire.fetch_sub(1);
        }
    };
    std::thread a(run, 100), b(run, 200);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(FrameTest, SharedBlockOfAnotherLayoutIsRepaired) {
    // The fill gives a wrong magic and also a busy flag and lock owner that are not zero. Left in
    // place, those would look like another process's and hold commands up.
    std::memset(fake.lock->block.data(), 0xA5, fake.lock->block.size());
    fake.bus->script.push_back(ok_answer());
    LockScope s(process().lock());
    const SharedCells& c = process().lock().cells();
    EXPECT_EQ(c.magic, SharedCells::kMagic);
    EXPECT_EQ(c.busy, 0u);
    EXPECT_EQ(c.lock_owner, 0u);
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(process(), test::ScriptedBus::handle_of(0), cmd), err::kOk);
}

// The record is made directly, so the release is the first command. Its id 0x0102 travels low byte
// first as "0201".
TEST_F(FrameTest, CloseHandleReleasesLiveSessionKeysOnce) {
    HandleRecord* r;
    {
        LockScope s(process().lock());
        r = process().handles.create(HandleKind::session_key);
        r->key_id = 0x0102;
        r->dev = test::ScriptedBus::handle_of(0);
    }
    fake.bus->script.push_back(ok_answer());
    EXPECT_EQ(SKF_CloseHandle(r), 0u);
    EXPECT_EQ(to_hex(fake.bus->command(0)), "80c40000020000000201");
    // Closed, so no longer a handle: refused, nothing sent.
    EXPECT_EQ(SKF_CloseHandle(r), 0x0A000005u);
    EXPECT_EQ(fake.bus->written.size(), 1u);
}

// A live application record is refused because its kind is not one this call closes. The address
// of a plain int is refused because it was not handed out as a handle, so the lookup must not read
// what it points to.
TEST_F(FrameTest, CloseHandleRefusesUnknownAndWrongKinds) {
    HandleRecord* app;
    {
        LockScope s(process().lock());
        app = process().handles.create(HandleKind::application);
    }
    int stack_object = 0;
    EXPECT_EQ(SKF_CloseHandle(app), 0x0A000005u);
    EXPECT_EQ(SKF_CloseHandle(&stack_object), 0x0A000005u);
    EXPECT_TRUE(fake.bus->written.empty());
}

// No answer is scripted, as these kinds close without a command. The second close shows that the
// record has still ended.
TEST_F(FrameTest, CloseHandleOfHashAndAgreementSendsNothing) {
    for (HandleKind kind : {HandleKind::hash, HandleKind::agreement}) {
        HandleRecord* r;
        {
            LockScope s(process().lock());
            r = process().handles.create(kind);
            r->dev = test::ScriptedBus::handle_of(0);
        }
        EXPECT_EQ(SKF_CloseHandle(r), 0u);
        EXPECT_EQ(SKF_CloseHandle(r), 0x0A000005u);
    }
    EXPECT_TRUE(fake.bus->written.empty());
}

TEST_F(FrameTest, CloseHandleReportsTheKeysRefusal) {
    HandleRecord* r;
    {
        LockScope s(process().lock());
        r = process().handles.create(HandleKind::mac);
        r->dev = test::ScriptedBus::handle_of(0);
    }
    // A mac handle does send a release, and the status 0x1B comes back as 0x0A00001B.
    fake.bus->script.push_back(status_answer(0x001B));
    EXPECT_EQ(SKF_CloseHandle(r), 0x0A00001Bu);
}

// A code without a text of its own still succeeds and gives the default text, even 0xFFFFFFFF. The
// lengths matter because the call takes no buffer size: the caller must provide room for the
// longest.
TEST_F(FrameTest, ErrorTexts) {
    struct Case {
        ULONG code;
        const char* gbk_hex;
    };
    const Case cases[] = {
        {0x00000000, "c3fcc1eeb3c9b9a621"},            // command succeeded
        {0x0A000003, "ceb4d6aab4edcef3"},              // default text
        {0x0A000010, "cae4c8ebcafdbeddb3a4b6c8b4edcef3"},
        {0x0A000032, "ceb4d6aab4edcef3"},
        {0x0C00000A, "ceb4d6aab4edcef3"},
        {0xFFFFFFFF, "ceb4d6aab4edcef3"},
    };
    for (const Case& c : cases) {
        char buf[40];
        std::memset(buf, 0x7F, sizeof buf);
        ASSERT_EQ(ZEPH_GetErrorString(c.code, buf), 0u);
        // Two hex digits stand for one byte, so 18 digits are 9 bytes, with the terminator at
        // index 9 and the fill intact at 10.
        const std::size_t n = std::strlen(c.gbk_hex) / 2;
        EXPECT_EQ(to_hex(reinterpret_cast<std::uint8_t*>(buf), n), c.gbk_hex) << std::hex << c.code;
        EXPECT_EQ(buf[n], 0) << std::hex << c.code;
        EXPECT_EQ(buf[n + 1], 0x7F) << std::hex << c.code;  // nothing beyond the terminator
    }
    // The longest text takes 21 bytes with its terminator.
    char buf[40];
    ASSERT_EQ(ZEPH_GetErrorString(0x0A000017, buf), 0u);
    EXPECT_EQ(std::strlen(buf) + 1, 21u);
    // 14 bytes with the terminator, where the default text takes 9, so this code has its own text.
    ASSERT_EQ(ZEPH_GetErrorString(0x0A000004, buf), 0u);
    EXPECT_EQ(std::strlen(buf) + 1, 14u);
}

}  // namespace
}  // namespace zeph
