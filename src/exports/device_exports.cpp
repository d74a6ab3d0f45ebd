// Device management: discovery, administration, device authentication and
// the maker's functions.
#include "zephskf/skf.h"

#include "channel/command.h"
#include "device/admin.h"
#include "device/dev_auth.h"
#include "device/discovery.h"
#include "device/maker.h"
#include "exports/export_frame.h"
#include "transport/transport.h"

using namespace zeph;

namespace {

std::uint16_t le16(const BYTE* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

}  // namespace

ZEPH_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    // The caller's buffer is *pulSize bytes; without pulSize it is the size
    // a list has always been promised to fit.
    const std::uint32_t cap = pulSize != nullptr ? static_cast<std::uint32_t>(*pulSize) : kDefaultListSize;
    return locked([&](Process& p) { return enum_devices(p, bPresent == 1, szNameList, cap, pulSize); });
}

ZEPH_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    if (szName == nullptr || phDev == nullptr) return refuse("SKF_ConnectDev");
    return locked([&](Process& p) {
        const err::Code rc = connect_device(p, szName, false, phDev);
        if (rc == err::kOk) p.pins[0].failed = p.pins[1].failed = 0;
        return rc;
    });
}

ZEPH_EXPORT ULONG SKF_ConnectSpecLabelDev(LPSTR szName, DEVHANDLE* phDev) {
    if (szName == nullptr || phDev == nullptr) return refuse("SKF_ConnectSpecLabelDev");
    return locked([&](Process& p) { return connect_device(p, szName, true, phDev); });
}

ZEPH_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    if (hDev == nullptr) return refuse("SKF_DisConnectDev");
    return locked([&](Process& p) { return disconnect_device(p, hDev); });
}

ZEPH_EXPORT ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    if (szDevName == nullptr || pulDevState == nullptr) return refuse("SKF_GetDevState");
    *pulDevState = dev_unknown;
    return locked([&](Process& p) { return device_state(p, szDevName, pulDevState); });
}

ZEPH_EXPORT ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) {
        return refuse("SKF_WaitForDevEvent");
    }
    return shielded(err::kFail, err::kMemory,
                    [&] { return wait_for_event(process(), szDevName, pulDevNameLen, pulEvent); });
}

ZEPH_EXPORT ULONG SKF_CancelWaitForDevEvent(void) {
    return locked([&](Process& p) {
        p.cancel_wait = true;
        return err::kOk;
    });
}

ZEPH_EXPORT ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    if (hDev == nullptr || pDevInfo == nullptr) return refuse("SKF_GetDevInfo");
    return locked([&](Process& p) { return get_dev_info(p, hDev, pDevInfo, sizeof(DEVINFO)); });
}

ZEPH_EXPORT ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    if (hDev == nullptr || szLabel == nullptr) return refuse("SKF_SetLabel");
    const std::size_t n = bounded_len(szLabel, kMaxNameLen);
    if (n > kMaxNameLen) return refuse("SKF_SetLabel");
    return locked([&](Process& p) { return set_name(p, hDev, NameKind::label, szLabel, n); });
}

ZEPH_EXPORT ULONG SKF_SetSN(DEVHANDLE hDev, LPSTR szSN) {
    if (hDev == nullptr || szSN == nullptr) return refuse("SKF_SetSN");
    const std::size_t n = bounded_len(szSN, kMaxNameLen);
    if (n > kMaxNameLen) return refuse("SKF_SetSN");
    return locked([&](Process& p) { return set_name(p, hDev, NameKind::serial, szSN, n); });
}

ZEPH_EXPORT ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                               ULONG* pulDataLen) {
    if (hDev == nullptr || pbCommand == nullptr) return refuse("SKF_Transmit");
    if (ulCommandLen < transport::kHeaderSize || ulCommandLen > kMaxTransmitCommand ||
        ulCommandLen < transport::kHeaderSize + le16(pbCommand + 4)) {
        return refuse("SKF_Transmit");
    }
    return locked([&](Process& p) { return transmit(p, hDev, pbCommand, ulCommandLen, pbData, pulDataLen); });
}

ZEPH_EXPORT ULONG DevInit(DEVHANDLE hDev, BYTE* pbInitRecord) {
    if (pbInitRecord == nullptr) return refuse("DevInit");
    return locked([&](Process& p) { return dev_init(p, hDev, pbInitRecord); });
}

ZEPH_EXPORT BYTE ExterAuth(DEVHANDLE hDev, BYTE* pbAuthKey) {
    return shielded<BYTE>(0, 0, [&]() -> BYTE { return exter_auth(process(), hDev, pbAuthKey) ? 1 : 0; });
}

ZEPH_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    if (hDev == nullptr || pbAuthData == nullptr || ulLen % 16 != 0 || ulLen > Command::kMaxData) {
        return refuse("SKF_DevAuth");
    }
    return locked([&](Process& p) { return dev_auth(p, hDev, pbAuthData, ulLen); });
}

ZEPH_EXPORT ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    if (hDev == nullptr || pbKeyValue == nullptr || ulKeyLen != kDevAuthKeyLen) {
        return refuse("SKF_ChangeDevAuthKey");
    }
    return locked([&](Process& p) { return change_dev_auth_key(p, hDev, pbKeyValue); });
}

ZEPH_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
    if (hApplication == nullptr) return refuse("SKF_ClearSecureState");
    return locked([&](Process& p) { return clear_secure_state(p, hApplication); });
}

ZEPH_EXPORT ULONG SKF_FormatCD(DEVHANDLE hDev, LPSTR szImagePath) {
    if (hDev == nullptr || szImagePath == nullptr) return refuse("SKF_FormatCD");
    return locked([&](Process& p) { return format_cd(p, hDev, szImagePath); });
}

ZEPH_EXPORT ULONG ZEPH_Clear(DEVHANDLE hDev, ULONG ulMode) {
    return locked([&](Process& p) { return clear_key(p, hDev, ulMode); });
}

ZEPH_EXPORT ULONG ZEPH_RandXN(DEVHANDLE hDev, ULONG ulLen) {
    return locked([&](Process& p) { return rand_with_data(p, hDev, ulLen); });
}

ZEPH_EXPORT ULONG ZEPH_GenPrime(DEVHANDLE hDev, BYTE* pbPrime, ULONG ulPrimeLen) {
    if (pbPrime == nullptr) return refuse("ZEPH_GenPrime");
    return locked([&](Process& p) { return gen_prime(p, hDev, pbPrime, ulPrimeLen); });
}

ZEPH_EXPORT ULONG ZP_ReadChipSN(DEVHANDLE hDev, BYTE* pbSerial) {
    if (pbSerial == nullptr) return refuse("ZP_ReadChipSN");
    return locked([&](Process& p) { return read_chip_serial(p, hDev, pbSerial); });
}

ZEPH_EXPORT ULONG ZP_TestAlg(DEVHANDLE hDev) {
    return locked([&](Process& p) { return self_test(p, hDev); });
}

ZEPH_EXPORT ULONG ZP_OpenDev(void) {
    (void)locked([](Process&) { return err::kOk; });
    return err::kOk;
}

ZEPH_EXPORT ULONG SKF_GetUkeyDriverList(LPSTR, ULONG*) {
    try {
        process().debug("SKF_GetUkeyDriverList, called, return fail !! \n");
    } catch (...) {
    }
    return err::kInvalidParam;
}

ZEPH_EXPORT ULONG SKF_OpenUKey(LPSTR, DEVHANDLE*) {
    try {
        process().debug("SKF_OpenUKey, called, return fail !! \n");
    } catch (...) {
    }
    return err::kInvalidParam;
}
