// The system's HID and device-setup services, taken from DLLs of the system
// directory only, whatever the application's directory or the current
// directory hold.
#pragma once

#include <windows.h>
#include <setupapi.h>
#include <hidsdi.h>
#include <hidpi.h>

#include <vector>

#include "platform/platform.h"

namespace zeph::win {

using LoadLibraryExFn = HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD);
using SystemDirectoryFn = UINT(WINAPI*)(LPSTR, UINT);

// `name` (a file name) from the system directory, or null with one line on
// `debug`. The loader and the directory query are parameters for the tests.
HMODULE load_system_dll(const char* name, DebugOut& debug, LoadLibraryExFn load_ex = LoadLibraryExA,
                        SystemDirectoryFn system_dir = GetSystemDirectoryA);

// The functions the HID bus uses. Either all of them resolve or the bus has
// none and every call fails cleanly.
struct HidApi {
    decltype(&HidD_GetHidGuid) get_hid_guid = nullptr;
    decltype(&HidD_GetAttributes) get_attributes = nullptr;
    decltype(&HidD_GetPreparsedData) get_preparsed_data = nullptr;
    decltype(&HidD_FreePreparsedData) free_preparsed_data = nullptr;
    decltype(&HidP_GetCaps) get_caps = nullptr;
    decltype(&HidD_SetFeature) set_feature = nullptr;
    decltype(&HidD_GetFeature) get_feature = nullptr;
    decltype(&SetupDiGetClassDevsA) get_class_devs = nullptr;
    decltype(&SetupDiEnumDeviceInterfaces) enum_device_interfaces = nullptr;
    decltype(&SetupDiGetDeviceInterfaceDetailA) get_device_interface_detail = nullptr;
    decltype(&SetupDiDestroyDeviceInfoList) destroy_device_info_list = nullptr;

    bool load(DebugOut& debug);
};

// The present HID interfaces that can be opened, with their IDs. The
// device-information list is destroyed however this ends.
std::vector<HidInterface> list_hid_interfaces(const HidApi& api);

}  // namespace zeph::win
