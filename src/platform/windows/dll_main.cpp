// The DLL's entry point. The first load pins the module: a process loads the
// library's code once, and a FreeLibrary never unmaps it. Each unload would
// otherwise leave behind what the static runtime took at load (a TLS index
// among it, until the process aborts for want of one) and the process state,
// and a thread still inside a call would run on in unmapped code.
// At process exit the system has already ended every other thread, perhaps
// inside a call with the library's locks held, and it takes back every handle
// itself: nothing is done. Should the pin have failed, a FreeLibrary that
// unloads closes the bus's handles, without taking a lock or waiting.
#include <windows.h>

#include <atomic>

#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

std::atomic<UnloadHook*> g_unload_hook{nullptr};

}  // namespace

void set_unload_hook(UnloadHook* hook) { g_unload_hook.store(hook); }

void clear_unload_hook(UnloadHook* hook) { g_unload_hook.compare_exchange_strong(hook, nullptr); }

}  // namespace zeph::win

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&DllMain), &self);
    }
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        if (zeph::win::UnloadHook* hook = zeph::win::g_unload_hook.exchange(nullptr)) hook->close_at_unload();
    }
    return TRUE;
}
