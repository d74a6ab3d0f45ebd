// zephskf.dll loaded as applications load it, on wine's HID stack, where no
// key is attached.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

#include "win_test_util.h"
#include "zephskf/skf.h"

namespace zeph::wintest {
namespace {

std::string g_exports_list;  // host path of the generated export list

class ZephskfDll : public ::testing::Test {
protected:
    void SetUp() override {
        dll = LoadLibraryA("zephskf.dll");
        ASSERT_NE(dll, nullptr) << GetLastError();
    }
    HMODULE dll = nullptr;
};

TEST_F(ZephskfDll, EveryNameOfTheExportListResolves) {
    std::istringstream names(read_file(wine_path(g_exports_list)));
    std::string name;
    int count = 0;
    while (std::getline(names, name)) {
        if (name.empty()) continue;
        ++count;
        EXPECT_NE(GetProcAddress(dll, name.c_str()), nullptr) << name;
    }
    EXPECT_GT(count, 0) << "no export list at " << g_exports_list;
}

TEST_F(ZephskfDll, WithoutAKeyEnumAndConnectFailCleanly) {
    auto enum_dev = proc<ULONG(DEVAPI*)(BOOL, LPSTR, ULONG*)>(dll, "SKF_EnumDev");
    auto connect = proc<ULONG(DEVAPI*)(LPSTR, DEVHANDLE*)>(dll, "SKF_ConnectDev");
    ASSERT_TRUE(enum_dev && connect);
    char list[256] = {'x'};
    ULONG size = sizeof(list);
    EXPECT_EQ(enum_dev(TRUE, list, &size), 0x0A000001u);
    EXPECT_EQ(list[0], 'x') << "nothing is written when no key is found";
    size = 0;
    EXPECT_EQ(enum_dev(TRUE, nullptr, &size), 0x0A000001u);
    DEVHANDLE dev = reinterpret_cast<DEVHANDLE>(1);
    char name[] = "NO-SUCH-KEY";
    EXPECT_NE(connect(name, &dev), 0u);
    EXPECT_EQ(dev, nullptr);
}

TEST_F(ZephskfDll, FormatCdOfAFileThatCannotBeOpenedSendsNothing) {
    auto format_cd = proc<ULONG(DEVAPI*)(DEVHANDLE, LPSTR)>(dll, "SKF_FormatCD");
    ASSERT_TRUE(format_cd);
    char path[] = "Z:\\zephskf-no-such-dir\\image.iso";
    // A handle the bus never opened: had anything been sent, it would fail
    // otherwise than with the open's error.
    EXPECT_EQ(format_cd(reinterpret_cast<DEVHANDLE>(0x10), path), 0x0A000001u);
    EXPECT_EQ(format_cd(reinterpret_cast<DEVHANDLE>(0x10), nullptr), 0x0A000006u);
}

TEST_F(ZephskfDll, CommandsOnAMadeUpHandleFailWithoutTouchingIt) {
    auto info = proc<ULONG(DEVAPI*)(DEVHANDLE, DEVINFO*)>(dll, "SKF_GetDevInfo");
    ASSERT_TRUE(info);
    // A real handle of the application, which the library must not write to.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DEVINFO di{};
    EXPECT_EQ(info(ev, &di), 0x0A000003u);
    EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(ev));
}

// The process exits while a worker is inside a call: nothing at exit may wait
// for what the worker held.
TEST(ZephskfDllExit, AProcessWhoseWorkerIsInsideACallExits) {
    EXPECT_EQ(clean_exits({"exit-in-call", "zephskf.dll"}, 20, 10000), 20);
}

// Hosts that load the library per operation. Each load used to leave a TLS
// index and the process state behind; the process aborted after about a
// thousand. Run for each DLL of the build.
TEST(ZephskfDllReload, TwoThousandLoadCallUnloadCyclesKeepMemoryFlat) {
    for (const char* dll : {"zephskf.dll", "zephskf-virtual.dll", "zephskf-pkcs11.dll"}) {
        Child c("zeph_win_probe.exe", {"cycles", dll, "2000"});
        EXPECT_EQ(c.wait(100000), 0u) << dll << " (3: aborted, 10: memory grew)";
    }
}

// A FreeLibrary while a worker is inside a call leaves the code in place.
TEST(ZephskfDllReload, FreeLibraryWhileAWorkerIsInACall) {
    EXPECT_EQ(clean_exits({"free-in-call", "zephskf.dll"}, 10, 10000), 10);
}

}  // namespace
}  // namespace zeph::wintest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) zeph::wintest::g_exports_list = argv[1];
    return RUN_ALL_TESTS();
}
