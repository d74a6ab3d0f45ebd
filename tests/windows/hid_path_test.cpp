// zephskf.dll on Windows' own HID stack: under wine, winebus finds the
// sandbox's virtual key as a hidraw device, and the library's device-setup
// and HID code lists it, connects, authenticates and signs through it.
// Run by hid_path_run.sh inside zephskf-sandbox; exit 0 when all held.
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "zephskf/skf.h"
#include "zephskf_settings.h"

namespace {

HMODULE g_dll = nullptr;

template <class Fn>
Fn fn(const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(g_dll, name)));
}
#define CALL(name) fn<decltype(&::name)>(#name)

LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

int failures = 0;
bool check(ULONG rc, ULONG want, const char* what) {
    const bool ok = rc == want;
    std::printf("%s: %s (0x%08lX)\n", ok ? "ok" : "FAILED", what, rc);
    if (!ok) ++failures;
    return ok;
}

// The standard client's device authentication: random numbers from the key,
// encrypted by the key under the device-authentication key.
ULONG dev_auth(DEVHANDLE dev) {
    BYTE challenge[16] = {};
    if (ULONG rc = CALL(SKF_GenRandom)(dev, challenge, 16)) return rc;
    std::array<BYTE, 16> key = zeph::settings::kDefaultDevAuthKey;
    HANDLE k = nullptr;
    if (ULONG rc = CALL(SKF_SetSymmKey)(dev, key.data(), SGD_SM4_ECB, &k)) return rc;
    BLOCKCIPHERPARAM param{};
    BYTE crypt[16] = {};
    ULONG len = sizeof(crypt);
    ULONG rc = CALL(SKF_EncryptInit)(k, param);
    if (rc == 0) rc = CALL(SKF_Encrypt)(k, challenge, 16, crypt, &len);
    CALL(SKF_CloseHandle)(k);
    return rc != 0 ? rc : CALL(SKF_DevAuth)(dev, crypt, len);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_dll = LoadLibraryA(argv[1]);
    if (g_dll == nullptr) {
        std::printf("FAILED: cannot load %s: %lu\n", argv[1], GetLastError());
        return 1;
    }
    char names[256] = {};
    ULONG size = sizeof(names);
    // winebus may still be bringing the device up when this starts.
    ULONG rc = 1;
    for (int i = 0; i < 300 && rc != 0; ++i) {
        if (i > 0) Sleep(100);
        size = sizeof(names);
        rc = CALL(SKF_EnumDev)(TRUE, names, &size);
    }
    if (!check(rc, 0, "SKF_EnumDev lists the key")) return 1;
    const char want[] = "HIDKEY0001\0";
    check(size == sizeof(want) && std::memcmp(names, want, sizeof(want)) == 0 ? 0 : 1, 0, "its serial number only");

    DEVHANDLE dev = nullptr;
    if (!check(CALL(SKF_ConnectDev)(names, &dev), 0, "SKF_ConnectDev")) return 1;
    DEVINFO info{};
    check(CALL(SKF_GetDevInfo)(dev, &info), 0, "SKF_GetDevInfo");
    check(std::strcmp(reinterpret_cast<const char*>(info.Label), "HidLabel") == 0 ? 0 : 1, 0, "the label");
    check(dev_auth(dev), 0, "SKF_DevAuth");

    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ULONG retry = 0;
    if (!check(CALL(SKF_CreateApplication)(dev, s("HIDAPP"), s("ADMIN1"), 5, s("123456"), 3, SECURE_ANYONE_ACCOUNT,
                                           &app),
               0, "SKF_CreateApplication") ||
        !check(CALL(SKF_VerifyPIN)(app, USER_TYPE, s("123456"), &retry), 0, "SKF_VerifyPIN") ||
        !check(CALL(SKF_CreateContainer)(app, s("SIGN"), &con), 0, "SKF_CreateContainer"))
        return 1;
    ECCPUBLICKEYBLOB pub{};
    if (!check(CALL(SKF_GenECCKeyPair)(con, SGD_SM2_1, &pub), 0, "SKF_GenECCKeyPair")) return 1;
    BYTE digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<BYTE>(i * 5 + 1);
    ECCSIGNATUREBLOB sig{};
    if (!check(CALL(SKF_ECCSignData)(con, digest, sizeof(digest), &sig), 0, "SKF_ECCSignData")) return 1;
    check(CALL(SKF_ECCVerify)(dev, &pub, digest, sizeof(digest), &sig), 0, "the key verifies its signature");
    digest[0] ^= 1;
    check(CALL(SKF_ECCVerify)(dev, &pub, digest, sizeof(digest), &sig) != 0 ? 0 : 1, 0,
          "and refuses it for other data");
    CALL(SKF_CloseContainer)(con);
    CALL(SKF_CloseApplication)(app);
    check(CALL(SKF_DisConnectDev)(dev), 0, "SKF_DisConnectDev");
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
