// The exchange on the wire: report layout, secure messaging, answers and the
// waits, against the scripted key.
#include <gtest/gtest.h>

#include <cstring>

#include "channel/exchange.h"
#include "channel/sm4.h"
#include "frame/device_lock.h"
#include "support/fake_platform.h"

namespace zeph {
namespace {

using test::Answer;
using test::Bytes;
using test::hex;
using test::ok_answer;
using test::status_answer;
using test::to_hex;

// Checks how one command becomes a report on the wire and how its answer comes back, calling
// exchange() and secure_exchange() directly. A test queues the answers in the bus script in the
// order they will be read, sends a command, then compares the written bytes, the result code and
// the time slept. For a secure command the first queued answer belongs to the challenge request
// that precedes it. The fixture holds the call lock through each test, as exchange() expects on
// entry, and on_sleep shows when a waiting command lets go of it.
class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = test::install_fakes();
        dev = test::ScriptedBus::handle_of(0);
        // Taken after the fakes are installed, so the fake lock counts this hold; a test that
        // checks held sees 1 outside the waits.
        scope = std::make_unique<LockScope>(process().lock());
    }
    // Also runs after a failed ASSERT, so the call lock is given back before the next test
    // installs its fakes.
    void TearDown() override { scope.reset(); }

    Process& p() { return process(); }

    // Writes the key straight into the process state that secure messaging reads, so no login
    // exchange is needed first.
    void use_vector_key() {
        const Bytes k = hex("00112233445566778899aabbccddeeff");
        std::memcpy(p().sm_key.data(), k.data(), 16);
    }
    // Must be queued before the command's own answer, because the script is read in order and the
    // challenge is asked for first.
    void script_challenge() { fake.bus->script.push_back(ok_answer(hex("a1a2a3a4a5a6a7a8"))); }

    test::FakePlatform fake{};
    DevHandle dev = nullptr;
    std::unique_ptr<LockScope> scope;
};

TEST_F(ExchangeTest, ReportIdAndLengthFollowTheDataLength) {
    struct Case {
        std::size_t lc;
        std::uint8_t id;
        std::size_t len;
    };
    // Data starts at byte 12 of the report. Report n of the small ones is 64n + 1 bytes long: 51
    // data bytes end at 63 and stay in report 1, while 52 move to report 2. Past 307 bytes the
    // choice jumps from report 5 to report 32, whose 2049 bytes are exactly full at 12 + 2037.
    const Case cases[] = {{0, 1, 65}, {51, 1, 65}, {52, 2, 129}, {307, 5, 321}, {308, 32, 2049}, {2037, 32, 2049}};
    for (const Case& c : cases) {
        fake.bus->written.clear();
        fake.bus->script.push_back(ok_answer());
        Command cmd(0x80, 0xF0, 0x01, 0x02, 0x0304);
        cmd.zeros(c.lc);
        ASSERT_EQ(exchange(p(), dev, cmd), err::kOk) << c.lc;
        const Bytes& r = fake.bus->written.at(0);
        EXPECT_EQ(r.size(), c.len) << c.lc;
        EXPECT_EQ(r[0], c.id) << c.lc;
        // After the report id come three zero bytes, the four header bytes, then the data length
        // and the expected length, both low byte first.
        EXPECT_EQ(to_hex(r.data() + 1, 11),
                  "000000" "80f00102" + to_hex(Bytes{static_cast<std::uint8_t>(c.lc), static_cast<std::uint8_t>(c.lc >> 8)}) + "0403")
            << c.lc;
    }
}

TEST_F(ExchangeTest, DataBeyondOneReportIsRefusedUnsent) {
    Command cmd(0x80, 0xF0, 0, 0, 0);
    // One byte more than the largest report can hold. The command remembers the overflow, and the
    // exchange must refuse it before writing anything.
    cmd.zeros(2038);
    EXPECT_TRUE(cmd.overflowed());
    EXPECT_EQ(exchange(p(), dev, cmd), err::kInvalidParam);
    EXPECT_TRUE(fake.bus->written.empty());
}

// Golden secure-messaging commands under key 00112233..ff, challenge a1..a8.
TEST_F(ExchangeTest, SecureMessagingMatchesKnownReports) {
    struct Case {
        const char* name;
        Command* cmd;
        const char* report;
    };
    Command lc0(0x84, 0x04, 0, 0, 0x011E);
    Command lc8(0x84, 0xF0, 0, 0, 0);
    lc8.bytes(hex("0102030405060708").data(), 8);
    Command lc32(0x84, 0xF0, 0, 0, 0);
    for (int i = 0; i < 32; ++i) lc32.u8(static_cast<std::uint8_t>(i));
    Command lc9(0x84, 0xF0, 0, 0, 0);
    lc9.bytes(hex("010203040506070809").data(), 9);
    // The length on the wire counts 4 bytes of MAC after the data, so 0, 8, 32 and 9 become 4, 12,
    // 36 and 13. The 8 and 9 data bytes can be read in the report as they are, while the 32 bytes,
    // two whole blocks, go out encrypted.
    const Case cases[] = {
        {"Lc 0", &lc0, "010000008404000004001e014ae16352"},
        {"Lc 8", &lc8, "0100000084f000000c0000000102030405060708236b96be"},
        {"Lc 32", &lc32,
         "0100000084f0000024000000ef9f47a4cbf2691cf770f6a8b0c215bb79dec904ed99edb8c8e26bca7c2a353a5415b033"},
        {"Lc 9", &lc9, "0100000084f000000d000000010203040506070809fa372329"},
    };
    use_vector_key();
    for (const Case& c : cases) {
        fake.bus->written.clear();
        script_challenge();
        fake.bus->script.push_back(ok_answer());
        ASSERT_EQ(exchange(p(), dev, *c.cmd), err::kOk) << c.name;
        // One write for the challenge and one for the command itself.
        ASSERT_EQ(fake.bus->written.size(), 2u) << c.name;
        EXPECT_EQ(to_hex(fake.bus->command(0)), "8050000000000800") << c.name;
        const Bytes& r = fake.bus->written[1];
        const std::string want = c.report;
        EXPECT_EQ(r.size(), 65u) << c.name;
        EXPECT_EQ(to_hex(r.data(), want.size() / 2), want) << c.name;
    }
}

TEST_F(ExchangeTest, SecureExchangeEncryptsOnlyTheSecretBlock) {
    // Change of user PIN 123456 to 654321 in application 1: the current key is
    // the old PIN's hash.
    const Bytes k = hex("f41b44dbecccaccfbb4ccf6a7fc4921c");
    std::memcpy(p().sm_key.data(), k.data(), 16);
    Command cmd(0x84, 0x16, 0x00, 0x01, 0);
    // The data is 2 bytes of application id, 6 of PIN and 10 of zero fill, 18 in all. On the wire
    // the id stays readable as 0100, the 16-byte block after it is encrypted, and the length 0x16
    // = 22 includes the 4 MAC bytes.
    cmd.u16(1).bytes("654321", 6).zeros(10);
    script_challenge();
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(secure_exchange(p(), dev, cmd), err::kOk);
    const std::string want = "0100000084160001160000000100f3de5a44dba811a109e784ef964d653c147937e1";
    EXPECT_EQ(to_hex(fake.bus->written.at(1).data(), want.size() / 2), want);
}

TEST_F(ExchangeTest, SecureExchangeBelowEighteenBytesIsRefusedUnsent) {
    Command cmd(0x84, 0x16, 0, 0, 0);
    // The smallest data that fits is the 2 leading bytes plus one 16-byte block, so 17 is one
    // short.
    cmd.zeros(17);
    EXPECT_EQ(secure_exchange(p(), dev, cmd), err::kInvalidParam);
    EXPECT_TRUE(fake.bus->written.empty());
}

TEST_F(ExchangeTest, SecureAnswerIsDecryptedAndCountedFromItsCountBytes) {
    use_vector_key();
    script_challenge();
    fake.bus->script.push_back(ok_answer(hex("cbaf35dacf22c6aec6f5482edd581194")));
    Command cmd(0x84, 0x04, 0, 0, 0);
    Reply r;
    ASSERT_EQ(exchange(p(), dev, cmd, r), err::kOk);
    // The block decrypts to count 7, which covers its own 2 bytes and the 5 that follow; the
    // remaining 9 bytes are padding and are not counted.
    EXPECT_EQ(to_hex(r.data.data(), r.len), "070068656c6c6f");
}

// The count L covers its own two bytes: L may equal the decrypted data's
// length and no more.
TEST_F(ExchangeTest, SecureAnswerCountReachesTheEndOfTheDataAndNoFurther) {
    use_vector_key();
    const sm4::Schedule s(p().sm_key.data());
    struct Case {
        std::size_t data_len;  // decrypted answer data, a whole number of blocks
        std::size_t count;
        err::Code want;
    };
    // For each length the count is tried at the end, one past it and two past it. A check that
    // compared the count less its own two bytes with the data length would wrongly let 17 and 18
    // through for 16 bytes.
    const Case cases[] = {
        {16, 16, err::kOk}, {16, 17, err::kTransport}, {16, 18, err::kTransport},
        {32, 32, err::kOk}, {32, 33, err::kTransport}, {32, 34, err::kTransport},
    };
    for (const Case& c : cases) {
        // Drops whatever an earlier case left unread, so each case starts with its own challenge.
        fake.bus->script.clear();
        Bytes plain(c.data_len);
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(0x40 + i);
        plain[0] = static_cast<std::uint8_t>(c.count);
        plain[1] = static_cast<std::uint8_t>(c.count >> 8);
        Bytes wire(plain.size());
        s.encrypt_blocks(plain.data(), wire.data(), plain.size() / 16);
        script_challenge();
        fake.bus->script.push_back(ok_answer(wire));
        Command cmd(0x84, 0x04, 0, 0, 0);
        Reply r;
        EXPECT_EQ(exchange(p(), dev, cmd, r), c.want) << c.data_len << " " << c.count;
        if (c.want == err::kOk) {
            EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(r.len)), plain);
        }
    }
}

TEST_F(ExchangeTest, FailedChallengeStillSendsWithZeroInitialValue) {
    use_vector_key();
    // The error status answers the challenge request, not the command. It must not become the
    // result of the call: the command still goes out as the second report.
    fake.bus->script.push_back(status_answer(0x6A82));
    fake.bus->script.push_back(ok_answer());
    Command cmd(0x84, 0x04, 0, 0, 0x011E);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kOk);
    EXPECT_EQ(fake.bus->written.size(), 2u);
}

TEST_F(ExchangeTest, AnswerHandling) {
    struct Case {
        const char* name;
        bool secure;
        Answer answer;
        std::size_t cap;
        err::Code want;
        const char* data;  // copied bytes, or nullptr: nothing touched
    };
    // Only the claimed length is too big; the bytes really present are few, so the claim itself
    // has to be checked before anything is copied.
    Answer too_long = ok_answer(Bytes(5, 0xAA));
    too_long.length = 2043;
    // A device status is added to 0x0A000000 with both its bytes kept. The destination and length
    // start with marker values, so the cases without data show that neither is touched, even when
    // the call succeeds with an empty answer.
    const Case cases[] = {
        {"status 0x0031", false, status_answer(0x0031), 16, 0x0A000031, nullptr},
        {"status 0x0324 kept whole", false, status_answer(0x0324), 16, 0x0A000324, nullptr},
        {"no data leaves outputs", false, ok_answer(), 16, err::kOk, nullptr},
        {"data copied", false, ok_answer(hex("0102")), 16, err::kOk, "0102"},
        {"longer than the destination", false, ok_answer(Bytes(17, 1)), 16, err::kTransport, nullptr},
        {"report claims over 2042", false, too_long, 2040, err::kTransport, nullptr},
        {"no status word", false, Answer{Answer::report, {0}, -1}, 16, err::kTransport, nullptr},
        {"read error", false, Answer{Answer::read_error, {}, -1}, 16, err::kTransport, nullptr},
        // Under key 00112233..ff these 16 bytes decrypt to count 0x0100 (256).
        {"secure count beyond data", true, ok_answer(hex("ef9f47a4cbf2691cf770f6a8b0c215bb")), 2040, err::kTransport,
         nullptr},
    };
    use_vector_key();
    for (const Case& c : cases) {
        fake.bus->script.clear();
        if (c.secure) script_challenge();
        fake.bus->script.push_back(c.answer);
        Command cmd(c.secure ? 0x84 : 0x80, 0xF0, 0, 0, 0);
        std::uint8_t dest[2040];
        std::memset(dest, 0xEE, sizeof dest);
        std::size_t len = 777;
        EXPECT_EQ(exchange(p(), dev, cmd, AnswerSink{dest, c.cap, &len}), c.want) << c.name;
        if (c.data == nullptr) {
            EXPECT_EQ(len, 777u) << c.name;
            EXPECT_EQ(dest[0], 0xEE) << c.name;
        } else {
            EXPECT_EQ(to_hex(dest, len), c.data) << c.name;
        }
    }
}

TEST_F(ExchangeTest, NotReadyIsPolledEvery100msForUpTo45Seconds) {
    // Three refusals cost three sleeps of 100 ms, and the fourth read gets the answer.
    for (int i = 0; i < 3; ++i) fake.bus->script.push_back(Answer{Answer::not_ready, {}, -1});
    fake.bus->script.push_back(ok_answer());
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kOk);
    EXPECT_EQ(fake.clock->slept, 300u);

    fake.bus->script.clear();
    fake.clock->slept = 0;
    // More entries than the limit can use up, so the call ends by time and not by an empty script.
    for (int i = 0; i < 1000; ++i) fake.bus->script.push_back(Answer{Answer::not_ready, {}, -1});
    EXPECT_EQ(exchange(p(), dev, cmd), err::kTransport);
    // A read at exactly 45 s still earns one more try; past it, the call fails.
    EXPECT_EQ(fake.clock->slept, 45100u);
    // Reads happen at 0, 100 and so on up to 45100 ms, which makes 452 reads with 451 sleeps
    // between them.
    EXPECT_EQ(fake.bus->script.size(), 1000u - 452u);
    EXPECT_EQ(p().lock().cells().busy, 0u);

    // The limit counts from before the first read, even one that blocks for
    // 5 s before saying "not ready".
    fake.clock->slept = 0;
    bool first = true;
    fake.bus->on_read = [&] {
        // The clock moves without a sleep, so 5000 ms are already gone when polling starts: 400
        // sleeps reach 45 s and one more passes it, 40100 ms in all. The 548 answers left over
        // from above are enough for this run.
        if (first) fake.clock->now += 5000;
        first = false;
    };
    EXPECT_EQ(exchange(p(), dev, cmd), err::kTransport);
    EXPECT_EQ(fake.clock->slept, 40100u);
}

TEST_F(ExchangeTest, WriteFailureClearsBusyFlag) {
    fake.bus->fail_write = true;
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kTransport);
    // The busy flag sits in the lock's cells and not in the call, so the failure path has to clear
    // it as well.
    EXPECT_EQ(p().lock().cells().busy, 0u);
}

TEST_F(ExchangeTest, InterfaceWithoutFeatureReportsFails) {
    // The missing feature reports must be noticed before the write, which is why nothing may have
    // been sent.
    fake.bus->devices[0].feature_length = 0;
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kTransport);
    EXPECT_TRUE(fake.bus->written.empty());
}

// The declared feature reports are remembered per handle, not taken on
// trust: a handle value opened anew (the system may reuse it for another
// device), or one whose transfer failed, is asked again.
TEST_F(ExchangeTest, FeatureReportsAreAskedAgainAfterReopenOrFailure) {
    const Command cmd(0x80, 0xF0, 0, 0, 0);
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(exchange(p(), dev, cmd), err::kOk);

    fake.bus->devices[0].feature_length = 0;
    // Opening the same index gives the same handle value, so only the open itself can tell the
    // exchange to forget what it remembered.
    ASSERT_EQ(transport::open_by_index(p(), 0), dev);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kTransport);
    EXPECT_EQ(fake.bus->written.size(), 1u);

    // The refusal above must not be remembered either: once the reports are back, the same handle
    // works again without a reopen.
    fake.bus->devices[0].feature_length = 2048;
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(exchange(p(), dev, cmd), err::kOk);
    fake.bus->fail_write = true;
    EXPECT_EQ(exchange(p(), dev, cmd), err::kTransport);
    fake.bus->fail_write = false;
    fake.bus->devices[0].feature_length = 0;
    // Counted after the failed write, so the check below covers only the last call. That call must
    // fail on the new query and not on a remembered length.
    const std::size_t sent = fake.bus->written.size();
    EXPECT_EQ(exchange(p(), dev, cmd), err::kTransport);
    EXPECT_EQ(fake.bus->written.size(), sent);
}

// Another handle's device lock: the waiting command lets go of the call lock
// between looks, so the owner can unlock.
TEST_F(ExchangeTest, WaitsForAnotherHandlesDeviceLockWithoutHoldingTheCallLock) {
    DevHandle other = test::ScriptedBus::handle_of(1);
    lock_device(p(), other, 0);
    int looks = 0;
    fake.clock->on_sleep = [&](std::uint32_t) {
        EXPECT_EQ(fake.lock->held, 0);
        if (++looks == 5) {
            // The owner needs the call lock to unlock, so this would not work if the waiting
            // command kept it while asleep. The scope ends with the block and frees the lock
            // before the wait goes on.
            LockScope s(process().lock());
            unlock_device(process());
        }
    };
    fake.bus->script.push_back(ok_answer());
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kOk);
    EXPECT_EQ(looks, 5);
    // The exchange returns with the call lock taken again, as the caller left it.
    EXPECT_EQ(fake.lock->held, 1);
}

TEST_F(ExchangeTest, OwnHandleIsNotKeptWaiting) {
    // The same lock under another handle would make the command wait; the owner's handle passes at
    // once.
    lock_device(p(), dev, 0);
    fake.bus->script.push_back(ok_answer());
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kOk);
    EXPECT_EQ(fake.clock->slept, 0u);
}

TEST_F(ExchangeTest, DeviceLockExpiresAcrossATickWrap) {
    fake.clock->now = 0xFFFFFFF0u;
    lock_device(p(), test::ScriptedBus::handle_of(1), 100);
    // The elapsed time only comes out right as an unsigned 32-bit difference: 0x50 - 0xFFFFFFF0
    // wraps to 0x60 = 96. Comparing against an absolute end time of 0x54 would have called the
    // lock expired at the start.
    fake.clock->now = 0x00000050u;  // 96 ms later
    int looks = 0;
    fake.clock->on_sleep = [&](std::uint32_t) { ++looks; };
    fake.bus->script.push_back(ok_answer());
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kOk);
    // Each look sleeps 1 ms here, unlike the 100 ms between reads of a key that is not ready.
    EXPECT_EQ(looks, 4);  // 96 + 4 = 100 ms: expired
    EXPECT_EQ(p().lock().cells().lock_owner, 0u);
}

TEST_F(ExchangeTest, DeviceLockOfADeadProcessIsCleared) {
    lock_device(p(), test::ScriptedBus::handle_of(1), 0);
    // The owner is replaced by a process id that the fake reports as dead. The lock must fall at
    // the first look, since no sleep is allowed and no unlock will come.
    p().lock().cells().owner_pid = 999;
    fake.process->dead.push_back(999);
    fake.bus->script.push_back(ok_answer());
    Command cmd(0x80, 0xF0, 0, 0, 0);
    EXPECT_EQ(exchange(p(), dev, cmd), err::kOk);
    EXPECT_EQ(fake.clock->slept, 0u);
}

}  // namespace
}  // namespace zeph
