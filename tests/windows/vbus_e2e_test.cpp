// zephskf-virtual.dll, loaded as applications load it, driving a Linux vkeyd
// over loopback TCP. The fixture's daemon has, in bus order, the key
// WINKEY0001 (label WinLabel0), a foreign device and the key WINKEY0002
// (label WinLabel1); it lives for the whole run, so tests leave it as found.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/shared_cells.h"
#include "platform/windows/win_platform.h"
#include "win_test_util.h"
#include "zephskf/skf.h"
#include "zephskf_settings.h"

namespace zeph::wintest {
namespace {

HMODULE g_dll = nullptr;

#define ZEPH_API(fn) decltype(&::fn) fn = proc<decltype(&::fn)>(g_dll, #fn)
struct Api {
    ZEPH_API(SKF_EnumDev);
    ZEPH_API(SKF_ConnectDev);
    ZEPH_API(SKF_DisConnectDev);
    ZEPH_API(SKF_GetDevInfo);
    ZEPH_API(SKF_SetLabel);
    ZEPH_API(SKF_LockDev);
    ZEPH_API(SKF_UnlockDev);
    ZEPH_API(SKF_GenRandom);
    ZEPH_API(SKF_SetSymmKey);
    ZEPH_API(SKF_EncryptInit);
    ZEPH_API(SKF_Encrypt);
    ZEPH_API(SKF_CloseHandle);
    ZEPH_API(SKF_DevAuth);
    ZEPH_API(SKF_CreateApplication);
    ZEPH_API(SKF_DeleteApplication);
    ZEPH_API(SKF_CloseApplication);
    ZEPH_API(SKF_VerifyPIN);
    ZEPH_API(SKF_CreateFile);
    ZEPH_API(SKF_WriteFile);
    ZEPH_API(SKF_ReadFile);
    ZEPH_API(SKF_FormatCD);
};
#undef ZEPH_API

LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

class VirtualDll : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_dll, nullptr) << "zephskf-virtual.dll did not load"; }

    DEVHANDLE connect(const char* serial) {
        DEVHANDLE dev = nullptr;
        EXPECT_EQ(api.SKF_ConnectDev(s(serial), &dev), 0u) << serial;
        return dev;
    }

    // The standard client's device authentication: random numbers from the
    // key, encrypted by the key under the device-authentication key.
    ULONG dev_auth(DEVHANDLE dev) {
        BYTE challenge[16] = {};
        if (ULONG rc = api.SKF_GenRandom(dev, challenge, 16)) return rc;
        std::array<BYTE, 16> key = settings::kDefaultDevAuthKey;
        HANDLE k = nullptr;
        if (ULONG rc = api.SKF_SetSymmKey(dev, key.data(), SGD_SM4_ECB, &k)) return rc;
        BLOCKCIPHERPARAM param{};
        BYTE crypt[16] = {};
        ULONG len = sizeof(crypt);
        ULONG rc = api.SKF_EncryptInit(k, param);
        if (rc == 0) rc = api.SKF_Encrypt(k, challenge, 16, crypt, &len);
        api.SKF_CloseHandle(k);
        return rc != 0 ? rc : api.SKF_DevAuth(dev, crypt, len);
    }

    Api api;
};

TEST_F(VirtualDll, ListsTheKeysInBusOrderPastTheForeignDevice) {
    char list[256];
    ULONG size = sizeof(list);
    ASSERT_EQ(api.SKF_EnumDev(TRUE, list, &size), 0u);
    const char want[] = "WINKEY0001\0WINKEY0002\0";  // and the literal's own zero ends the list
    ASSERT_EQ(size, sizeof(want));
    EXPECT_EQ(std::memcmp(list, want, sizeof(want)), 0);
}

TEST_F(VirtualDll, ReadsAndSetsDeviceInformation) {
    DEVHANDLE dev = connect("WINKEY0002");
    ASSERT_NE(dev, nullptr);
    DEVINFO info{};
    ASSERT_EQ(api.SKF_GetDevInfo(dev, &info), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.SerialNumber), "WINKEY0002");
    EXPECT_STREQ(reinterpret_cast<const char*>(info.Label), "WinLabel1");
    ASSERT_EQ(api.SKF_SetLabel(dev, s("Renamed")), 0u);
    ASSERT_EQ(api.SKF_GetDevInfo(dev, &info), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.Label), "Renamed");
    EXPECT_EQ(api.SKF_SetLabel(dev, s("WinLabel1")), 0u);
    EXPECT_EQ(api.SKF_DisConnectDev(dev), 0u);
}

TEST_F(VirtualDll, ApplicationPinAndFileRoundTrip) {
    DEVHANDLE dev = connect("WINKEY0001");
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev_auth(dev), 0u);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(api.SKF_CreateApplication(dev, s("WINAPP"), s("ADMIN1"), 5, s("123456"), 3, SECURE_ANYONE_ACCOUNT,
                                        &app),
              0u);
    ULONG retry = 0;
    EXPECT_EQ(api.SKF_VerifyPIN(app, USER_TYPE, s("000000"), &retry), 0x0A000024u);
    EXPECT_EQ(api.SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry), 0u);
    ASSERT_EQ(api.SKF_CreateFile(app, s("F1"), 600, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), 0u);
    // Longer than one chunk, so the transfer takes several commands.
    BYTE data[600];
    for (int i = 0; i < 600; ++i) data[i] = static_cast<BYTE>(i * 7);
    EXPECT_EQ(api.SKF_WriteFile(app, s("F1"), 0, data, sizeof(data)), 0u);
    BYTE back[600] = {};
    ULONG len = sizeof(back);
    EXPECT_EQ(api.SKF_ReadFile(app, s("F1"), 0, sizeof(back), back, &len), 0u);
    EXPECT_EQ(len, sizeof(back));
    EXPECT_EQ(std::memcmp(back, data, sizeof(data)), 0);
    EXPECT_EQ(api.SKF_CloseApplication(app), 0u);
    ASSERT_EQ(dev_auth(dev), 0u);
    EXPECT_EQ(api.SKF_DeleteApplication(dev, s("WINAPP")), 0u);
    api.SKF_DisConnectDev(dev);
}

TEST_F(VirtualDll, FormatCdReadsTheImageThroughTheWindowsRuntime) {
    DEVHANDLE dev = connect("WINKEY0002");
    ASSERT_NE(dev, nullptr);
    char dir[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof(dir), dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "zcd", 0, path), 0u);
    const auto write_image = [&](std::size_t size) {
        std::string image(size, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i);
        std::FILE* f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
        std::fclose(f);
    };
    // No command of the key carries a whole sector: an image holding one is
    // refused unsent, a shorter one has nothing to send.
    write_image(5000);
    EXPECT_EQ(api.SKF_FormatCD(dev, path), 0x0A000004u);
    write_image(600);
    EXPECT_EQ(api.SKF_FormatCD(dev, path), 0u);
    DeleteFileA(path);
    EXPECT_EQ(api.SKF_FormatCD(dev, path), 0x0A000001u) << "a file that is gone";
    api.SKF_DisConnectDev(dev);
}

// The device lock lives in the shared section: another process's command
// waits while it is held, and goes through once it is given back.
TEST_F(VirtualDll, ADeviceLockHoldsOffAnotherProcessUntilUnlocked) {
    DEVHANDLE dev = connect("WINKEY0001");
    ASSERT_NE(dev, nullptr);
    Event ready(unique_name("ready")), go(unique_name("go"));
    Child other("zeph_win_probe.exe", {"vbus-getinfo", "zephskf-virtual.dll", "WINKEY0001", ready.name(), go.name()});
    ASSERT_TRUE(ready.wait(30000));
    ASSERT_EQ(api.SKF_LockDev(dev, 0), 0u);
    go.set();
    EXPECT_TRUE(other.running_after(800)) << "a command went through another handle's device lock";
    EXPECT_EQ(api.SKF_UnlockDev(dev), 0u);
    EXPECT_EQ(other.wait(30000), 0u);
    api.SKF_DisConnectDev(dev);
}

TEST_F(VirtualDll, ADeviceLockTimeoutIsHonouredByAnotherProcess) {
    DEVHANDLE dev = connect("WINKEY0001");
    ASSERT_NE(dev, nullptr);
    Event ready(unique_name("ready")), go(unique_name("go"));
    Child other("zeph_win_probe.exe", {"vbus-getinfo", "zephskf-virtual.dll", "WINKEY0001", ready.name(), go.name()});
    ASSERT_TRUE(ready.wait(30000));
    ASSERT_EQ(api.SKF_LockDev(dev, 400), 0u);
    const DWORD start = GetTickCount();
    go.set();
    EXPECT_EQ(other.wait(30000), 0u);
    EXPECT_GE(GetTickCount() - start, 300u) << "the command did not wait for the lock";
    api.SKF_UnlockDev(dev);
    api.SKF_DisConnectDev(dev);
}

// Handles are per-process values: two copies of one application that each
// connect once hold equal ones. A device lock of one is not the other's.
TEST_F(VirtualDll, ADeviceLockHoldsOffAnotherProcessWithAnEqualHandleValue) {
    Event ready(unique_name("ready")), go(unique_name("go"));
    Event locked(unique_name("locked")), unlock(unique_name("unlock"));
    // Connected before the lock is taken: a connect waits for it too.
    Child other("zeph_win_probe.exe",
                {"vbus-getinfo", "zephskf-virtual.dll", "WINKEY0001", ready.name(), go.name(), "handle"});
    ASSERT_TRUE(ready.wait(30000));
    Child holder("zeph_win_probe.exe", {"vbus-lock", "zephskf-virtual.dll", "WINKEY0001", locked.name(), unlock.name()});
    ASSERT_TRUE(locked.wait(30000));
    go.set();
    EXPECT_TRUE(other.running_after(800)) << "a command went through another process's device lock";
    unlock.set();
    const DWORD holder_handle = holder.wait(30000);
    const DWORD other_handle = other.wait(30000);
    EXPECT_GT(holder_handle, 0x1000u);
    EXPECT_EQ(other_handle, holder_handle) << "the two processes' handles differ: the case is not shown";
}

// A process of another session does not share the named mutex (it lives in
// each session's namespace), only the section: its busy flag is all that keeps
// the commands apart. This process plays that owner, alive and on the wire.
TEST_F(VirtualDll, ALiveOwnersBusyFlagIsWaitedForAndLeftToIt) {
    std::size_t size = 0;
    auto* cells = static_cast<SharedCells*>(find_section(g_dll, win::kSharedSectionName, &size));
    ASSERT_NE(cells, nullptr);
    ASSERT_GE(size, sizeof(SharedCells));
    Event ready(unique_name("ready")), go(unique_name("go"));
    Child other("zeph_win_probe.exe", {"vbus-getinfo", "zephskf-virtual.dll", "WINKEY0001", ready.name(), go.name()});
    ASSERT_TRUE(ready.wait(30000));
    ASSERT_EQ(cells->magic, SharedCells::kMagic);
    cells->busy = 1;
    cells->busy_pid = GetCurrentProcessId();
    go.set();
    EXPECT_TRUE(other.running_after(800)) << "a command went on the wire beside a live owner's";
    EXPECT_EQ(cells->busy, 1u) << "the flag was taken from its live owner";
    EXPECT_EQ(cells->busy_pid, GetCurrentProcessId());
    cells->busy = 0;
    cells->busy_pid = 0;
    EXPECT_EQ(other.wait(30000), 0u);
}

// The process exits while a worker is inside a command to the daemon, with
// the bus's connection and the call lock held.
TEST(VirtualDllExit, AProcessWhoseWorkerIsInsideACallExits) {
    EXPECT_EQ(clean_exits({"exit-in-call", "zephskf-virtual.dll", "WINKEY0002"}, 20, 10000), 20);
}

TEST(VirtualDllExit, AReloadKeepsTheLibraryAndItsConnectionWithoutTheApplicationsWinsock) {
    EXPECT_EQ(clean_exits({"unload", "zephskf-virtual.dll", "WINKEY0002"}, 1, 30000), 1);
}

}  // namespace
}  // namespace zeph::wintest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: zephskf_vbus_e2e RUNDIR (where the fixture left vkeyd's port)\n");
        return 2;
    }
    std::string port = zeph::wintest::read_file(zeph::wintest::wine_path(std::string(argv[1]) + "/port"));
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    // The CRT's copy of the environment, which the DLL (on the same msvcrt) reads.
    _putenv_s("ZEPHSKF_VBUS", ("tcp:127.0.0.1:" + port).c_str());
    zeph::wintest::g_dll = LoadLibraryA("zephskf-virtual.dll");
    return RUN_ALL_TESTS();
}
