// The key's side of the report layout and the frame commands: get challenge,
// get device information, release, unknown and malformed commands.
#include <gtest/gtest.h>

#include <cstring>

#include "support/vk_inprocess.h"
#include "vkey/status.h"
#include "vkey/virtual_key.h"
#include "zephskf/skf.h"

namespace {

using zeph::ReadStatus;
using namespace zeph::test::vk;

// A command report laid out by hand: any report ID, any Lc, `room` data bytes.
Bytes raw_report(std::uint8_t id, std::size_t length, std::uint8_t ins, std::uint16_t lc) {
    Bytes r(length, 0);
    r[0] = id;
    r[4] = 0x80;
    r[5] = ins;
    r[8] = static_cast<std::uint8_t>(lc);
    r[9] = static_cast<std::uint8_t>(lc >> 8);
    for (std::size_t i = 12; i < length; ++i) r[i] = static_cast<std::uint8_t>(i);
    return r;
}

Bytes read_report(vkey::VirtualKey& key, std::size_t cap = 2048) {
    Bytes buf(cap, 0);
    buf[0] = 32;
    if (key.read_answer(buf.data(), buf.size()) != ReadStatus::ok) return {};
    return buf;
}

TEST(VkeyFrame, ReportLengthFollowsLcAndOtherBlockCountsAreRefused) {
    // INS 0xF0 is no command: a well-formed report is answered "not supported",
    // a malformed one "bad parameter".
    struct Case {
        std::uint16_t lc;
        std::uint8_t id;
        std::size_t length;
    } cases[] = {{0, 1, 65}, {51, 1, 65}, {52, 2, 129}, {115, 2, 129}, {116, 3, 193},
                 {243, 4, 257}, {244, 5, 321}, {307, 5, 321}, {308, 32, 2049}, {2037, 32, 2049}};
    for (const auto& c : cases) {
        SCOPED_TRACE("Lc " + std::to_string(c.lc));
        vkey::VirtualKey key;
        Reply r = transact_report(key, raw_report(c.id, c.length, 0xF0, c.lc));
        ASSERT_TRUE(r.delivered);
        EXPECT_EQ(r.sw, vkey::code(vkey::Sw::not_supported));
        auto h = key.history();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].lc, c.lc);
        ASSERT_EQ(h[0].data.size(), c.lc);
        if (c.lc > 0) {
            EXPECT_EQ(h[0].data[0], 12);  // data from report byte 12
        }

        // The same Lc in the next larger report is a wrong block count.
        std::uint8_t bigger = c.id == 5 ? 32 : c.id == 32 ? 0 : static_cast<std::uint8_t>(c.id + 1);
        if (bigger != 0) {
            Reply w = transact_report(key, raw_report(bigger, vkey::report_length(bigger), 0xF0, c.lc));
            ASSERT_TRUE(w.delivered);
            EXPECT_EQ(w.sw, vkey::code(vkey::Sw::bad_param));
        }
    }
}

TEST(VkeyFrame, MalformedCommandsAreRefusedWithBadParameter) {
    struct Case {
        const char* what;
        Bytes report;
    } cases[] = {
        {"Lc beyond report 1", raw_report(1, 65, 0x04, 54)},
        {"Lc beyond report 5", raw_report(5, 321, 0x04, 310)},
        {"Lc beyond report 32", raw_report(32, 2049, 0x04, 2038)},
        {"Lc 52 squeezed into report 1", raw_report(1, 65, 0xF0, 52)},
        {"Lc 307 in report 32", raw_report(32, 2049, 0xF0, 307)},
    };
    Bytes byte2 = raw_report(1, 65, 0x04, 0);
    byte2[2] = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vkey::VirtualKey key;
        Reply r = transact_report(key, c.report);
        ASSERT_TRUE(r.delivered);
        EXPECT_EQ(r.sw, vkey::code(vkey::Sw::bad_param));
        EXPECT_TRUE(r.data.empty());
    }
    vkey::VirtualKey key;
    Reply r = transact_report(key, byte2);
    EXPECT_EQ(r.sw, vkey::code(vkey::Sw::bad_param)) << "bytes 1..3 must be 0";
}

TEST(VkeyFrame, UnknownReportIdOrWrongLengthFailsAtTheTransport) {
    vkey::VirtualKey key;
    ASSERT_EQ(transact(key, 0x80, 0x04, 0, 0, {}, 286).sw, 0);
    struct Case {
        std::uint8_t id;
        std::size_t length;
    } cases[] = {{0, 65}, {6, 385}, {31, 1985}, {33, 2049}, {1, 64}, {1, 66}, {32, 2048}, {5, 2049}};
    for (const auto& c : cases) {
        SCOPED_TRACE("report " + std::to_string(c.id) + " of " + std::to_string(c.length) + " bytes");
        Bytes r = raw_report(c.id, c.length, 0x04, 0);
        EXPECT_FALSE(key.receive_report(r.data(), r.size()));
        EXPECT_TRUE(read_report(key).empty()) << "no answer waits after a refused write";
    }
    EXPECT_FALSE(key.receive_report(nullptr, 0));
    EXPECT_TRUE(key.history().size() == 1) << "refused reports are not commands";
}

TEST(VkeyFrame, AnswerReportLayout) {
    vkey::VirtualKey key;
    Bytes cmd = command_report(0x80, 0x50, 0, 0, {}, 8);
    ASSERT_TRUE(key.receive_report(cmd.data(), cmd.size()));
    Bytes rep = read_report(key);
    ASSERT_EQ(rep.size(), 2048u);
    EXPECT_EQ(rep[0], 32);
    EXPECT_EQ(rep[4] | rep[5] << 8, 10) << "N: status word and 8 bytes";
    EXPECT_EQ(rep[6], 0);
    EXPECT_EQ(rep[7], 0);
    for (std::size_t i = 16; i < rep.size(); ++i) ASSERT_EQ(rep[i], 0) << "byte " << i;

    // The answer stays readable until the next command; a short buffer gets its start.
    Bytes again = read_report(key, 10);
    ASSERT_EQ(again.size(), 10u);
    EXPECT_TRUE(std::equal(again.begin(), again.end(), rep.begin()));

    Bytes other(2048, 0);
    other[0] = 1;
    EXPECT_EQ(key.read_answer(other.data(), other.size()), ReadStatus::failed) << "only report 32 is an answer";
    vkey::VirtualKey fresh;
    EXPECT_TRUE(read_report(fresh).empty()) << "nothing to read before a command";
}

TEST(VkeyFrame, GetChallengeGivesFreshBytesAndSetsTheChallenge) {
    vkey::VirtualKey key;
    Reply a = transact(key, 0x80, 0x50, 0, 0, {}, 8);
    Reply b = transact(key, 0x80, 0x50, 0, 0, {}, 8);
    ASSERT_EQ(a.sw, 0);
    ASSERT_EQ(a.data.size(), 8u);
    EXPECT_NE(a.data, b.data);
    key.inspect([&](const vkey::State& s) {
        ASSERT_TRUE(s.ram.challenge);
        Bytes expected = b.data;
        expected.resize(16, 0);
        EXPECT_EQ(Bytes(s.ram.challenge->begin(), s.ram.challenge->end()), expected);
    });

    Reply big = transact(key, 0x80, 0x50, 0, 0, {}, 256);
    ASSERT_EQ(big.data.size(), 256u);
    key.inspect([&](const vkey::State& s) {
        EXPECT_EQ(Bytes(s.ram.challenge->begin(), s.ram.challenge->end()), Bytes(big.data.begin(), big.data.begin() + 16));
    });

    // Other commands leave it in place.
    ASSERT_EQ(transact(key, 0x80, 0x04, 0, 0, {}, 286).sw, 0);
    key.inspect([&](const vkey::State& s) { EXPECT_TRUE(s.ram.challenge); });
}

TEST(VkeyFrame, GetChallengeRefusals) {
    vkey::VirtualKey key;
    key.set_challenge(block("a1a2a3a4a5a6a7a80000000000000000"));
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {}, 0).sw, vkey::code(vkey::Sw::bad_param));
    // More random bytes than a token gives in one answer.
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {}, 257).sw, vkey::code(vkey::Sw::bad_param));
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {}, 2040).sw, vkey::code(vkey::Sw::bad_param));
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {1}, 8).sw, vkey::code(vkey::Sw::data_length));
    key.inspect([](const vkey::State& s) {
        EXPECT_EQ(s.ram.challenge, block("a1a2a3a4a5a6a7a80000000000000000")) << "a refused get challenge changes nothing";
    });
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {}, 256).data.size(), 256u);
}

TEST(VkeyFrame, ScriptedChallengeIsAnsweredOnce) {
    vkey::VirtualKey key;
    key.set_next_challenge(hex("a1a2a3a4a5a6a7a8"));
    EXPECT_EQ(transact(key, 0x80, 0x50, 0, 0, {}, 8).data, hex("a1a2a3a4a5a6a7a8"));
    EXPECT_NE(transact(key, 0x80, 0x50, 0, 0, {}, 8).data, hex("a1a2a3a4a5a6a7a8"));
}

TEST(VkeyFrame, DeviceInformationImage) {
    vkey::Config config;
    config.serial = "SN-0042";
    config.label = "MYKEY";
    config.total_space = 100000;
    vkey::VirtualKey key(config);
    Reply r = transact(key, 0x80, 0x04, 0, 0, {}, 286);
    ASSERT_EQ(r.sw, 0);
    ASSERT_EQ(r.data.size(), 286u);
    const Bytes& d = r.data;
    auto u32 = [&](std::size_t o) { return std::uint32_t(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | std::uint32_t(d[o + 3]) << 24); };
    auto text = [&](std::size_t o, std::size_t w) { return std::string(reinterpret_cast<const char*>(&d[o]), strnlen(reinterpret_cast<const char*>(&d[o]), w)); };
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(text(2, 64), config.manufacturer);
    EXPECT_EQ(text(130, 32), "MYKEY");
    EXPECT_EQ(text(162, 32), "SN-0042");
    EXPECT_EQ(u32(198), config.alg_sym_cap);
    EXPECT_EQ(u32(202), config.alg_asym_cap);
    EXPECT_EQ(u32(206), config.alg_hash_cap);
    EXPECT_EQ(u32(210), 0x401u) << "DevAuthAlgId: SGD_SM4_ECB";
    EXPECT_EQ(u32(214), 100000u);
    EXPECT_EQ(u32(218), 100000u) << "a fresh key has all its space free";

    // The public header's DEVINFO reads the same image (its fields are packed:
    // copied out before comparing).
    DEVINFO info;
    std::memset(&info, 0x77, sizeof info);
    std::memcpy(&info, d.data(), d.size());
    EXPECT_EQ(info.Version.major, 1);
    EXPECT_STREQ(info.Label, "MYKEY");
    EXPECT_STREQ(info.SerialNumber, "SN-0042");
    EXPECT_EQ(std::uint32_t{info.DevAuthAlgId}, 0x401u);
    EXPECT_EQ(std::uint32_t{info.TotalSpace}, 100000u);
    EXPECT_EQ(std::uint32_t{info.MaxECCBufferSize}, config.max_ecc_buffer_size);
    EXPECT_EQ(std::uint32_t{info.MaxBufferSize}, config.max_buffer_size);

    key.modify([](vkey::State& s) {
        vkey::Application app;
        app.name = "APP";
        app.id = s.new_app_id();
        app.files.push_back(vkey::File{"F", 0xFF, 0xFF, Bytes(1000, 0)});
        s.apps.push_back(app);
    });
    r = transact(key, 0x80, 0x04, 0, 0, {}, 286);
    EXPECT_EQ(u32(218), 100000u - 256 - 1000) << "an application and its 1000-byte file";
}

TEST(VkeyFrame, DeviceInformationWithAnotherLeIsRefused) {
    vkey::VirtualKey key;
    for (std::uint16_t le : {0, 1, 285, 287, 2040}) {
        SCOPED_TRACE(le);
        Reply r = transact(key, 0x80, 0x04, 0, 0, {}, le);
        EXPECT_EQ(r.sw, vkey::code(vkey::Sw::bad_param));
        EXPECT_TRUE(r.data.empty());
    }
    EXPECT_EQ(transact(key, 0x80, 0x04, 0, 0, {}, 286).sw, 0);
}

TEST(VkeyFrame, ReleaseFreesASessionKeyAndEndsItsOperations) {
    vkey::VirtualKey key;
    key.modify([](vkey::State& s) {
        s.ram.session_keys.push_back(vkey::SessionKey{0x0102, 0x401, {}, 0, 0});
        s.ram.session_keys.push_back(vkey::SessionKey{0x0103, 0x401, {}, 0, 0});
        s.ram.mac.active = true;
        s.ram.mac.key_id = 0x0102;
    });
    EXPECT_EQ(transact(key, 0x80, 0xC4, 0, 0, {0x02, 0x01}, 0).sw, 0);
    EXPECT_EQ(transact(key, 0x80, 0xC4, 0, 0, {0x02, 0x01}, 0).sw, vkey::code(vkey::Sw::key_not_found))
        << "the second release of the same key";
    EXPECT_EQ(transact(key, 0x80, 0xC4, 0, 0, {0x02}, 0).sw, vkey::code(vkey::Sw::data_length));
    key.inspect([](const vkey::State& s) {
        ASSERT_EQ(s.ram.session_keys.size(), 1u);
        EXPECT_EQ(s.ram.session_keys[0].id, 0x0103);
        EXPECT_FALSE(s.ram.mac.active);
    });
}

TEST(VkeyFrame, UnknownInsIsNotSupported) {
    vkey::VirtualKey key;
    for (std::uint8_t ins : {0x00, 0x01, 0xF0, 0xFF}) {
        Reply r = transact(key, 0x80, ins, 0, 0, {1, 2, 3}, 0);
        ASSERT_TRUE(r.delivered);
        EXPECT_EQ(r.sw, 0x0004) << "INS " << int(ins);
    }
}

}  // namespace
