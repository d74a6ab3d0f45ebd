// The DLL's entry point. At process exit the system has already ended every
// other thread, perhaps inside a call with the library's locks held, and it
// takes back every handle itself: the platform's destructors then do nothing.
// At FreeLibrary the process goes on, so they close what the library opened,
// still without taking a lock or waiting.
#include <windows.h>

#include <atomic>

#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

std::atomic<bool> g_process_ending{false};

}  // namespace

bool process_ending() { return g_process_ending.load(std::memory_order_relaxed); }

}  // namespace zeph::win

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // The runtime runs the static destructors after this returns.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        zeph::win::g_process_ending.store(true, std::memory_order_relaxed);
    return TRUE;
}
