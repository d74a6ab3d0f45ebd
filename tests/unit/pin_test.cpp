// PINs on the scripted key: hash and cryptogram known answers, the retry
// count in the status, the remembered outcome, change and unblock under
// secure messaging.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

#include "application/pins.h"
#include "application_fixture.h"
#include "frame/process.h"

namespace zeph {
namespace {

using test::Bytes;
using test::hex;
using test::ok_answer;
using test::status_answer;
using test::to_hex;

constexpr const char* kChallenge = "a1a2a3a4a5a6a7a8";

class PinTest : public test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        app = open_app(0x0001);
    }
    // Verifying a PIN takes two scripted answers in this order: the challenge, then the status of
    // the verify command.
    void script_challenge() { fake.bus->script.push_back(ok_answer(hex(kChallenge))); }
    // The key sits in process() and outlasts a call, so the change and unblock tests compare this
    // text before and after to show that no PIN hash stayed behind as the secure-messaging key.
    std::string sm_key() { return to_hex(process().sm_key.data(), 16); }
    HAPPLICATION app = nullptr;
};

TEST_F(PinTest, HashAndCryptogramMatchKnownAnswers) {
    struct Case {
        const char* pin;
        const char* hash;
        const char* cryptogram;
    };
    const Case cases[] = {
        {"", "e129f27c5103bc5cc44bcdf0a15e160d", "d8d11b1c246de35fae46a28a5039e5d5"},
        {"123456", "f41b44dbecccaccfbb4ccf6a7fc4921c", "96fae75ff8ed585325a8bc73fdd957eb"},
        {"0123456789abcdef", "fe5567e8d769550852182cdf69d74bb1", "a86597d03cd94c1d723edf77eee511fc"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_hex(pin_hash(c.pin).data(), 16), c.hash) << c.pin;
        fake.bus->written.clear();
        script_challenge();
        fake.bus->script.push_back(ok_answer());
        ASSERT_EQ(SKF_VerifyPIN(app, 1, s(c.pin), nullptr), 0u) << c.pin;
        ASSERT_EQ(sent_count(), 2u);
        EXPECT_EQ(sent(0), "8050000000000800");
        // After the four header bytes comes the data length, low byte first: 0x0012 is 18, the two
        // bytes 01 00 plus the 16-byte cryptogram. The last of the four header bytes is the PIN
        // type, 1 here.
        EXPECT_EQ(sent(1), std::string("80180001" "1200" "0000" "0100") + c.cryptogram) << c.pin;
    }
}

TEST_F(PinTest, PinsOverSixteenCharactersAreRefusedUnsent) {
    // Sixteen characters pass in the known-answer test, so 17 is the shortest refused length. In
    // SKF_ChangePIN the long PIN is the new one, and it must be refused before the old one is
    // verified, or commands would go out for a change that cannot happen.
    const std::string p17(17, '1');
    ULONG retry = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, 1, s(p17.c_str()), &retry), 0x0A000027u);
    EXPECT_EQ(SKF_ChangePIN(app, 1, s("1"), s(p17.c_str()), &retry), 0x0A000027u);
    EXPECT_EQ(SKF_UnblockPIN(app, s(p17.c_str()), s("1"), &retry), 0x0A000027u);
    EXPECT_EQ(retry, 99u);
    EXPECT_EQ(sent_count(), 0u);
}

TEST_F(PinTest, RefusalDecodesTheTriesLeftAndRemembersThem) {
    struct Case {
        std::uint16_t sw;
        ULONG rc;
        ULONG tries;
    };
    // The low byte of the status becomes the error and the high byte the count: 0x0324 gives
    // 0x0A000024 with 3 tries, 0x0F24 the same error with 15, and 0x0025 a different error with 0.
    const Case cases[] = {{0x0324, 0x0A000024, 3}, {0x0024, 0x0A000024, 0}, {0x0F24, 0x0A000024, 15},
                          {0x0025, 0x0A000025, 0}};
    for (const Case& c : cases) {
        script_challenge();
        fake.bus->script.push_back(status_answer(c.sw));
        ULONG retry = 99;
        EXPECT_EQ(SKF_VerifyPIN(app, 0, s("bad"), &retry), c.rc) << c.sw;
        EXPECT_EQ(retry, c.tries) << c.sw;
        // failed is a flag, not a counter: it is still 1 after the fourth refusal in a row.
        EXPECT_EQ(process().pins[0].failed, 1u);
        EXPECT_EQ(process().pins[0].retries, c.tries);
    }
    // A transport failure is no count from the key.
    script_challenge();
    test::Answer broken;
    // The challenge succeeds and the verify's answer cannot be read. retry is then written as 0,
    // unlike after a failed challenge, where the caller's value stays.
    broken.kind = test::Answer::read_error;
    fake.bus->script.push_back(broken);
    ULONG retry = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, 0, s("bad"), &retry), 0x0A000003u);
    EXPECT_EQ(retry, 0u);

    script_challenge();
    fake.bus->script.push_back(ok_answer());
    retry = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, 0, s("good"), &retry), 0u);
    EXPECT_EQ(retry, 99u);
    EXPECT_EQ(process().pins[0].failed, 0u);
}

// P2 carries only a type's low byte: 0x100 would verify the administrator PIN
// while the outcome went to the user set.
TEST_F(PinTest, PinTypesOtherThanAdministratorAndUserAreRefusedUnsent) {
    // 0x100 and 0x101 become 0 and 1, both valid types, when cut to a byte, so the check has to
    // look at the full ULONG.
    for (const ULONG type : {ULONG{2}, ULONG{5}, ULONG{0x100}, ULONG{0x101}}) {
        ULONG retry = 99, max = 99, remain = 99;
        BOOL def = 9;
        EXPECT_EQ(SKF_VerifyPIN(app, type, s("x"), &retry), 0x0A000006u) << type;
        EXPECT_EQ(SKF_ChangePIN(app, type, s("x"), s("y"), &retry), 0x0A000006u) << type;
        EXPECT_EQ(SKF_GetPINInfo(app, type, &max, &remain, &def), 0x0A000006u) << type;
        EXPECT_EQ(retry, 99u);
        EXPECT_EQ(max, 99u);
    }
    EXPECT_EQ(sent_count(), 0u);
    EXPECT_EQ(process().pins[0].failed, 0u);
    EXPECT_EQ(process().pins[1].failed, 0u);
}

TEST_F(PinTest, FailedChallengeSendsNoVerifyAndRemembersNothing) {
    fake.bus->script.push_back(status_answer(0x0C));
    ULONG retry = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, 1, s("x"), &retry), 0x0A00000Cu);
    EXPECT_EQ(sent_count(), 1u);
    EXPECT_EQ(retry, 99u);
    EXPECT_EQ(process().pins[1].failed, 0u);
}

TEST_F(PinTest, PinInfoFromTheKeyAndFromTheRememberedOutcome) {
    // The three answer bytes are the maximum, the tries left and the default flag: 0a, 07, 01 give
    // 10, 7 and 1.
    fake.bus->script.push_back(ok_answer(hex("0a0701")));
    ULONG max = 0, remain = 0;
    BOOL def = 5;
    EXPECT_EQ(SKF_GetPINInfo(app, 1, &max, &remain, &def), 0u);
    EXPECT_EQ(sent(0), "80140001" "0200" "0300" "0100");
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(remain, 7u);
    EXPECT_EQ(def, 1);

    // Nothing remembered: the key's refusal stands and nothing is written.
    fake.bus->script.push_back(status_answer(0x2D));
    max = remain = 77;
    def = 77;
    EXPECT_EQ(SKF_GetPINInfo(app, 1, &max, &remain, &def), 0x0A00002Du);
    EXPECT_EQ(max, 77u);
    EXPECT_EQ(remain, 77u);
    EXPECT_EQ(def, 77);

    // The refused verify stores 3 tries for the user PIN. When the key then answers 0x2D,
    // SKF_GetPINInfo succeeds from that record with 10, 3 and 0; the 10 does not come from the
    // key, which sent no data.
    script_challenge();
    fake.bus->script.push_back(status_answer(0x0324));
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, 1, s("bad"), &retry), 0x0A000024u);
    fake.bus->script.push_back(status_answer(0x2D));
    EXPECT_EQ(SKF_GetPINInfo(app, 1, &max, &remain, &def), 0u);
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(remain, 3u);
    EXPECT_EQ(def, 0);
    // The administrator set is separate.
    fake.bus->script.push_back(status_answer(0x2D));
    EXPECT_EQ(SKF_GetPINInfo(app, 0, &max, &remain, &def), 0x0A00002Du);

    // Any other error: 10, 0, 0 and the error.
    fake.bus->script.push_back(status_answer(0x2E));
    // The record for the user PIN is still there, but 0x2E does not fall back to it, and the
    // outputs are overwritten even though the call fails.
    EXPECT_EQ(SKF_GetPINInfo(app, 1, &max, &remain, &def), 0x0A00002Eu);
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(remain, 0u);
    EXPECT_EQ(def, 0);
    // A short answer is no answer.
    fake.bus->script.push_back(ok_answer(hex("0a07")));
    EXPECT_EQ(SKF_GetPINInfo(app, 1, &max, &remain, nullptr), 0x0A000003u);
    // Outputs are optional.
    fake.bus->script.push_back(ok_answer(hex("0a0701")));
    EXPECT_EQ(SKF_GetPINInfo(app, 1, nullptr, nullptr, nullptr), 0u);
}

TEST_F(PinTest, ChangePinMatchesTheKnownSecureExchange) {
    const std::string before = sm_key();
    // Four answers for two exchanges: challenge and verify with the old PIN, then a second
    // challenge and the change command, which does not reuse the first one.
    script_challenge();
    fake.bus->script.push_back(ok_answer());
    script_challenge();
    fake.bus->script.push_back(ok_answer());
    ULONG retry = 99;
    ASSERT_EQ(SKF_ChangePIN(app, 1, s("123456"), s("654321"), &retry), 0u);
    ASSERT_EQ(sent_count(), 4u);
    EXPECT_EQ(sent(1), "80180001120000000100" "96fae75ff8ed585325a8bc73fdd957eb");
    EXPECT_EQ(sent(2), "8050000000000800");
    // written[3] is the raw report, with four bytes ahead of the command that sent() leaves out.
    // The command's length 0x16 is 22: the two bytes 01 00, 16 bytes of protected data and four
    // trailing bytes.
    EXPECT_EQ(to_hex(fake.bus->written[3].data(), 34),
              "0100000084160001160000000100f3de5a44dba811a109e784ef964d653c147937e1");
    // The old PIN's hash keyed that command alone.
    EXPECT_EQ(sm_key(), before);
    EXPECT_EQ(retry, 99u);
}

// The one report buffer of the process is reused by every exchange: once a
// command is sent, none of its bytes stay there.
TEST_F(PinTest, NoCommandBytesStayInTheReportBuffer) {
    const auto report_is_clear = [] {
        const auto& r = process().report;
        return std::all_of(r.begin(), r.end(), [](std::uint8_t b) { return b == 0; });
    };
    script_challenge();
    fake.bus->script.push_back(ok_answer());
    ULONG retry = 0;
    // The call must succeed here: one refused before sending would leave the buffer clear and
    // prove nothing.
    ASSERT_EQ(SKF_VerifyPIN(app, 1, s("123456"), &retry), 0u);
    EXPECT_TRUE(report_is_clear()) << "after VerifyPIN";
    for (int i = 0; i < 2; ++i) {
        script_challenge();
        fake.bus->script.push_back(ok_answer());
    }
    ASSERT_EQ(SKF_ChangePIN(app, 1, s("123456"), s("654321"), &retry), 0u);
    EXPECT_TRUE(report_is_clear()) << "after ChangePIN and its secure exchange";
    for (int i = 0; i < 2; ++i) {
        script_challenge();
        fake.bus->script.push_back(ok_answer());
    }
    ASSERT_EQ(SKF_UnblockPIN(app, s("ADMIN1"), s("111111"), &retry), 0u);
    EXPECT_TRUE(report_is_clear()) << "after UnblockPIN";
}

TEST_F(PinTest, ChangePinStopsAtARefusedOldPin) {
    const std::string before = sm_key();
    script_challenge();
    fake.bus->script.push_back(status_answer(0x0124));
    ULONG retry = 0;
    EXPECT_EQ(SKF_ChangePIN(app, 0, s("old"), s("new"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 1u);
    EXPECT_EQ(sent_count(), 2u);
    EXPECT_EQ(sm_key(), before);

    // SKF_ChangePIN requires the retry pointer, while SKF_UnblockPIN accepts null for it.
    EXPECT_EQ(SKF_ChangePIN(app, 0, s("old"), s("new"), nullptr), 0x0A000006u);
    EXPECT_EQ(fake.debug->lines.back(), "SKF_ChangePIN, warning!! input pointer parameter is NULL, return!! \n");
    EXPECT_EQ(sent_count(), 2u);

    // The change command's own refusal comes back as it is.
    script_challenge();
    fake.bus->script.push_back(ok_answer());
    script_challenge();
    fake.bus->script.push_back(status_answer(0x0324));
    retry = 42;
    // The status 0x0324 is split into error and count when it answers the verify. From the change
    // command it is carried whole into 0x0A000324, and its high byte is not taken as tries left,
    // so retry keeps 42.
    EXPECT_EQ(SKF_ChangePIN(app, 0, s("old"), s("new"), &retry), 0x0A000324u);
    EXPECT_EQ(retry, 42u);
}

TEST_F(PinTest, UnblockVerifiesTheAdministratorThenSendsTheNewUserPin) {
    const std::string before = sm_key();
    script_challenge();
    fake.bus->script.push_back(ok_answer());
    script_challenge();
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(SKF_UnblockPIN(app, s("123456"), s("654321"), nullptr), 0u);
    ASSERT_EQ(sent_count(), 4u);
    EXPECT_EQ(sent(1).substr(0, 8), "80180000");
    // Same key and data as the change above, so the same bytes but INS 0x1A and P2 0.
    const std::string unblock = to_hex(fake.bus->command(3));
    EXPECT_EQ(unblock.substr(0, 24), "841a000016000000" "0100f3de");
    EXPECT_EQ(sm_key(), before);
}

TEST_F(PinTest, UnblockWritesTheRetryCountOnlyWhenTheKeyRefusedTheAdministratorPin) {
    fake.bus->script.push_back(status_answer(0x0C));  // the challenge fails
    ULONG retry = 99;
    EXPECT_EQ(SKF_UnblockPIN(app, s("admin"), s("new"), &retry), 0x0A00000Cu);
    EXPECT_EQ(retry, 99u);

    script_challenge();
    // retry still holds 99 from the failed challenge, so the 5 decoded from 0x0524 shows that this
    // call wrote it.
    fake.bus->script.push_back(status_answer(0x0524));
    EXPECT_EQ(SKF_UnblockPIN(app, s("admin"), s("new"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 5u);
    EXPECT_EQ(process().pins[0].failed, 1u);
}

#if defined(__linux__)
// Which of the needles (each the 16 bytes that masked ^ 0xA5 gives) some
// writable mapping of this process holds; no needle is ever unmasked in memory.
std::vector<bool> memory_holds(const std::vector<std::array<std::uint8_t, 16>>& masked) {
    std::vector<bool> found(masked.size(), false);
    std::ifstream maps("/proc/self/maps");
    // Reading through the file lets an unreadable page end a pread with an error, where following
    // a pointer into it would stop the process.
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) return found;
    std::vector<std::uint8_t> buf(1 << 20);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        // perms looks like rw-p, so index 1 is the write flag. Names starting with [v, such as
        // [vvar], belong to the kernel and are passed over.
        if (perms.size() < 2 || perms[1] != 'w' || line.find("[v") != std::string::npos) continue;
        std::uintptr_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uintptr_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        // A sanitizer's shadow and reserves map gigabytes, none of it where
        // the library keeps anything.
        if (to - from > (std::uintptr_t{64} << 20)) continue;
        // Blocks overlap by 15 bytes: with a buffer of 1048576 the next block starts 1048561
        // further on, so a 16-byte needle lying across the boundary is whole in one of the two.
        for (; from < to; from += buf.size() - 15) {
            const std::size_t want = std::min<std::uintptr_t>(buf.size(), to - from);
            const ssize_t n = ::pread(mem, buf.data(), want, static_cast<off_t>(from));
            // A failed read gives -1, and a tail shorter than a needle can hold none; both end
            // this mapping, and the scan goes on with the next.
            if (n < 16) break;
            // end is one past the last position where 16 bytes still fit: for n of 16 only the
            // first byte can start a match.
            const std::uint8_t* end = buf.data() + n - 15;
            for (std::size_t m = 0; m < masked.size(); ++m) {
                const int first = masked[m][0] ^ 0xA5;
                for (const std::uint8_t* at = buf.data(); !found[m] && at < end; ++at) {
                    // memchr jumps to the next candidate first byte; after a mismatch the loop
                    // goes on one position later, so overlapping candidates are still tried.
                    at = static_cast<const std::uint8_t*>(std::memchr(at, first, static_cast<std::size_t>(end - at)));
                    if (at == nullptr) break;
                    std::size_t k = 1;
                    while (k < 16 && at[k] == (masked[m][k] ^ 0xA5)) ++k;
                    found[m] = k == 16;
                }
            }
        }
    }
    ::close(mem);
    // buf is itself writable memory, and once freed its old contents could be found by the next
    // scan as a copy of a hash.
    std::fill(buf.begin(), buf.end(), 0);
    return found;
}

std::array<std::uint8_t, 16> masked_hash(const char* pin) {
    const Key16 h = pin_hash(pin);
    std::array<std::uint8_t, 16> m{};
    // The scan before the first PIN call runs after this, so h must leave no plain copy behind
    // either.
    for (std::size_t i = 0; i < 16; ++i) m[i] = h[i] ^ 0xA5;
    return m;
}

// A PIN hash answers the key's challenge as well as the PIN does: once a PIN
// call returns, no copy of one stays anywhere in the process.
TEST_F(PinTest, NoPinHashStaysInMemoryAfterAPinCall) {
    const char* pins[] = {"123456", "654321", "ADMIN1", "111111"};
    std::vector<std::array<std::uint8_t, 16>> needles;
    for (const char* pin : pins) needles.push_back(masked_hash(pin));
    for (const bool held : memory_holds(needles)) ASSERT_FALSE(held) << "before any PIN call";
    const auto two_ok = [this] {
        for (int i = 0; i < 2; ++i) {
            script_challenge();
            fake.bus->script.push_back(ok_answer());
        }
    };
    struct Step {
        const char* name;
        // call returns 0 when the step went as expected, including a refusal with the expected
        // error, so one assertion fits both kinds of step.
        std::function<ULONG()> call;
    };
    ULONG retry = 0;
    const Step steps[] = {
        {"SKF_VerifyPIN", [&] { two_ok(); return SKF_VerifyPIN(app, 1, s("123456"), &retry); }},
        {"SKF_ChangePIN", [&] { two_ok(); return SKF_ChangePIN(app, 1, s("123456"), s("654321"), &retry); }},
        {"SKF_UnblockPIN", [&] { two_ok(); return SKF_UnblockPIN(app, s("ADMIN1"), s("111111"), &retry); }},
        // A refused change, and one whose own command the key refuses.
        {"SKF_ChangePIN refused",
         [&] {
             script_challenge();
             fake.bus->script.push_back(status_answer(0x0224));
             return SKF_ChangePIN(app, 0, s("ADMIN1"), s("654321"), &retry) == 0x0A000024u ? 0u : 1u;
         }},
        {"SKF_UnblockPIN refused by the key",
         [&] {
             script_challenge();
             fake.bus->script.push_back(ok_answer());
             script_challenge();
             // The administrator PIN has passed and its hash has keyed the secure command by then,
             // so this covers clearing on the path where that command fails.
             fake.bus->script.push_back(status_answer(0x6A88));
             return SKF_UnblockPIN(app, s("ADMIN1"), s("111111"), &retry) == 0x0A006A88u ? 0u : 1u;
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        fake.bus->script.clear();
        ASSERT_EQ(step.call(), 0u);
        const std::vector<bool> held = memory_holds(needles);
        for (std::size_t i = 0; i < needles.size(); ++i) EXPECT_FALSE(held[i]) << pins[i];
    }
}
#endif

TEST_F(PinTest, HandlesNotOpenAreRefusedUnsent) {
    ASSERT_EQ(SKF_CloseApplication(app), 0u);
    ULONG a = 0, b = 0;
    BOOL c = 0;
    EXPECT_EQ(SKF_VerifyPIN(app, 1, s("1"), &a), 0x0A00002Bu);
    EXPECT_EQ(SKF_ChangePIN(app, 1, s("1"), s("2"), &a), 0x0A00002Bu);
    EXPECT_EQ(SKF_UnblockPIN(app, s("1"), s("2"), &a), 0x0A00002Bu);
    EXPECT_EQ(SKF_GetPINInfo(app, 1, &a, &b, &c), 0x0A00002Bu);
    // Closing the application sends nothing either: this count of zero covers it as well.
    EXPECT_EQ(sent_count(), 0u);
}

}  // namespace
}  // namespace zeph
