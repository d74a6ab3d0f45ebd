#include "zephskf/skf.h"

#include "application/pins.h"
#include "exports/export_frame.h"

using namespace zeph;

namespace {

// P2 carries only the type's low byte, and every type but 0 is remembered as
// the user's: any other type would verify one PIN and be taken for another.
bool known_type(ULONG type) { return type == ADMIN_TYPE || type == USER_TYPE; }

}  // namespace

ZEPH_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    if (hApplication == nullptr || szPIN == nullptr) return refuse("SKF_VerifyPIN");
    if (!known_type(ulPINType)) return err::kInvalidParam;
    if (!pin_fits(szPIN)) return err::kPinLength;
    return locked([&](Process& p) { return SKF_VerifyPIN_NoMutex(p, hApplication, ulPINType, szPIN, pulRetryCount); });
}

ZEPH_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                                ULONG* pulRetryCount) {
    if (hApplication == nullptr || szOldPin == nullptr || szNewPin == nullptr || pulRetryCount == nullptr)
        return refuse("SKF_ChangePIN");
    if (!known_type(ulPINType)) return err::kInvalidParam;
    if (!pin_fits(szOldPin) || !pin_fits(szNewPin)) return err::kPinLength;
    return locked([&](Process& p) { return change_pin(p, hApplication, ulPINType, szOldPin, szNewPin, pulRetryCount); });
}

ZEPH_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                                 ULONG* pulRetryCount) {
    if (hApplication == nullptr || szAdminPIN == nullptr || szNewUserPIN == nullptr) return refuse("SKF_UnblockPIN");
    if (!pin_fits(szAdminPIN) || !pin_fits(szNewUserPIN)) return err::kPinLength;
    return locked([&](Process& p) { return unblock_pin(p, hApplication, szAdminPIN, szNewUserPIN, pulRetryCount); });
}

ZEPH_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                                 ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    if (hApplication == nullptr) return refuse("SKF_GetPINInfo");
    if (!known_type(ulPINType)) return err::kInvalidParam;
    return locked([&](Process& p) {
        return get_pin_info(p, hApplication, ulPINType, PinInfoOut{pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin});
    });
}
