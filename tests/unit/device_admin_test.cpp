// Device information, label and serial number, raw commands, initialisation,
// device authentication and the maker's functions: the exact commands sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "channel/sm4.h"
#include "device_fake_keys.h"
#include "frame/process.h"
#include "zephskf/skf.h"
#include "zephskf_settings.h"

namespace zeph {
namespace {

using test::Answer;
using test::Bytes;
using test::hex;
using test::ok_answer;
using test::ScriptedBus;
using test::status_answer;
using test::to_hex;

// Tests the device-level calls against a scripted bus, comparing commands byte for byte. Answers
// are used in the order they were queued, so a call that first asks the key for a challenge needs
// that answer ahead of its own result. For protected commands the helpers below recompute the MAC
// and undo the encryption with SM4, so header, secret field and MAC can be checked separately.
// Recorded commands count from 0 after each setup and run on within a test until the record is
// cleared, challenge requests included.
class DeviceAdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = test::install_fakes();
        dev = ScriptedBus::handle_of(0);
    }
    // Queues the eight challenge bytes. It has to come before the answer of the command that uses
    // them, since the challenge request goes out first.
    void challenge() { fake.bus->script.push_back(ok_answer(hex("a1a2a3a4a5a6a7a8"))); }
    std::string sent(std::size_t i) const { return to_hex(fake.bus->command(i)); }

    test::FakePlatform fake{};
    DEVHANDLE dev = nullptr;
};

// CBC-SM4 command MAC over header (Lc + 4) and data, challenge a1..a8 as IV.
std::string mac_of(const std::array<std::uint8_t, 16>& key, const Bytes& command_as_sent) {
    // The last four bytes are the MAC itself and so are left out of its own input. The header
    // stays in, with a length that already counts them.
    Bytes in(command_as_sent.begin(), command_as_sent.end() - 4);
    // Rounds up to whole blocks: 8 header and 18 data bytes make 26, so two blocks, filled with
    // 0x80 and five zeros. If the input already ends on a block boundary, the resize below cuts
    // the 0x80 off again and no extra block is added.
    const std::size_t blocks = (in.size() + 15) / 16;
    in.push_back(0x80);
    in.resize(blocks * 16, 0);
    // The eight challenge bytes fill the first half of the block and the other half is zero.
    std::uint8_t state[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    const sm4::Schedule s(key.data());
    for (std::size_t b = 0; b < blocks; ++b) {
        for (int i = 0; i < 16; ++i) state[i] ^= in[b * 16 + i];
        s.encrypt_block(state, state);
    }
    // The MAC is the first four bytes of the last cipher block, not the whole block.
    return to_hex(state, 4);
}

// Decrypts one block on its own, without chaining, so a test can compare the encrypted 16-byte
// field of a command with the plaintext it passed in.
Bytes decrypt_block(const std::array<std::uint8_t, 16>& key, const std::uint8_t* p) {
    Bytes out(16);
    sm4::Schedule(key.data()).decrypt_block(p, out.data());
    return out;
}

TEST_F(DeviceAdminTest, DevInfoLandsUnchangedAndBytesBeyondTheAnswerKeepTheirs) {
    Bytes image = test::FakeKeys::devinfo(test::FakeKey{"LBL", "SN1"});
    // The answer is 286 bytes long (1e01 in the command is 0x011e), so index 285 is its last byte.
    // The mark there shows that the copy runs to the very end.
    image[285] = 0x77;
    fake.bus->script.push_back(ok_answer(image));
    DEVINFO info;
    // Makes unwritten bytes visible: 286, the first one behind the answer, and the last byte of
    // the structure must still hold 0xCC.
    std::memset(&info, 0xCC, sizeof info);
    ASSERT_EQ(SKF_GetDevInfo(dev, &info), 0u);
    EXPECT_EQ(sent(0), "80040000000" "01e01");
    EXPECT_STREQ(info.Label, "LBL");
    EXPECT_STREQ(info.SerialNumber, "SN1");
    // Points at the structure itself, so after it is refilled below the same pointer shows what
    // the refused answer left there.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&info);
    EXPECT_EQ(raw[285], 0x77);
    EXPECT_EQ(raw[286], 0xCC);
    EXPECT_EQ(raw[sizeof info - 1], 0xCC);

    // An answer larger than the structure is refused, nothing copied.
    std::memset(&info, 0xCC, sizeof info);
    fake.bus->script.push_back(ok_answer(Bytes(sizeof info + 1, 1)));
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), 0x0A000003u);
    EXPECT_EQ(raw[0], 0xCC);
    fake.bus->script.push_back(status_answer(0x0005));
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), 0x0A000005u);
}

TEST_F(DeviceAdminTest, LabelAndSerialNumberLengths) {
    const std::string l32(32, 'L'), l33(33, 'L');
    struct Case {
        bool serial;
        std::string text;
        ULONG rc;
        std::string wire;  // empty: nothing sent
    };
    // The third header byte tells the label (00) from the serial number (01). The length is that
    // of the text without its final zero: "SN-7" sends 4 and an empty label sends 0. The limit for
    // both is 32 characters, and one more is refused unsent.
    const Case cases[] = {
        {false, l32, 0, "8002000020000000" + to_hex(Bytes(32, 'L'))},
        {false, l33, 0x0A000006, ""},
        {false, "", 0, "8002000000000000"},
        {true, "SN-7", 0, "8002010004000000" "534e2d37"},
        {true, l33, 0x0A000006, ""},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        fake.debug->lines.clear();
        fake.bus->script.push_back(ok_answer());
        std::string text = c.text;
        const ULONG rc = c.serial ? SKF_SetSN(dev, text.data()) : SKF_SetLabel(dev, text.data());
        EXPECT_EQ(rc, c.rc) << c.text;
        if (c.wire.empty()) {
            EXPECT_TRUE(fake.bus->written.empty());
            ASSERT_EQ(fake.debug->lines.size(), 1u);
            // Searching backwards from position 0 can match only at the start, so this compares
            // the beginning of the line.
            EXPECT_EQ(fake.debug->lines[0].rfind(c.serial ? "SKF_SetSN, warning!!" : "SKF_SetLabel, warning!!", 0), 0u);
        } else {
            EXPECT_EQ(sent(0), c.wire);
        }
        // A refused text leaves its queued answer unused. It is dropped here, or the next case
        // would start with one answer too many.
        fake.bus->script.clear();
    }
}

TEST_F(DeviceAdminTest, TransmitSendsTheRecordAndReturnsTheAnswer) {
    // A record of eight bytes is a header alone. Its last two bytes are T, the answer length
    // wanted: 0x011e, 286.
    Bytes info = hex("800400000000" "1e01");
    fake.bus->script.push_back(ok_answer(Bytes(286, 0x42)));
    std::uint8_t out[300];
    ULONG len = sizeof out;
    ASSERT_EQ(SKF_Transmit(dev, info.data(), 8, out, &len), 0u);
    EXPECT_EQ(sent(0), "80040000000" "01e01");
    EXPECT_EQ(len, 286u);
    EXPECT_EQ(out[285], 0x42);

    // The cell states the buffer's size: within T, an answer larger than it
    // is refused with its length, nothing copied. Without a buffer the cell
    // only receives the length.
    fake.bus->script.push_back(ok_answer(Bytes(286, 0x43)));
    len = 64;
    EXPECT_EQ(SKF_Transmit(dev, info.data(), 8, out, &len), 0x0A000020u);
    EXPECT_EQ(len, 286u);
    EXPECT_EQ(out[0], 0x42);
    fake.bus->script.push_back(ok_answer(Bytes(286, 0x43)));
    len = 1;
    EXPECT_EQ(SKF_Transmit(dev, info.data(), 8, nullptr, &len), 0u);
    EXPECT_EQ(len, 286u);

    // With data, T sits in two bytes behind it and is not sent.
    Bytes cmd = hex("80f00102030000" "00" "aabbcc" "0200");
    fake.bus->script.push_back(ok_answer(hex("0102")));
    // The length cell still holds 286 from the call before, which is room enough for the two bytes
    // expected here.
    ASSERT_EQ(SKF_Transmit(dev, cmd.data(), static_cast<ULONG>(cmd.size()), out, &len), 0u);
    EXPECT_EQ(sent(3), "80f0010203000000aabbcc");
    EXPECT_EQ(len, 2u);

    // An answer beyond T: refused, its length reported, nothing copied.
    fake.bus->script.push_back(ok_answer(hex("010203")));
    out[0] = 0xEE;
    // Both limits are 2 at this point: T in the record, and the length cell as the call before
    // left it. The three-byte answer exceeds them.
    EXPECT_EQ(SKF_Transmit(dev, cmd.data(), static_cast<ULONG>(cmd.size()), out, &len), 0x0A000020u);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(out[0], 0xEE);

    // No data: length 0. The key's refusal comes back unchanged.
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(SKF_Transmit(dev, cmd.data(), static_cast<ULONG>(cmd.size()), nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
    fake.bus->script.push_back(status_answer(0x0031));
    EXPECT_EQ(SKF_Transmit(dev, cmd.data(), static_cast<ULONG>(cmd.size()), out, nullptr), 0x0A000031u);
}

TEST_F(DeviceAdminTest, TransmitRefusesRecordsOfTheWrongLength) {
    Bytes big(4001, 0);
    big[0] = 0x80;
    Bytes cmd = hex("80f0000004000000" "aabbcc");  // Lc 4, three data bytes
    // In order: one byte over the limit of 4000, eleven bytes although the header announces four
    // data bytes, fewer bytes than a header has, no device, and no record.
    const ULONG rcs[] = {
        SKF_Transmit(dev, big.data(), 4001, nullptr, nullptr),
        SKF_Transmit(dev, cmd.data(), 11, nullptr, nullptr),
        SKF_Transmit(dev, cmd.data(), 7, nullptr, nullptr),
        SKF_Transmit(nullptr, cmd.data(), 11, nullptr, nullptr),
        SKF_Transmit(dev, nullptr, 8, nullptr, nullptr),
    };
    for (ULONG rc : rcs) EXPECT_EQ(rc, 0x0A000006u);
    EXPECT_TRUE(fake.bus->written.empty());
    // The arguments are checked before the lock is taken, so a refused record does not even wait
    // for another user of the key.
    EXPECT_EQ(fake.lock->acquisitions, 0);
    // 4000 bytes are fine; Lc beyond one report is refused by the exchange, unsent.
    Bytes max(4000, 0);
    max[0] = 0x80;
    max[4] = 0xD0;
    max[5] = 0x07;  // Lc 2000
    fake.bus->script.push_back(ok_answer());
    EXPECT_EQ(SKF_Transmit(dev, max.data(), 4000, nullptr, nullptr), 0u);
    max[4] = 0xF6;  // Lc 2038
    EXPECT_EQ(SKF_Transmit(dev, max.data(), 4000, nullptr, nullptr), 0x0A000006u);
    EXPECT_EQ(fake.bus->written.size(), 1u);
}

TEST_F(DeviceAdminTest, DevInitSetsTheRecordFieldsAndKeepsTheFactoryKeyOutOfTheCallersBuffer) {
    std::uint8_t record[228];
    // Starting at 7 gives the fields that the call must set other values beforehand: bytes 0, 1,
    // 226 and 227 hold 7, 8, 233 and 234. A field left alone would therefore fail the checks
    // below.
    for (int i = 0; i < 228; ++i) record[i] = static_cast<std::uint8_t>(i + 7);
    std::uint8_t before[228];
    std::memcpy(before, record, sizeof record);
    challenge();
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(DevInit(dev, record), 0u);

    // Two two-byte fields, at the start and at the end of the record, are set to 1, low byte
    // first. These are the only changes the caller sees in his own buffer.
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 0);
    EXPECT_EQ(record[226], 1);
    EXPECT_EQ(record[227], 0);
    EXPECT_EQ(std::memcmp(record + 2, before + 2, 224), 0);  // 194..209 too: no secret left there

    ASSERT_EQ(fake.bus->written.size(), 2u);
    // Command 0 is the request for the challenge; the protected command follows as number 1.
    const Bytes c = fake.bus->command(1);
    // The 234 data bytes are 2 leading bytes, the 228 of the record and 4 of MAC. Record byte n
    // therefore sits at offset n + 10 of the command.
    ASSERT_EQ(c.size(), 8u + 234);
    EXPECT_EQ(to_hex(c.data(), 8), "84e40000ea000000");
    const auto& sm = settings::kSecureMessagingKey;
    EXPECT_EQ(to_hex(c.data() + 8, 2), "0000");
    // Only the first 16 bytes of the record are encrypted. The 178 after them go out as they are,
    // up to record byte 193.
    EXPECT_EQ(to_hex(decrypt_block(sm, c.data() + 10)), to_hex(record, 16));
    EXPECT_EQ(to_hex(c.data() + 26, 178), to_hex(record + 16, 178));
    // Offset 204 is record byte 194. The 16 bytes sent from there are the built-in key, put in
    // place of whatever the caller's record held.
    EXPECT_EQ(to_hex(c.data() + 204, 16), to_hex(sm.data(), 16));
    EXPECT_EQ(to_hex(c.data() + 220, 18), to_hex(record + 210, 18));
    EXPECT_EQ(to_hex(c.data() + 238, 4), mac_of(sm, c));

    EXPECT_EQ(DevInit(dev, nullptr), 0x0A000006u);
}

TEST_F(DeviceAdminTest, AfterChangeDevAuthKeyDevInitTravelsUnderTheDefaultDevAuthKey) {
    std::uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i);
    challenge();
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(SKF_ChangeDevAuthKey(dev, key, 16), 0u);
    const auto& da = settings::kDefaultDevAuthKey;
    const Bytes change = fake.bus->command(1);
    EXPECT_EQ(to_hex(change.data(), 8), "8412000216000000");  // Lc 22: 18 data bytes and the MAC
    EXPECT_EQ(to_hex(change.data() + 8, 2), "0000");
    EXPECT_EQ(to_hex(decrypt_block(da, change.data() + 10)), to_hex(key, 16));
    EXPECT_EQ(to_hex(change.data() + 26, 4), mac_of(da, change));
    // After the change the process keeps the default authentication key for protected commands,
    // not the new key just sent. The DevInit call below is encrypted and authenticated under it.
    EXPECT_EQ(std::memcmp(process().sm_key.data(), da.data(), 16), 0);

    std::uint8_t record[228] = {};
    challenge();
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(DevInit(dev, record), 0u);
    // Each protected call sends two commands, so number 0 and 2 are the challenge requests and 3
    // is the DevInit command.
    const Bytes init = fake.bus->command(3);
    EXPECT_EQ(to_hex(decrypt_block(da, init.data() + 10)), to_hex(record, 16));
    EXPECT_EQ(to_hex(init.data() + 238, 4), mac_of(da, init));
    // The record still carries the built-in key, not the current one.
    EXPECT_EQ(to_hex(init.data() + 204, 16), to_hex(settings::kSecureMessagingKey.data(), 16));
}

TEST_F(DeviceAdminTest, ChangeDevAuthKeyNeedsExactly16Bytes) {
    std::uint8_t key[17] = {};
    for (ULONG len : {0u, 15u, 17u}) EXPECT_EQ(SKF_ChangeDevAuthKey(dev, key, len), 0x0A000006u) << len;
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, nullptr, 16), 0x0A000006u);
    EXPECT_TRUE(fake.bus->written.empty());
    // With the right length the command does go out, and the key's refusal comes back with its own
    // status in the return code.
    challenge();
    fake.bus->script.push_back(status_answer(0x002D));
    EXPECT_EQ(SKF_ChangeDevAuthKey(dev, key, 16), 0x0A00002Du);
}

TEST_F(DeviceAdminTest, ExterAuthAnswersTheChallengeUnderTheGivenOrDefaultKey) {
    std::uint8_t key[16];
    std::memset(key, 0x5A, sizeof key);
    struct Case {
        const std::uint8_t* key;
        test::Answer answer;
        // ExterAuth gives 1 for success and 0 for failure, the reverse of the SKF functions, where
        // 0 is success.
        BYTE want;
    };
    const Case cases[] = {
        {nullptr, ok_answer(), 1},
        {key, ok_answer(), 1},
        {nullptr, status_answer(0x001A), 0},
    };
    for (const Case& c : cases) {
        fake.bus->written.clear();
        challenge();
        fake.bus->script.push_back(c.answer);
        EXPECT_EQ(ExterAuth(dev, const_cast<std::uint8_t*>(c.key)), c.want);
        ASSERT_EQ(fake.bus->written.size(), 2u);
        EXPECT_EQ(sent(0), "8050000000000800");
        // The answer to the challenge is its eight bytes, filled with zeros to one block and
        // encrypted under the given key, or under the default one when the key pointer is null.
        std::uint8_t want[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
        sm4::Schedule(c.key != nullptr ? c.key : settings::kDefaultDevAuthKey.data()).encrypt_block(want, want);
        EXPECT_EQ(sent(1), "8010000210000000" + to_hex(want, 16));
    }
    // A refusal by the key is no argument error, so the third case has left no debug line either.
    EXPECT_TRUE(fake.debug->lines.empty());

    // A null handle fails after the (unsendable) challenge, under the internal name.
    fake.bus->written.clear();
    EXPECT_EQ(ExterAuth(nullptr, nullptr), 0);
    EXPECT_TRUE(fake.bus->written.empty());
    ASSERT_EQ(fake.debug->lines.size(), 1u);
    EXPECT_EQ(fake.debug->lines[0], "SKF_DevAuth_NoMutex, warning!! input pointer parameter is NULL, return!! \n");
    EXPECT_EQ(fake.lock->held, 0);

    // A lock that cannot be had gives the same 0 as a refused authentication; the caller cannot
    // tell the two apart.
    fake.lock->fail = true;
    EXPECT_EQ(ExterAuth(dev, nullptr), 0);
}

TEST_F(DeviceAdminTest, DevAuthSendsTheCallersCryptogramAndFoldsFailures) {
    std::uint8_t data[32];
    for (int i = 0; i < 32; ++i) data[i] = static_cast<std::uint8_t>(i);
    fake.bus->script.push_back(ok_answer());
    // No challenge is queued here: the caller brings the finished cryptogram, so the
    // authentication itself is the first command sent.
    ASSERT_EQ(SKF_DevAuth(dev, data, 32), 0u);
    EXPECT_EQ(sent(0), "8010000220000000" + to_hex(data, 32));
    fake.bus->script.push_back(status_answer(0x001A));
    EXPECT_EQ(SKF_DevAuth(dev, data, 16), 0x0A000001u);
    // A failed read on the bus gives the same code as the key's refusal above, so its cause is not
    // visible to the caller.
    fake.bus->script.push_back(Answer{Answer::read_error, {}, -1});
    EXPECT_EQ(SKF_DevAuth(dev, data, 16), 0x0A000001u);
    fake.bus->written.clear();
    // 15 bytes fall short of one cipher block and 2048 are more than one command carries. Both are
    // refused before anything is sent, with the argument code and not the folded one.
    EXPECT_EQ(SKF_DevAuth(dev, data, 15), 0x0A000006u);
    EXPECT_EQ(SKF_DevAuth(dev, data, 2048), 0x0A000006u);
    EXPECT_EQ(SKF_DevAuth(dev, nullptr, 16), 0x0A000006u);
    EXPECT_TRUE(fake.bus->written.empty());
}

TEST_F(DeviceAdminTest, ClearSecureStateSendsTheApplicationIdentifier) {
    HandleRecord* app = process().handles.create(HandleKind::application);
    // The two bytes differ, so a swapped order would show: 0x0102 has to go out as 02 01.
    app->object_id = 0x0102;
    app->dev = ScriptedBus::handle_of(0);
    HandleRecord* cont = process().handles.create(HandleKind::container);
    fake.bus->script.push_back(ok_answer());
    ASSERT_EQ(SKF_ClearSecureState(app), 0u);
    EXPECT_EQ(sent(0), "801c0000020000000201");
    fake.bus->script.push_back(status_answer(0x002E));
    EXPECT_EQ(SKF_ClearSecureState(app), 0x0A00002Eu);
    // A container handle is known to the table but is of the wrong kind, and a stack address is
    // not known at all. Both get the invalid-handle code, while null counts as a wrong argument
    // and gets 0x0A000006.
    EXPECT_EQ(SKF_ClearSecureState(cont), 0x0A000005u);
    int stack = 0;
    EXPECT_EQ(SKF_ClearSecureState(&stack), 0x0A000005u);
    EXPECT_EQ(SKF_ClearSecureState(nullptr), 0x0A000006u);
    EXPECT_EQ(fake.bus->written.size(), 2u);
    // These two records were entered into the process's table by hand, so the test takes them out
    // again itself.
    process().handles.destroy(app);
    process().handles.destroy(cont);
}

class FormatCdTest : public DeviceAdminTest {
protected:
    // Writes a file of the given size to the temporary directory. The stream is closed on return,
    // so the contents can be read by the time the caller uses the path. Removing the file is left
    // to the caller.
    std::string image(std::size_t size) {
        const std::string path = ::testing::TempDir() + "device_cd_" + std::to_string(size) + ".img";
        std::ofstream f(path, std::ios::binary);
        // The values run from 1 to 251, so the image holds no zero bytes. As 251 does not divide
        // 2048, neighbouring sectors differ.
        for (std::size_t i = 0; i < size; ++i) f.put(static_cast<char>(i % 251 + 1));
        return path;
    }
    void answer_all() {
        // Each write gets a success answer at once, so a refusal seen with this hook in place
        // comes from the library and not from the key.
        fake.bus->on_write = [this](const Bytes&) { fake.bus->script.push_back(ok_answer()); };
    }
};

// No command report carries a whole 2048-byte sector, and the key knows no
// other way to take one: an image holding a sector is refused unsent. What
// is shorter than a sector is never sent, whatever the command.
TEST_F(FormatCdTest, ImagesHoldingASectorAreRefusedUnsent) {
    answer_all();
    struct Case {
        std::size_t size;
        ULONG rc;
    };
    // 2047 is one byte short of a sector, so the call succeeds with nothing sent. 5000 is two
    // whole sectors and 904 bytes.
    for (const Case c : {Case{0, 0}, Case{2047, 0}, Case{2048, 0x0A000004}, Case{5000, 0x0A000004}}) {
        fake.bus->written.clear();
        std::string path = image(c.size);
        EXPECT_EQ(SKF_FormatCD(dev, path.data()), c.rc) << c.size;
        EXPECT_TRUE(fake.bus->written.empty()) << c.size;
        EXPECT_EQ(fake.lock->held, 0);
        std::filesystem::remove(path);
    }
}

TEST_F(FormatCdTest, FileErrorsComeBeforeAnySector) {
    std::string missing = ::testing::TempDir() + "device_cd_missing.img";
    EXPECT_EQ(SKF_FormatCD(dev, missing.data()), 0x0A000001u);
    EXPECT_EQ(SKF_FormatCD(nullptr, missing.data()), 0x0A000006u);
    EXPECT_EQ(SKF_FormatCD(dev, nullptr), 0x0A000006u);
    // More than 65536 sectors holds a sector too.
    std::string huge = ::testing::TempDir() + "device_cd_huge.img";
    { std::ofstream(huge, std::ios::binary); }
    // Grows the empty file to 134217729 bytes, one more than 65536 sectors hold, without writing
    // the contents.
    std::filesystem::resize_file(huge, 65536u * 2048 + 1);
    EXPECT_EQ(SKF_FormatCD(dev, huge.data()), 0x0A000004u);
    std::filesystem::remove(huge);
    EXPECT_TRUE(fake.bus->written.empty());
    EXPECT_EQ(fake.lock->held, 0);
}

TEST_F(DeviceAdminTest, MakersCommands) {
    // The hook sees the raw report, in which the command starts at offset 4. So r[5] is the second
    // command byte and r[7] the fourth, which tells 80ee0000, the serial number, from 80ee0002,
    // the self-test.
    fake.bus->on_write = [this](const Bytes& r) {
        if (r[5] == 0x06) fake.bus->script.push_back(ok_answer(hex("c5")));
        else if (r[5] == 0xEE && r[7] == 0) fake.bus->script.push_back(ok_answer(Bytes(40, 0x31)));
        else fake.bus->script.push_back(ok_answer());
    };
    // Only the low byte of the argument reaches the command: 0x1234 puts 34 into the third header
    // byte.
    EXPECT_EQ(ZEPH_Clear(dev, 0x1234), 0u);
    // The length is cut to its low 16 bits: 0x10003 becomes 3, and three zero bytes are sent as
    // data.
    EXPECT_EQ(ZEPH_RandXN(dev, 0x10003), 0u);
    // Room for four bytes while only one is asked for, so a write past the first would show.
    std::uint8_t prime[4] = {0, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ZEPH_GenPrime(dev, prime, 1), 0u);
    std::uint8_t serial[33];
    std::memset(serial, 0xEE, sizeof serial);
    // The command asks for 32 bytes (0x20) and the key answers with 40. The surplus is dropped
    // here and the call succeeds, unlike the prime below, where too long an answer is an error.
    EXPECT_EQ(ZP_ReadChipSN(dev, serial), 0u);
    EXPECT_EQ(ZP_TestAlg(dev), 0u);
    ASSERT_EQ(fake.bus->written.size(), 5u);
    EXPECT_EQ(sent(0), "8007340000000000");
    EXPECT_EQ(sent(1), "800f000003000000000000");
    EXPECT_EQ(sent(2), "8006000000000100");
    EXPECT_EQ(sent(3), "80ee000000002000");
    EXPECT_EQ(sent(4), "80ee000200000000");
    EXPECT_EQ(prime[0], 0xC5);
    EXPECT_EQ(prime[1], 0xEE);
    EXPECT_EQ(serial[31], 0x31);
    EXPECT_EQ(serial[32], 0xEE);  // at most 32 bytes copied

    // A prime longer than asked for is refused, the buffer untouched.
    prime[0] = 0;
    // The hook still answers with one byte, which is one more than the 0 asked for.
    EXPECT_EQ(ZEPH_GenPrime(dev, prime, 0), 0x0A000020u);
    EXPECT_EQ(prime[0], 0);
    EXPECT_EQ(ZEPH_RandXN(dev, 2038), 0x0A000006u);  // more than one command carries
}

TEST_F(DeviceAdminTest, MakersArgumentChecks) {
    std::uint8_t buf[32];
    EXPECT_EQ(ZEPH_GenPrime(dev, nullptr, 64), 0x0A000006u);
    EXPECT_EQ(ZP_ReadChipSN(dev, nullptr), 0x0A000006u);
    // Null buffers are refused before the lock is taken.
    EXPECT_EQ(fake.lock->acquisitions, 0);
    // A null device handle gives 0x0A000001 in these functions, not the 0x0A000006 that a null
    // buffer gets.
    EXPECT_EQ(ZP_ReadChipSN(nullptr, buf), 0x0A000001u);
    EXPECT_EQ(ZP_TestAlg(nullptr), 0x0A000001u);
    EXPECT_TRUE(fake.bus->written.empty());
    EXPECT_EQ(fake.lock->held, 0);

    fake.debug->lines.clear();
    char s[8];
    DEVHANDLE h = nullptr;
    ULONG n = 0;
    const int before = fake.lock->acquisitions;
    // These two fail even with non-null arguments. They do so without taking the lock, and each
    // leaves one debug line.
    EXPECT_EQ(SKF_GetUkeyDriverList(s, &n), 0x0A000006u);
    EXPECT_EQ(SKF_OpenUKey(s, &h), 0x0A000006u);
    EXPECT_EQ(fake.lock->acquisitions, before);
    ASSERT_EQ(fake.debug->lines.size(), 2u);
    EXPECT_EQ(fake.debug->lines[0], "SKF_GetUkeyDriverList, called, return fail !! \n");
    EXPECT_EQ(fake.debug->lines[1], "SKF_OpenUKey, called, return fail !! \n");

    EXPECT_EQ(ZP_OpenDev(), 0u);
    EXPECT_EQ(fake.lock->held, 0);
    EXPECT_EQ(fake.lock->acquisitions, before + 1);
    // Without the lock ZP_OpenDev still returns 0, just as it does with it, while ZEPH_Clear
    // reports the failure as 0x0C00000A.
    fake.lock->fail = true;
    EXPECT_EQ(ZP_OpenDev(), 0u);
    EXPECT_EQ(ZEPH_Clear(dev, 0), 0x0C00000Au);
}

}  // namespace
}  // namespace zeph
