// Loading a DLL of the system from the system directory only, whatever the
// application's directory or the current directory hold.
#pragma once

#include <windows.h>

#include "platform/platform.h"

namespace zeph::win {

using LoadLibraryExFn = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
using SystemDirectoryFn = UINT(WINAPI*)(LPSTR, UINT);

// `name` (a file name) from the system directory, or null with one line on
// `debug`. The loader and the directory query are parameters for the tests.
HMODULE load_system_dll(const char* name, DebugOut& debug, LoadLibraryExFn load_ex = LoadLibraryExA,
                        SystemDirectoryFn system_dir = GetSystemDirectoryA);

}  // namespace zeph::win
