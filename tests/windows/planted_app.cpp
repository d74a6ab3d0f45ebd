// An application whose directory (also its current directory) holds planted
// copies of hid.dll and setupapi.dll beside zephskf.dll. The library must
// take the system's copies; a naive LoadLibrary("hid.dll"), run in a child
// process as the control, shows that the planted copy would be found.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "zephskf/skf.h"

namespace {

bool planted(const char* name) {
    char v[16];
    return GetEnvironmentVariableA((std::string("ZEPHSKF_PLANTED_") + name).c_str(), v, sizeof(v)) != 0;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string module_path(const char* name) {
    HMODULE m = GetModuleHandleA(name);
    char buf[MAX_PATH] = {};
    if (m != nullptr) GetModuleFileNameA(m, buf, sizeof(buf));
    return buf;
}

int failures = 0;
int passes = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    ok ? ++passes : ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "control") {
        LoadLibraryA("hid.dll");
        return planted("hid") ? 0 : 1;
    }

    HMODULE dll = LoadLibraryA("zephskf.dll");
    check(dll != nullptr, "zephskf.dll loads from the application's directory");
    if (dll == nullptr) return 1;
    auto enum_dev = reinterpret_cast<ULONG(DEVAPI*)(BOOL, LPSTR, ULONG*)>(
        reinterpret_cast<void (*)()>(GetProcAddress(dll, "SKF_EnumDev")));
    char list[256];
    ULONG size = sizeof(list);
    check(enum_dev != nullptr && enum_dev(TRUE, list, &size) == 0x0A000001u, "SKF_EnumDev finds no key");
    check(!planted("hid") && !planted("setupapi"), "neither planted copy was loaded");
    char sys[MAX_PATH] = {};
    GetSystemDirectoryA(sys, sizeof(sys));
    const std::string system_dir = lower(sys);
    for (const char* name : {"hid.dll", "setupapi.dll"}) {
        const std::string path = lower(module_path(name));
        std::printf("  %s: %s\n", name, path.c_str());
        check(path.rfind(system_dir, 0) == 0, "the library's HID DLLs are the system's");
    }

    // The control: a naive load by name in a fresh process.
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof(self));
    std::string cmd = std::string("\"") + self + "\" control";
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        check(code == 0, "control: a plain LoadLibrary(\"hid.dll\") takes the planted copy");
    } else {
        check(false, "control: the child starts");
    }
    std::printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
