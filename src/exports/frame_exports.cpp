#include "zephskf/skf.h"

#include <cstring>

#include "device/error_text.h"
#include "exports/export_frame.h"
#include "frame/device_lock.h"
#include "symmetric/session_key.h"

using namespace zeph;

ZEPH_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return locked([&](Process& p) {
        lock_device(p, hDev, ulTimeOut);
        return err::kOk;
    });
}

ZEPH_EXPORT ULONG SKF_UnlockDev(DEVHANDLE) {
    return locked([&](Process& p) {
        unlock_device(p);
        return err::kOk;
    });
}

ZEPH_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    if (hHandle == nullptr) return refuse("SKF_CloseHandle");
    return locked([&](Process& p) {
        HandleRecord* r = p.handles.find_releasable(hHandle);
        if (r == nullptr) return err::kInvalidHandle;
        return close_handle(p, r);
    });
}

ZEPH_EXPORT ULONG ZEPH_GetErrorString(ULONG ulError, LPSTR szErrorText) {
    if (szErrorText == nullptr) return refuse("ZEPH_GetErrorString");
    return locked([&](Process&) {
        const char* text = error_text(ulError);
        std::memcpy(szErrorText, text, std::strlen(text) + 1);
        return err::kOk;
    });
}
