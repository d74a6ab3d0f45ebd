// zephskf.dll is bound from this module's own directory, by its full path.
// The module imports it delay-loaded: with a plain import the loader would
// search for it as for the host's own DLLs, current directory included, and a
// host that loads this module by full path would take any zephskf.dll planted
// there. The loader's hook hands the delay-load helper the bound module, so
// the helper never searches at all.
#include <windows.h>
#include <delayimp.h>

#include <mutex>
#include <string>

#include "library.h"

namespace zeph::p11 {
namespace {

std::mutex g_bind_mu;
HMODULE g_library = nullptr;

void debug_line(const std::wstring& text) { OutputDebugStringW((L"zephskf-pkcs11: " + text + L"\n").c_str()); }

std::wstring module_path(HMODULE m) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(m, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return buf.substr(0, n);
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

HMODULE bind_locked() {
    if (g_library != nullptr) return g_library;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&bind_library), &self))
        return nullptr;
    const std::wstring own = module_path(self);
    const std::size_t slash = own.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return nullptr;
    const std::wstring want = own.substr(0, slash + 1) + L"zephskf.dll";
    // The altered search finds the library's own imports (system DLLs only)
    // from its directory rather than the host's.
    HMODULE lib = LoadLibraryExW(want.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (lib == nullptr) {
        debug_line(L"cannot load " + want + L", error " + std::to_wstring(GetLastError()));
        return nullptr;
    }
    // A loader that answered with a module of the same name from elsewhere
    // is refused: only the library beside the module runs under it.
    const std::wstring got = module_path(lib);
    if (CompareStringOrdinal(got.c_str(), -1, want.c_str(), -1, TRUE) != CSTR_EQUAL) {
        debug_line(L"refusing " + got + L": not " + want);
        FreeLibrary(lib);
        return nullptr;
    }
    // Kept for the life of the process: the delay-load helper holds its
    // functions' addresses.
    g_library = lib;
    return lib;
}

HMODULE bound() {
    std::lock_guard<std::mutex> g(g_bind_mu);
    return bind_locked();
}

FARPROC WINAPI delay_load_hook(unsigned reason, PDelayLoadInfo info) {
    if (reason != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr ||
        lstrcmpiA(info->szDll, "zephskf.dll") != 0)
        return nullptr;
    HMODULE lib = bound();
    // Unreachable after a successful C_Initialize; failing here as the helper
    // would for a missing DLL beats letting it search.
    if (lib == nullptr) {
        ULONG_PTR arg = reinterpret_cast<ULONG_PTR>(info);
        RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &arg);
    }
    return reinterpret_cast<FARPROC>(lib);
}

}  // namespace

bool bind_library() { return bound() != nullptr; }

}  // namespace zeph::p11

// The first load pins the module, as the library pins itself: what the static
// runtime takes at each load would otherwise be lost at each unload, and a
// host's thread inside a call would run on in unmapped code.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&DllMain), &self);
    }
    return TRUE;
}

// The delay-load helper's hooks; defined here, so that the runtime's empty
// ones are not linked in.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = zeph::p11::delay_load_hook;
PfnDliHook __pfnDliFailureHook2 = nullptr;
}
