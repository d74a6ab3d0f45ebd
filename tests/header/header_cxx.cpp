// The public header as a C++ client sees it: C linkage, and the layouts and
// irregular signatures the key and existing callers rely on.
#include <zephskf/skf.h>

#include <type_traits>

// Redeclaring with C linkage is ill-formed if the header gave C++ linkage.
extern "C" ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);
// The return type is part of the check: this function returns BYTE, and redeclaring it with ULONG
// like its neighbours would not compile.
extern "C" BYTE DEVAPI ExterAuth(DEVHANDLE hDev, BYTE *pbAuthKey);
extern "C" ULONG DEVAPI ZEPH_GetErrorString(ULONG ulError, LPSTR szErrorText);

// On 64-bit Linux unsigned long has 8 bytes, so ULONG must be built on a narrower type to keep the
// 4 bytes these structs count on.
static_assert(std::is_same_v<ULONG, DWORD> && sizeof(ULONG) == 4 && std::is_unsigned_v<ULONG>);
static_assert(sizeof(BOOL) == 4 && std::is_signed_v<BOOL>);
static_assert(std::is_same_v<DEVHANDLE, void *> && std::is_same_v<HCONTAINER, void *>);

static_assert(std::is_standard_layout_v<DEVINFO> && offsetof(DEVINFO, SerialNumber) == 162);
static_assert(offsetof(DEVINFO, FreeSpace) == 218 && sizeof(DEVINFO) == 294);
// The last field starts at 1036 and takes 128 bytes, which gives 1164 with no padding after it.
static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036 && sizeof(RSAPRIVATEKEYBLOB) == 1164);
// 68 is the 4-byte BitLen plus 64 bytes of X; the signature is two 64-byte values with no length
// field.
static_assert(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68 && sizeof(ECCSIGNATUREBLOB) == 128);
static_assert(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 && sizeof(ENVELOPEDKEYBLOB) == 373);

// decltype does not evaluate the call, so nothing runs and the null arguments are never used.
static_assert(std::is_same_v<decltype(ExterAuth(nullptr, nullptr)), unsigned char>);
// The parameters go by value here but by pointer in SKF_MacInit below, and callers depend on both
// forms.
static_assert(std::is_same_v<decltype(&SKF_EncryptInit), ULONG(DEVAPI *)(HANDLE, BLOCKCIPHERPARAM)>);
static_assert(std::is_same_v<decltype(&SKF_DecryptInit), ULONG(DEVAPI *)(HANDLE, BLOCKCIPHERPARAM)>);
static_assert(std::is_same_v<decltype(&SKF_MacInit),
                             ULONG(DEVAPI *)(HANDLE, BLOCKCIPHERPARAM *, HANDLE *)>);
static_assert(std::is_same_v<decltype(&SKF_GenECDHKey),
                             ULONG(DEVAPI *)(DEVHANDLE, ECCPUBLICKEYBLOB *, void *, void *,
                                             ECCPRIVATEKEYBLOB *, BYTE *, ULONG *)>);
static_assert(std::is_same_v<decltype(&SKF_RSAVerify),
                             ULONG(DEVAPI *)(DEVHANDLE, RSAPUBLICKEYBLOB *, BYTE *, ULONG, BYTE *,
                                             ULONG)>);
static_assert(std::is_same_v<decltype(&ZP_OpenDev), ULONG(DEVAPI *)()>);

static_assert(SAR_APPLICATION_NAME_INVALID == 0x0A00002B && SAR_USER_NOT_LOGGED_IN == 0x0A00002D);
static_assert(SGD_SM4_CBC == 0x402 && SGD_SM4_CFB == 0x404 && SGD_SM4_OFB == 0x408);
static_assert(SECURE_USER_ACCOUNT == 0x10 && SECURE_ANYONE_ACCOUNT == 0xFF && USER_TYPE == 1);
