// Applications, PINs and files through libzephskf-virtual.so and a real
// vkeyd, across a restart of the daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_util.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

DEVHANDLE connect_first() {
    char names[256] = {};
    ULONG size = sizeof names;
    EXPECT_EQ(SKF_EnumDev(1, names, &size), 0u);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF_ConnectDev(names, &dev), 0u);
    return dev;
}

ULONG free_space(DEVHANDLE dev) {
    DEVINFO info{};
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), 0u);
    return info.FreeSpace;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "zeph-app-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

TEST(ApplicationDaemon, ApplicationPinsAndFilesSurviveARestart) {
    TempDir dir;
    VkDaemon d({"--key", "serial=APPS1,state=" + (dir.path / "key.json").string()}, daemon_options());
    DEVHANDLE dev = connect_first();
    ASSERT_NE(dev, nullptr);

    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev, s("APP"), s("ADMIN1"), 5, s("123456"), 3, 0x10, &app), 0x0A00002Du);
    ASSERT_EQ(ExterAuth(dev, nullptr), 1);
    const ULONG empty_space = free_space(dev);
    ASSERT_EQ(SKF_CreateApplication(dev, s("APP"), s("ADMIN1"), 5, s("123456"), 3, 0x10, &app), 0u);

    // Rights: creating and the user's file need the user's login.
    ULONG retry = 0;
    EXPECT_EQ(SKF_CreateFile(app, s("DATA"), 10000, 0x10, 0x10), 0x0A00002Du);
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry), 0u);
    ASSERT_EQ(SKF_CreateFile(app, s("DATA"), 10000, 0x10, 0x10), 0u);
    std::vector<BYTE> data(10000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i ^ (i >> 8));
    ASSERT_EQ(SKF_WriteFile(app, s("DATA"), 0, data.data(), 10000), 0u);
    std::vector<BYTE> back(10000);
    ULONG n = 10000;
    ASSERT_EQ(SKF_ReadFile(app, s("DATA"), 0, 10000, back.data(), &n), 0u);
    EXPECT_EQ(n, 10000u);
    EXPECT_EQ(back, data);
    ASSERT_EQ(SKF_ClearSecureState(app), 0u);
    EXPECT_EQ(SKF_ReadFile(app, s("DATA"), 0, 10, back.data(), &n), 0x0A00002Du);
    EXPECT_EQ(SKF_WriteFile(app, s("DATA"), 0, data.data(), 10), 0x0A00002Du);

    // Run out the user PIN's tries, unblock it, verify again.
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("000000"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 2u);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("000000"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 1u);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("000000"), &retry), 0x0A000025u);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry), 0x0A000025u);
    ULONG max = 0, remain = 0;
    BOOL def = 0;
    ASSERT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(remain, 0u);
    ASSERT_EQ(SKF_UnblockPIN(app, s("ADMIN1"), s("111111"), &retry), 0u);
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("111111"), &retry), 0u);

    // Change both PINs.
    ASSERT_EQ(SKF_ChangePIN(app, USER_TYPE, s("111111"), s("222222"), &retry), 0u);
    ASSERT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, s("ADMIN1"), s("ADMIN2"), &retry), 0u);
    EXPECT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, s("ADMIN1"), &retry), 0x0A000024u);
    EXPECT_EQ(retry, 4u);
    const ULONG used_space = free_space(dev);
    EXPECT_EQ(used_space, empty_space - 256 - 10000);
    EXPECT_EQ(SKF_CloseApplication(app), 0u);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);

    d.restart();
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(free_space(dev), used_space);
    char list[64];
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumApplication(dev, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("APP\0\0", 5));
    ASSERT_EQ(SKF_OpenApplication(dev, s("APP"), &app), 0u);
    size = sizeof list;
    ASSERT_EQ(SKF_EnumFiles(app, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("DATA\0\0", 6));

    // The logins did not survive; the counters and PINs did.
    EXPECT_EQ(SKF_ReadFile(app, s("DATA"), 0, 10, back.data(), &n), 0x0A00002Du);
    ASSERT_EQ(SKF_GetPINInfo(app, ADMIN_TYPE, &max, &remain, &def), 0u);
    EXPECT_EQ(max, 5u);
    EXPECT_EQ(remain, 4u);
    EXPECT_EQ(def, 0);
    EXPECT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, s("ADMIN2"), &retry), 0u);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("111111"), &retry), 0x0A000024u);
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("222222"), &retry), 0u);
    std::fill(back.begin(), back.end(), 0);
    n = 10000;
    ASSERT_EQ(SKF_ReadFile(app, s("DATA"), 0, 10000, back.data(), &n), 0u);
    EXPECT_EQ(back, data);
    EXPECT_EQ(SKF_CloseApplication(app), 0u);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

}  // namespace
}  // namespace zeph::test
