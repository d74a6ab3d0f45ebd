// A stand-in for a system DLL planted beside an application: loading it at
// all marks the process, so a test can tell whether it was ever loaded.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) SetEnvironmentVariableA("ZEPHSKF_PLANTED_" PLANTED_NAME, "loaded");
    return TRUE;
}

// The names the library would look for, so that a loader that took this copy
// would also find what it wants in it.
extern "C" __declspec(dllexport) void HidD_GetHidGuid(void*) {}
extern "C" __declspec(dllexport) void* SetupDiGetClassDevsA(const void*, const char*, void*, unsigned long) {
    return nullptr;
}
