// A host that loads zephskf-pkcs11.dll by its full path with a plain
// LoadLibrary, from a current directory that holds a planted zephskf.dll.
// The module must bind the zephskf.dll of its own directory, or refuse.
//   zeph_p11_planted MODULE_DIR EXPECT
// EXPECT "bound": C_Initialize and C_GetSlotList answer, and the library loaded
// is MODULE_DIR's; "refused": C_Initialize fails (no library beside the
// module). Either way the current directory's copy is never loaded.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <string>

#include <psapi.h>

#include <p11-kit/pkcs11.h>

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string full_path(const std::string& path) {
    char buf[MAX_PATH * 2] = {};
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof(buf), buf, nullptr);
    return lower(n != 0 && n < sizeof(buf) ? std::string(buf, n) : path);
}

// Every zephskf.dll of the process, by path.
std::string loaded_libraries() {
    HMODULE mods[1024];
    DWORD need = 0;
    std::string out;
    if (!K32EnumProcessModules(GetCurrentProcess(), mods, sizeof(mods), &need)) return out;
    for (DWORD i = 0; i < need / sizeof(HMODULE) && i < 1024; ++i) {
        char name[MAX_PATH * 2] = {};
        GetModuleFileNameA(mods[i], name, sizeof(name));
        const std::string path = lower(name);
        if (path.size() >= 12 && path.compare(path.size() - 12, 12, "\\zephskf.dll") == 0) out += path + ";";
    }
    return out;
}

int failures = 0;

void check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string module_dir = full_path(argv[1]);
    const std::string expect = argv[2];
    const std::string planted = full_path("zephskf.dll");
    std::printf("module directory %s, planted copy %s\n", module_dir.c_str(), planted.c_str());

    HMODULE module = LoadLibraryA((module_dir + "\\zephskf-pkcs11.dll").c_str());
    check(module != nullptr, "the module loads by its full path");
    if (module == nullptr) {
        std::printf("LoadLibrary: error %lu\n", GetLastError());
        return 1;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "C_GetFunctionList")));
    CK_FUNCTION_LIST* f = nullptr;
    check(get != nullptr && get(&f) == CKR_OK && f != nullptr, "C_GetFunctionList");
    if (f == nullptr) return 1;
    const CK_RV init = f->C_Initialize(nullptr);
    std::printf("C_Initialize: 0x%lx; libraries loaded: %s\n", init, loaded_libraries().c_str());
    if (expect == "bound") {
        check(init == CKR_OK, "C_Initialize succeeds");
        CK_ULONG n = 0;
        check(f->C_GetSlotList(CK_FALSE, nullptr, &n) == CKR_OK, "C_GetSlotList reaches the library");
        check(loaded_libraries() == module_dir + "\\zephskf.dll;", "the only library loaded is the module's own");
        f->C_Finalize(nullptr);
    } else {
        check(init != CKR_OK, "C_Initialize refuses without the library beside the module");
        check(loaded_libraries().empty(), "no other zephskf.dll was taken instead");
    }
    check(loaded_libraries().find(planted) == std::string::npos, "the planted copy was never loaded");
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
