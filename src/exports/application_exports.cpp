#include "zephskf/skf.h"

#include "application/applications.h"
#include "exports/export_frame.h"

using namespace zeph;

ZEPH_EXPORT ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, ULONG dwAdminPinRetryCount,
                                        LPSTR szUserPin, ULONG dwUserPinRetryCount, ULONG dwCreateFileRights,
                                        HAPPLICATION* phApplication) {
    if (hDev == nullptr || szAppName == nullptr || szAdminPin == nullptr || szUserPin == nullptr ||
        phApplication == nullptr)
        return refuse("SKF_CreateApplication");
    const std::size_t name_len = bounded_len(szAppName, kMaxAppName);
    if (name_len == 0) return err::kInvalidParam;
    if (name_len > kMaxAppName) return err::kNameLength;
    if (bounded_len(szAdminPin, kMaxCreatePin) > kMaxCreatePin || bounded_len(szUserPin, kMaxCreatePin) > kMaxCreatePin)
        return err::kPinLength;
    const NewApplication app{szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin, dwUserPinRetryCount,
                             dwCreateFileRights};
    return locked([&](Process& p) { return create_application(p, hDev, app, phApplication); });
}

ZEPH_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    if (hDev == nullptr || szAppName == nullptr || phApplication == nullptr) return refuse("SKF_OpenApplication");
    return locked([&](Process& p) { return SKF_OpenApplication_NoMutex(p, hDev, szAppName, phApplication); });
}

ZEPH_EXPORT ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    if (hDev == nullptr || szAppName == nullptr) return refuse("SKF_DeleteApplication");
    return locked([&](Process& p) { return delete_application(p, hDev, szAppName); });
}

ZEPH_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    // A buffer without its size cannot be checked.
    if (hDev == nullptr || (szAppName != nullptr && pulSize == nullptr)) return refuse("SKF_EnumApplication");
    return locked([&](Process& p) { return enum_applications(p, hDev, szAppName, pulSize); });
}

ZEPH_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    if (hApplication == nullptr) return refuse("SKF_CloseApplication");
    return locked([&](Process& p) { return close_application(p, hApplication); });
}
