#include "zephskf/skf.h"

#include "application/app_table.h"
#include "exports/export_frame.h"
#include "keys/certificate.h"
#include "keys/container.h"
#include "keys/container_ops.h"

using namespace zeph;

namespace {

ULONG open_or_create(const char* fn, HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer,
                     bool create) {
    if (hApplication == nullptr || szContainerName == nullptr || phContainer == nullptr) return refuse(fn);
    if (bounded_len(szContainerName, kMaxContainerName) > kMaxContainerName) return refuse(fn);
    return locked([&](Process& p) {
        HandleRecord* app = find_open_application(p, hApplication);
        if (app == nullptr) return err::kAppNotOpen;
        return open_container(p, *app, szContainerName, create, phContainer);
    });
}

}  // namespace

ZEPH_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return open_or_create("SKF_CreateContainer", hApplication, szContainerName, phContainer, true);
}

ZEPH_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
    return open_or_create("SKF_OpenContainer", hApplication, szContainerName, phContainer, false);
}

ZEPH_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    if (hApplication == nullptr || szContainerName == nullptr) return refuse("SKF_DeleteContainer");
    if (bounded_len(szContainerName, kMaxContainerName) > kMaxContainerName) return refuse("SKF_DeleteContainer");
    return locked([&](Process& p) {
        HandleRecord* app = find_open_application(p, hApplication);
        if (app == nullptr) return err::kAppNotOpen;
        return delete_container(p, *app, szContainerName);
    });
}

ZEPH_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    if (hContainer == nullptr) return refuse("SKF_CloseContainer");
    return locked([&](Process& p) { return close_container(p, hContainer); });
}

ZEPH_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    // A buffer without its size cannot be checked.
    if (hApplication == nullptr || (szContainerName != nullptr && pulSize == nullptr))
        return refuse("SKF_EnumContainer");
    return locked([&](Process& p) {
        HandleRecord* app = find_open_application(p, hApplication);
        if (app == nullptr) return err::kAppNotOpen;
        std::uint32_t size = pulSize != nullptr ? static_cast<std::uint32_t>(*pulSize) : 0;
        const err::Code rc = enum_containers(p, *app, szContainerName, pulSize != nullptr ? &size : nullptr);
        if (pulSize != nullptr && (rc == err::kOk || rc == err::kBufferTooSmall)) *pulSize = size;
        return rc;
    });
}

ZEPH_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    if (hContainer == nullptr || pulContainerType == nullptr) return refuse("SKF_GetContainerType");
    return locked([&](Process& p) {
        HandleRecord* c = p.handles.find(hContainer, HandleKind::container);
        if (c == nullptr) return err::kInvalidHandle;
        std::uint32_t type = 0;
        const err::Code rc = container_type(p, *c, &type);
        *pulContainerType = type;
        return rc;
    });
}

ZEPH_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    // Its length travels in 16 bits: a longer one would be stored truncated.
    if (hContainer == nullptr || pbCert == nullptr || ulCertLen > kMaxCertificate)
        return refuse("SKF_ImportCertificate");
    return locked([&](Process& p) {
        HandleRecord* c = p.handles.find(hContainer, HandleKind::container);
        if (c == nullptr) return err::kInvalidHandle;
        return import_certificate(p, *c, static_cast<std::uint8_t>(bSignFlag), pbCert, ulCertLen);
    });
}

ZEPH_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    // A buffer without its size would take as many bytes as the key says.
    if (hContainer == nullptr || (pbCert != nullptr && pulCertLen == nullptr)) return refuse("SKF_ExportCertificate");
    return locked([&](Process& p) {
        HandleRecord* c = p.handles.find(hContainer, HandleKind::container);
        if (c == nullptr) return err::kInvalidHandle;
        return export_certificate(p, *c, static_cast<std::uint8_t>(bSignFlag), pbCert, pulCertLen);
    });
}
