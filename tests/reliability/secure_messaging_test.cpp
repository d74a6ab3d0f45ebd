// Secure messaging under attack: each secure command the library sends
// (PIN change and unblock, device-authentication key change, device
// initialisation) is captured, then replayed to the key with every byte of
// its data and MAC flipped, cut short, or with its challenge replayed. The
// key refuses every one, and none changes anything.
#include <gtest/gtest.h>

#include <sstream>

#include "reliability/rig.h"

namespace zeph::rel {
namespace {

// What a secure command could change: the device's keys and identity, and
// every PIN.
std::string fingerprint(const vkey::State& st) {
    std::ostringstream o;
    auto hex = [&](const vkey::Block16& b) { o << test::vk::to_hex(Bytes(b.begin(), b.end())) << ' '; };
    hex(st.device.sm_key);
    hex(st.device.dev_auth_key);
    o << st.device.label << ' ' << st.device.serial << ' ' << st.apps.size() << ' ';
    for (const auto& a : st.apps) {
        o << a.name << ' ';
        for (const auto& p : a.pins) {
            hex(p.hash);
            o << int(p.remaining) << int(p.max_retries) << p.is_default << ' ';
        }
        o << a.ram.logged_in[0] << a.ram.logged_in[1] << ' ';
    }
    return o.str();
}

struct Captured {
    Bytes report;
    vkey::Block16 challenge{};
    vkey::State at;  // the key when the command was sent (PINs verified, rights granted)
};

class SecureMessaging : public ::testing::Test {
protected:
    void SetUp() override { rig.setup(); }

    // Runs the export with its secure command kept from the key, and returns
    // that command with the challenge it was made for.
    Captured capture(const std::function<void()>& call) {
        rig.restore();
        Captured c;
        rig.recorder->intercept = [&](const std::uint8_t* r, std::size_t n) {
            if (n < 12 || r[4] != 0x84) return false;
            c.report.assign(r, r + n);
            rig.key().inspect([&](const vkey::State& st) {
                c.at = st;
                if (st.ram.challenge) c.challenge = *st.ram.challenge;
            });
            return true;
        };
        call();
        rig.recorder->intercept = nullptr;
        EXPECT_FALSE(c.report.empty());
        return c;
    }

    // Sends a report to the key as it stood when the command was captured,
    // with the given challenge outstanding (none: nullopt); returns the status word.
    std::uint16_t send(const Captured& c, const Bytes& report, std::optional<vkey::Block16> challenge) {
        rig.key().modify([&](vkey::State& st) { st = c.at; });
        if (challenge)
            rig.key().set_challenge(*challenge);
        else
            rig.key().modify([](vkey::State& st) { st.ram.challenge.reset(); });
        const test::vk::Reply r = test::vk::transact_report(rig.key(), report);
        return r.delivered ? r.sw : 0xFFFF;
    }

    std::string state() {
        std::string f;
        rig.key().inspect([&](const vkey::State& st) { f = fingerprint(st); });
        return f;
    }

    // The attacks on one captured command; each is refused without effect.
    int attack(const Captured& c) {
        rig.key().modify([&](vkey::State& st) { st = c.at; });
        const std::string before = state();
        // The command as captured goes through and changes something: the
        // harness itself is sound.
        EXPECT_EQ(send(c, c.report, c.challenge), 0u);
        EXPECT_NE(state(), before);

        int refused = 0;
        auto expect_refused = [&](const Bytes& report, std::optional<vkey::Block16> ch, const std::string& what) {
            const std::uint16_t sw = send(c, report, ch);
            EXPECT_NE(sw, 0u) << what;
            EXPECT_EQ(state(), before) << what;
            if (sw != 0) ++refused;
        };
        const std::size_t lc = static_cast<std::size_t>(c.report[8] | (c.report[9] << 8));
        // Every byte of the data (the encrypted block among them) and of the MAC.
        for (std::size_t i = 0; i < lc; ++i) {
            for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
                Bytes t = c.report;
                t[12 + i] ^= flip;
                expect_refused(t, c.challenge, "byte " + std::to_string(i) + " ^ " + std::to_string(flip));
            }
        }
        // Cut short by 1 to 8 bytes, and to nothing.
        for (std::size_t cut : {1, 2, 3, 4, 5, 8, 0}) {
            const std::size_t keep = cut == 0 ? 0 : lc - cut;
            const Bytes data(c.report.begin() + 12, c.report.begin() + 12 + static_cast<std::ptrdiff_t>(keep));
            const std::uint16_t le = static_cast<std::uint16_t>(c.report[10] | (c.report[11] << 8));
            const Bytes t = test::vk::command_report(c.report[4], c.report[5], c.report[6], c.report[7], data, le);
            expect_refused(t, c.challenge, "cut to " + std::to_string(keep));
        }
        // The challenge replayed: none outstanding, or a newer one.
        expect_refused(c.report, std::nullopt, "no challenge");
        vkey::Block16 newer = c.challenge;
        newer[0] ^= 1;
        expect_refused(c.report, newer, "another challenge");
        // The same command twice: the second finds its challenge used up.
        rig.key().modify([&](vkey::State& st) { st = c.at; });
        rig.key().set_challenge(c.challenge);
        EXPECT_EQ(test::vk::transact_report(rig.key(), c.report).sw, 0u);
        const std::string after_first = state();
        const test::vk::Reply again = test::vk::transact_report(rig.key(), c.report);
        EXPECT_NE(again.sw, 0u);
        EXPECT_EQ(state(), after_first);
        refused += again.sw != 0;
        return refused;
    }

    Rig rig;
};

TEST_F(SecureMessaging, EveryTamperedTruncatedOrReplayedCommandIsRefusedWithoutEffect) {
    ULONG retry = 0;
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"SKF_ChangePIN", [&] { SKF_ChangePIN(rig.app, 1, s(Rig::kUserPin), s("654321"), &retry); }},
        {"SKF_UnblockPIN", [&] { SKF_UnblockPIN(rig.app, s(Rig::kAdminPin), s("777777"), &retry); }},
        {"SKF_ChangeDevAuthKey",
         [&] {
             BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
             SKF_ChangeDevAuthKey(rig.dev, key, 16);
         }},
        {"DevInit",
         [&] {
             BYTE record[228] = {};
             std::memcpy(record + 130, "NEWLABEL", 8);
             DevInit(rig.dev, record);
         }},
    };
    int total = 0;
    for (const auto& [name, call] : commands) {
        SCOPED_TRACE(name);
        const Captured c = capture(call);
        if (c.report.empty()) continue;
        const int refused = attack(c);
        std::printf("secure messaging: %s: %d attacks refused\n", name, refused);
        total += refused;
    }
    std::printf("secure messaging: %d attacks refused in all\n", total);
}

}  // namespace
}  // namespace zeph::rel
