// Applications, PINs and files end to end: the library's exports driving the
// virtual key in-process.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/process.h"
#include "support/fake_platform.h"
#include "support/vk_inprocess.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

// SHA-1 of the zero-padded PIN, first 16 bytes, from OpenSSL.
vkey::Block16 openssl_pin_hash(const std::string& pin) {
    std::uint8_t padded[16] = {};
    std::memcpy(padded, pin.data(), pin.size());
    std::uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(padded, sizeof padded, md, &n, EVP_sha1(), nullptr), 1);
    vkey::Block16 out{};
    std::memcpy(out.data(), md, 16);
    return out;
}

class ApplicationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        bus = test::vk::make_bus(1);
        test::install_fakes_with(std::make_unique<test::vk::BusRef>(*bus));
        char names[256] = {};
        ULONG size = sizeof names;
        ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
        ASSERT_EQ(SKF_ConnectDev(names, &dev), 0u);
    }
    // The process state lets go of the bus before the bus goes.
    void TearDown() override { test::install_fakes(); }

    vkey::VirtualKey& key() { return *bus->key_at(0); }

    // A device authentication with the default key, then the application.
    HAPPLICATION create(const char* name, ULONG create_rights = 0xFF) {
        EXPECT_EQ(ExterAuth(dev, nullptr), 1);
        HAPPLICATION h = nullptr;
        EXPECT_EQ(SKF_CreateApplication(dev, s(name), s("ADMIN1"), 5, s("123456"), 3, create_rights, &h), 0u);
        return h;
    }

    ULONG free_space() {
        DEVINFO info{};
        EXPECT_EQ(SKF_GetDevInfo(dev, &info), 0u);
        return info.FreeSpace;
    }

    std::unique_ptr<vkey::VirtualBus> bus;
    DEVHANDLE dev = nullptr;
};

TEST_F(ApplicationE2E, CreatingAndDeletingNeedADeviceAuthentication) {
    HAPPLICATION h = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, s("APP"), s("ADMIN1"), 5, s("123456"), 3, 0xFF, &h), 0x0A00002Du);
    EXPECT_EQ(h, nullptr);
    const ULONG before = free_space();
    h = create("APP");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(free_space(), before - 256);
    // Names are unique.
    HAPPLICATION again = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, s("APP"), s("A"), 5, s("U"), 3, 0xFF, &again), 0x0A00002Cu);

    key().power_cycle();  // the authentication lives in RAM
    EXPECT_EQ(SKF_DeleteApplication(dev, s("APP")), 0x0A00002Du);
    EXPECT_EQ(ExterAuth(dev, nullptr), 1);
    EXPECT_EQ(SKF_DeleteApplication(dev, s("APP")), 0u);
    EXPECT_EQ(SKF_DeleteApplication(dev, s("APP")), 0x0A00002Eu);
    EXPECT_EQ(free_space(), before);
    HAPPLICATION reopened = nullptr;
    EXPECT_EQ(SKF_OpenApplication(dev, s("APP"), &reopened), 0x0A00002Eu);
    EXPECT_EQ(SKF_CloseApplication(h), 0u);
}

TEST_F(ApplicationE2E, ListsComeBackAsTheKeyHoldsThem) {
    ULONG size = 99;
    EXPECT_EQ(SKF_EnumApplication(dev, nullptr, &size), 0u);
    EXPECT_EQ(size, 0u);
    HAPPLICATION a = create("A");
    create("BC");
    char list[64];
    size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(dev, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("A\0BC\0\0", 6));

    size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(a, list, &size), 0u);
    EXPECT_EQ(size, 1u);
    ASSERT_EQ(SKF_CreateFile(a, s("F1"), 10, 0xFF, 0xFF), 0u);
    ASSERT_EQ(SKF_CreateFile(a, s("G"), 10, 0xFF, 0xFF), 0u);
    EXPECT_EQ(SKF_CreateFile(a, s("G"), 10, 0xFF, 0xFF), 0x0A00002Fu);
    size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(a, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("F1\0G\0\0", 6));
    ASSERT_EQ(SKF_DeleteFile(a, s("F1")), 0u);
    EXPECT_EQ(SKF_DeleteFile(a, s("F1")), 0x0A000031u);
    size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(a, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("G\0\0", 3));
}

TEST_F(ApplicationE2E, PinHashesOnTheKeyAreThoseOfTheStandardSha1) {
    create("APP");
    key().inspect([](const vkey::State& st) {
        ASSERT_EQ(st.apps.size(), 1u);
        EXPECT_EQ(st.apps[0].pins[vkey::admin_pin].hash, openssl_pin_hash("ADMIN1"));
        EXPECT_EQ(st.apps[0].pins[vkey::user_pin].hash, openssl_pin_hash("123456"));
    });
}

// Containers are made and deleted, and certificates written, with the user's
// right only: a delete would take the pairs and certificates inside with it.
TEST_F(ApplicationE2E, ContainersAndCertificatesNeedTheUserLogin) {
    HAPPLICATION a = create("APP");
    HCONTAINER c = nullptr;
    EXPECT_EQ(SKF_CreateContainer(a, s("C"), &c), 0x0A00002Du);
    EXPECT_EQ(c, nullptr);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0u);
    ASSERT_EQ(SKF_CreateContainer(a, s("C"), &c), 0u);
    BYTE cert[300];
    for (std::size_t i = 0; i < sizeof cert; ++i) cert[i] = static_cast<BYTE>(i);
    ASSERT_EQ(SKF_ImportCertificate(c, TRUE, cert, sizeof cert), 0u);

    ASSERT_EQ(SKF_ClearSecureState(a), 0u);  // the user is logged out
    BYTE other[10] = {9};
    EXPECT_EQ(SKF_ImportCertificate(c, TRUE, other, sizeof other), 0x0A00002Du);
    EXPECT_EQ(SKF_DeleteContainer(a, s("C")), 0x0A00002Du);
    key().inspect([&](const vkey::State& st) {
        ASSERT_EQ(st.apps[0].containers.size(), 1u);
        EXPECT_EQ(st.apps[0].containers[0].sign_cert, vkey::Bytes(cert, cert + sizeof cert));
    });
    // The administrator's login is not the user's.
    ASSERT_EQ(SKF_VerifyPIN(a, ADMIN_TYPE, s("ADMIN1"), &retry), 0u);
    EXPECT_EQ(SKF_DeleteContainer(a, s("C")), 0x0A00002Du);
    ASSERT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0u);
    EXPECT_EQ(SKF_CloseContainer(c), 0u);
    EXPECT_EQ(SKF_DeleteContainer(a, s("C")), 0u);
    key().inspect([](const vkey::State& st) { EXPECT_TRUE(st.apps[0].containers.empty()); });
}

// A key that refuses the PIN information with 002D: the library answers from
// the outcome of the type's last failed verification; with none remembered
// the refusal stands and nothing is written.
TEST_F(ApplicationE2E, PinInformationRefusedFallsBackToTheRememberedOutcome) {
    HAPPLICATION a = create("APP");
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("000000"), &retry), 0x0A000024u);
    ASSERT_EQ(retry, 2u);
    key().update_faults([](vkey::Faults& f) { f.forced_status[0x14] = 0x002D; });
    ULONG max = 0, remain = 0;
    BOOL def = 1;
    EXPECT_EQ(SKF_GetPINInfo(a, USER_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(remain, 2u);
    EXPECT_EQ(def, 0);
    max = remain = 77;
    def = 77;
    EXPECT_EQ(SKF_GetPINInfo(a, ADMIN_TYPE, &max, &remain, &def), 0x0A00002Du) << "no failure remembered";
    EXPECT_EQ(max, 77u);
    EXPECT_EQ(remain, 77u);
    EXPECT_EQ(def, 77);
    key().update_faults([](vkey::Faults& f) { f.forced_status.clear(); });
    EXPECT_EQ(SKF_GetPINInfo(a, USER_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(max, 3u) << "the key's own answer again";
}

TEST_F(ApplicationE2E, VerifyCountsTriesLocksAndUnblocks) {
    HAPPLICATION a = create("APP");
    ULONG retry = 0;
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("000000"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 2u);
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0u);  // resets the count
    ULONG max = 0, remain = 0;
    BOOL def = 0;
    ASSERT_EQ(SKF_GetPINInfo(a, USER_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(max, 3u);
    EXPECT_EQ(remain, 3u);
    EXPECT_EQ(def, 1);
    for (ULONG left : {2u, 1u}) {
        EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("000000"), &retry), 0x0A000024u);
        EXPECT_EQ(retry, left);
    }
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("000000"), &retry), 0x0A000025u);
    EXPECT_EQ(retry, 0u);
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0x0A000025u);
    ASSERT_EQ(SKF_GetPINInfo(a, USER_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(remain, 0u);

    // Unblocking needs the administrator PIN; a wrong one costs its own try.
    EXPECT_EQ(SKF_UnblockPIN(a, s("WRONG"), s("111111"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 4u);
    ASSERT_EQ(SKF_UnblockPIN(a, s("ADMIN1"), s("111111"), &retry), 0u);
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0x0A000024u);
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("111111"), &retry), 0u);
    ASSERT_EQ(SKF_GetPINInfo(a, USER_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(remain, 3u);
    EXPECT_EQ(def, 0);
    ASSERT_EQ(SKF_GetPINInfo(a, ADMIN_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(max, 5u);
    EXPECT_EQ(remain, 5u);
}

TEST_F(ApplicationE2E, ChangedPinsReplaceTheOldOnes) {
    HAPPLICATION a = create("APP");
    ULONG retry = 0;
    ASSERT_EQ(SKF_ChangePIN(a, USER_TYPE, s("123456"), s("0123456789abcdef"), &retry), 0u);
    ASSERT_EQ(SKF_ChangePIN(a, ADMIN_TYPE, s("ADMIN1"), s(""), &retry), 0u);
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0x0A000024u);
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("0123456789abcdef"), &retry), 0u);
    EXPECT_EQ(SKF_VerifyPIN(a, ADMIN_TYPE, s("ADMIN1"), &retry), 0x0A000024u);
    EXPECT_EQ(SKF_VerifyPIN(a, ADMIN_TYPE, s(""), &retry), 0u);
    // A refused old PIN changes nothing.
    EXPECT_EQ(SKF_ChangePIN(a, USER_TYPE, s("nope"), s("x"), &retry), 0x0A000024u);
    EXPECT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("0123456789abcdef"), &retry), 0u);
}

TEST_F(ApplicationE2E, AccessRightsAreRefusedBeforeLoginAndAllowedAfter) {
    HAPPLICATION a = create("APP", 0x10);
    EXPECT_EQ(SKF_CreateFile(a, s("U"), 64, 0x10, 0x10), 0x0A00002Du);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0u);
    ASSERT_EQ(SKF_CreateFile(a, s("U"), 64, 0x10, 0x10), 0u);     // user reads and writes
    ASSERT_EQ(SKF_CreateFile(a, s("ADM"), 64, 0xFF, 0x01), 0u);   // anyone reads, administrator writes
    ASSERT_EQ(SKF_CreateFile(a, s("RO"), 64, 0xFF, 0x00), 0u);    // nobody writes
    ASSERT_EQ(SKF_ClearSecureState(a), 0u);

    std::vector<BYTE> buf(64, 0x42);
    ULONG n = 0;
    struct Case {
        const char* file;
        bool read_ok, write_ok;
    };
    auto check = [&](const char* who, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            n = 64;
            EXPECT_EQ(SKF_ReadFile(a, s(c.file), 0, 64, buf.data(), &n), c.read_ok ? 0u : 0x0A00002Du)
                << who << " reads " << c.file;
            EXPECT_EQ(SKF_WriteFile(a, s(c.file), 0, buf.data(), 64), c.write_ok ? 0u : 0x0A00002Du)
                << who << " writes " << c.file;
        }
    };
    check("nobody", {{"U", false, false}, {"ADM", true, false}, {"RO", true, false}});
    ASSERT_EQ(SKF_VerifyPIN(a, USER_TYPE, s("123456"), &retry), 0u);
    check("user", {{"U", true, true}, {"ADM", true, false}, {"RO", true, false}});
    ASSERT_EQ(SKF_ClearSecureState(a), 0u);
    ASSERT_EQ(SKF_VerifyPIN(a, ADMIN_TYPE, s("ADMIN1"), &retry), 0u);
    check("administrator", {{"U", false, false}, {"ADM", true, true}, {"RO", true, false}});
    EXPECT_EQ(SKF_CreateFile(a, s("X"), 1, 0xFF, 0xFF), 0x0A00002Du);  // the create right is the user's
}

TEST_F(ApplicationE2E, FilesHoldTheirSizeAndShowInFreeSpace) {
    HAPPLICATION a = create("APP");
    const ULONG before = free_space();
    ASSERT_EQ(SKF_CreateFile(a, s("DATA"), 10000, 0xFF, 0xFF), 0u);
    EXPECT_EQ(free_space(), before - 10000);
    FILEATTRIBUTE info{};
    ASSERT_EQ(SKF_GetFileInfo(a, s("DATA"), &info), 0u);
    EXPECT_STREQ(info.FileName, "DATA");
    EXPECT_EQ(info.FileSize, 10000u);
    EXPECT_EQ(info.ReadRights, 0xFFu);

    std::vector<BYTE> data(10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 31 + 7);
    ASSERT_EQ(SKF_WriteFile(a, s("DATA"), 0, data.data(), 10000), 0u);
    std::vector<BYTE> back(10000);
    ULONG n = 10000;
    ASSERT_EQ(SKF_ReadFile(a, s("DATA"), 0, 10000, back.data(), &n), 0u);
    EXPECT_EQ(n, 10000u);
    EXPECT_EQ(back, data);
    // Reads stop at the end of the file; writes past it are refused.
    ASSERT_EQ(SKF_ReadFile(a, s("DATA"), 9990, 100, back.data(), &n), 0u);
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(SKF_WriteFile(a, s("DATA"), 9990, data.data(), 11), 0x0A000008u);
    EXPECT_EQ(SKF_ReadFile(a, s("DATA"), 10001, 1, back.data(), &n), 0x0A000006u);
    ASSERT_EQ(SKF_DeleteFile(a, s("DATA")), 0u);
    EXPECT_EQ(free_space(), before);
}

}  // namespace
}  // namespace zeph
