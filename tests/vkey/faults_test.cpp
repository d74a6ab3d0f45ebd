// The fault switches tests use to make the key misbehave.
#include <gtest/gtest.h>

#include "support/vk_inprocess.h"
#include "vkey/status.h"
#include "vkey/virtual_key.h"

namespace {

using zeph::ReadStatus;
using namespace zeph::test::vk;

struct Raw {
    ReadStatus status;
    std::size_t n = 0;     // N as the report claims it
    Bytes report;
};

Raw send_and_read(vkey::VirtualKey& key, std::uint8_t ins, std::uint16_t le) {
    Bytes cmd = command_report(0x80, ins, 0, 0, {}, le);
    EXPECT_TRUE(key.receive_report(cmd.data(), cmd.size()));
    Raw raw{ReadStatus::failed, 0, Bytes(2048, 0)};
    raw.report[0] = 32;
    raw.status = key.read_answer(raw.report.data(), raw.report.size());
    raw.n = raw.report[4] | raw.report[5] << 8;
    return raw;
}

TEST(VkeyFaults, ForcedStatusAnswersWithoutRunningTheCommand) {
    vkey::VirtualKey key;
    key.set_challenge(block("a1a2a3a4a5a6a7a80000000000000000"));
    key.update_faults([](vkey::Faults& f) { f.forced_status[0x50] = 0x6A82; });
    Reply r = transact(key, 0x80, 0x50, 0, 0, {}, 8);
    EXPECT_EQ(r.sw, 0x6A82);
    EXPECT_TRUE(r.data.empty());
    key.inspect([](const vkey::State& s) {
        EXPECT_EQ(s.ram.challenge, block("a1a2a3a4a5a6a7a80000000000000000")) << "no effect";
    });
    EXPECT_EQ(key.history().back().sw, 0x6A82);
    EXPECT_EQ(transact(key, 0x80, 0x04, 0, 0, {}, 286).sw, 0) << "other INS unaffected";
    key.update_faults([](vkey::Faults& f) { f.forced_status.clear(); });
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {}, 8).sw, 0);
}

TEST(VkeyFaults, NotReadyForTheNextReads) {
    vkey::VirtualKey key;
    key.update_faults([](vkey::Faults& f) { f.not_ready_reads = 3; });
    Bytes cmd = command_report(0x80, 0x50, 0, 0, {}, 8);
    ASSERT_TRUE(key.receive_report(cmd.data(), cmd.size()));
    Bytes buf(2048, 0);
    for (int i = 0; i < 3; ++i) {
        buf[0] = 32;
        EXPECT_EQ(key.read_answer(buf.data(), buf.size()), ReadStatus::not_ready) << "read " << i;
    }
    buf[0] = 32;
    EXPECT_EQ(key.read_answer(buf.data(), buf.size()), ReadStatus::ok);
    EXPECT_EQ(buf[4], 10);
    EXPECT_EQ(key.faults().not_ready_reads, 0u);
}

TEST(VkeyFaults, AnswersCutShortOrMadeLonger) {
    struct Case {
        int delta;
        std::size_t n;
    } cases[] = {{-1, 9}, {-9, 1}, {-10, 0}, {-50, 0}, {1, 11}, {100, 110}, {3000, 3010}};
    for (const auto& c : cases) {
        SCOPED_TRACE("delta " + std::to_string(c.delta));
        vkey::VirtualKey key;
        key.set_next_challenge(hex("0102030405060708"));
        key.update_faults([&](vkey::Faults& f) { f.answer_delta = c.delta; });
        Raw raw = send_and_read(key, 0x50, 8);
        ASSERT_EQ(raw.status, ReadStatus::ok);
        EXPECT_EQ(raw.n, c.n);
        Bytes full = hex("00000102030405060708");
        for (std::size_t i = 0; i < std::min<std::size_t>(c.n, 10); ++i) EXPECT_EQ(raw.report[6 + i], full[i]);
        for (std::size_t i = 10; i < std::min<std::size_t>(c.n, 2042); ++i) ASSERT_EQ(raw.report[6 + i], 0xEE);
    }
}

TEST(VkeyFaults, AnswerLengthFaultCanTargetOneIns) {
    vkey::VirtualKey key;
    key.update_faults([](vkey::Faults& f) {
        f.answer_delta = -1;
        f.answer_delta_ins = 0x04;
    });
    EXPECT_EQ(send_and_read(key, 0x50, 8).n, 10u);
    EXPECT_EQ(send_and_read(key, 0x04, 286).n, 287u);
}

TEST(VkeyFaults, TransportErrorsOnWriteAndRead) {
    vkey::VirtualKey key;
    key.update_faults([](vkey::Faults& f) {
        f.failing_writes = 1;
        f.failing_reads = 2;
    });
    Bytes cmd = command_report(0x80, 0x50, 0, 0, {}, 8);
    EXPECT_FALSE(key.receive_report(cmd.data(), cmd.size()));
    EXPECT_TRUE(key.history().empty()) << "a failed write never reached the key";
    ASSERT_TRUE(key.receive_report(cmd.data(), cmd.size()));
    Bytes buf(2048, 0);
    for (int i = 0; i < 2; ++i) {
        buf[0] = 32;
        EXPECT_EQ(key.read_answer(buf.data(), buf.size()), ReadStatus::failed);
    }
    buf[0] = 32;
    EXPECT_EQ(key.read_answer(buf.data(), buf.size()), ReadStatus::ok);
}

TEST(VkeyFaults, UnpluggedKeyFailsEverything) {
    vkey::VirtualKey key;
    Bytes cmd = command_report(0x80, 0x50, 0, 0, {}, 8);
    ASSERT_TRUE(key.receive_report(cmd.data(), cmd.size()));
    key.update_faults([](vkey::Faults& f) { f.unplugged = true; });
    Bytes buf(2048, 0);
    buf[0] = 32;
    EXPECT_EQ(key.read_answer(buf.data(), buf.size()), ReadStatus::failed);
    EXPECT_FALSE(key.receive_report(cmd.data(), cmd.size()));
    key.update_faults([](vkey::Faults& f) { f.unplugged = false; });
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {}, 8).sw, 0);
}

}  // namespace
