#include "zephskf/skf.h"

#include <cstring>

#include "channel/exchange.h"
#include "device/error_text.h"
#include "exports/export_frame.h"
#include "frame/device_lock.h"

using namespace zeph;

ZEPH_EXPORT ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return locked([&](Process& p) {
        lock_device(p, hDev, ulTimeOut);
        return err::ok;
    });
}

ZEPH_EXPORT ULONG SKF_UnlockDev(DEVHANDLE) {
    return locked([&](Process& p) {
        unlock_device(p);
        return err::ok;
    });
}

ZEPH_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    if (hHandle == nullptr) return refuse("SKF_CloseHandle");
    return locked([&](Process& p) {
        HandleRecord* r = p.handles.find_releasable(hHandle);
        if (r == nullptr) return err::invalid_handle;
        err::Code rc = err::ok;
        // Hash and agreement handles name no session key on the key: only
        // session-key and MAC handles have one to release.
        if (r->kind == HandleKind::session_key || r->kind == HandleKind::mac) {
            Command cmd(kClaPlain, ins::release, 0, 0, 0);
            cmd.u16(r->key_id);
            rc = exchange(p, r->dev, cmd);
        }
        p.handles.destroy(r);
        return rc;
    });
}

ZEPH_EXPORT ULONG ZEPH_GetErrorString(ULONG ulError, LPSTR szErrorText) {
    if (szErrorText == nullptr) return refuse("ZEPH_GetErrorString");
    return locked([&](Process&) {
        const char* text = error_text(ulError);
        std::memcpy(szErrorText, text, std::strlen(text) + 1);
        return err::ok;
    });
}
