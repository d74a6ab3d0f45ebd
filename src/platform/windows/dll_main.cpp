// The DLL's entry point. At process exit the system has already ended every
// other thread, perhaps inside a call with the library's locks held, and it
// takes back every handle itself: nothing is done. At FreeLibrary the process
// goes on, so the bus's handles are closed, without taking a lock or waiting.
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
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        if (zeph::win::UnloadHook* hook = zeph::win::g_unload_hook.exchange(nullptr)) hook->close_at_unload();
    }
    return TRUE;
}
