/*
 * zephskf: the GM/T 0016 smart-token interface (SKF) to the maker's USB keys.
 *
 * Every function returns a ULONG error code (SAR_OK on success), except
 * ExterAuth, which returns a one-byte boolean. Structures are packed to one
 * byte, as the key and the standard lay them out. The header is C99 and C++,
 * and needs no operating-system header.
 */
#ifndef ZEPHSKF_SKF_H
#define ZEPHSKF_SKF_H

#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------ types */

#if defined(_WIN32)
/* Windows' own definitions (ULONG and DWORD are 32-bit there), guarded so that
 * <windows.h> may be included before or after this header. */
#  if !defined(BASETYPES)
typedef unsigned long ULONG;
typedef unsigned short USHORT;
#  endif
#  if !defined(_MINWINDEF_) && !defined(_WINDEF_)
typedef unsigned long DWORD;
typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int UINT;
#  endif
#  if !defined(_WINNT_)
typedef char CHAR;
typedef short SHORT;
typedef long LONG;
typedef CHAR *LPSTR;
typedef void *HANDLE;
#  endif
#else
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef char *LPSTR;
typedef void *HANDLE;
#endif

typedef ULONG FLAGS;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#  define TRUE 1
#endif
#ifndef FALSE
#  define FALSE 0
#endif

#ifndef DEVAPI
#  if defined(_WIN32)
#    define DEVAPI __stdcall
#  else
#    define DEVAPI
#  endif
#endif

/* Error codes, algorithm identifiers and constants. */
#include "skf_codes.h"

/* ------------------------------------------------------------ structures */

#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* The key sends the first 286 bytes; the rest keeps what the caller had. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* Big numbers are big-endian and aligned to the end of their fields. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* An SM2 value sits in bytes 32..63 of its 64-byte field, a 192-bit curve
 * value in the last 24 bytes; the bytes before it are zero. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher runs on for CipherLen bytes: allocate the blob with room for them. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* --------------------------------------------------------- layout checks */

/* The key and the caller exchange these layouts byte for byte. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#  define ZEPHSKF_CHECK_(name, cond) static_assert(cond, #name)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define ZEPHSKF_CHECK_(name, cond) _Static_assert(cond, #name)
#else
#  define ZEPHSKF_CHECK_(name, cond) typedef char zephskf_check_##name[(cond) ? 1 : -1]
#endif
#define ZEPHSKF_AT_(type, field, offset) \
    ZEPHSKF_CHECK_(type##_##field, offsetof(type, field) == (offset))

ZEPHSKF_CHECK_(BYTE_size, sizeof(BYTE) == 1);
ZEPHSKF_CHECK_(CHAR_size, sizeof(CHAR) == 1);
ZEPHSKF_CHECK_(SHORT_size, sizeof(SHORT) == 2 && sizeof(USHORT) == 2 && sizeof(WORD) == 2);
ZEPHSKF_CHECK_(LONG_size, sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(UINT) == 4);
ZEPHSKF_CHECK_(DWORD_size, sizeof(DWORD) == 4 && sizeof(FLAGS) == 4 && sizeof(BOOL) == 4);
ZEPHSKF_CHECK_(HANDLE_size, sizeof(HANDLE) == sizeof(void *));

ZEPHSKF_CHECK_(VERSION_size, sizeof(VERSION) == 2);

ZEPHSKF_CHECK_(DEVINFO_size, sizeof(DEVINFO) == 294);
ZEPHSKF_AT_(DEVINFO, Manufacturer, 2);
ZEPHSKF_AT_(DEVINFO, Issuer, 66);
ZEPHSKF_AT_(DEVINFO, Label, 130);
ZEPHSKF_AT_(DEVINFO, SerialNumber, 162);
ZEPHSKF_AT_(DEVINFO, HWVersion, 194);
ZEPHSKF_AT_(DEVINFO, FirmwareVersion, 196);
ZEPHSKF_AT_(DEVINFO, AlgSymCap, 198);
ZEPHSKF_AT_(DEVINFO, DevAuthAlgId, 210);
ZEPHSKF_AT_(DEVINFO, TotalSpace, 214);
ZEPHSKF_AT_(DEVINFO, FreeSpace, 218);
ZEPHSKF_AT_(DEVINFO, MaxECCBufferSize, 222);
ZEPHSKF_AT_(DEVINFO, MaxBufferSize, 226);
ZEPHSKF_AT_(DEVINFO, Reserved, 230);

ZEPHSKF_CHECK_(RSAPUBLICKEYBLOB_size, sizeof(RSAPUBLICKEYBLOB) == 268);
ZEPHSKF_AT_(RSAPUBLICKEYBLOB, BitLen, 4);
ZEPHSKF_AT_(RSAPUBLICKEYBLOB, Modulus, 8);
ZEPHSKF_AT_(RSAPUBLICKEYBLOB, PublicExponent, 264);

ZEPHSKF_CHECK_(RSAPRIVATEKEYBLOB_size, sizeof(RSAPRIVATEKEYBLOB) == 1164);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, BitLen, 4);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, Modulus, 8);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, PublicExponent, 264);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, PrivateExponent, 268);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, Prime1, 524);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, Prime2, 652);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, Prime1Exponent, 780);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, Prime2Exponent, 908);
ZEPHSKF_AT_(RSAPRIVATEKEYBLOB, Coefficient, 1036);

ZEPHSKF_CHECK_(ECCPUBLICKEYBLOB_size, sizeof(ECCPUBLICKEYBLOB) == 132);
ZEPHSKF_AT_(ECCPUBLICKEYBLOB, XCoordinate, 4);
ZEPHSKF_AT_(ECCPUBLICKEYBLOB, YCoordinate, 68);

ZEPHSKF_CHECK_(ECCPRIVATEKEYBLOB_size, sizeof(ECCPRIVATEKEYBLOB) == 68);
ZEPHSKF_AT_(ECCPRIVATEKEYBLOB, PrivateKey, 4);

ZEPHSKF_CHECK_(ECCCIPHERBLOB_size, sizeof(ECCCIPHERBLOB) == 165);
ZEPHSKF_AT_(ECCCIPHERBLOB, YCoordinate, 64);
ZEPHSKF_AT_(ECCCIPHERBLOB, HASH, 128);
ZEPHSKF_AT_(ECCCIPHERBLOB, CipherLen, 160);
ZEPHSKF_AT_(ECCCIPHERBLOB, Cipher, 164);

ZEPHSKF_CHECK_(ECCSIGNATUREBLOB_size, sizeof(ECCSIGNATUREBLOB) == 128);
ZEPHSKF_AT_(ECCSIGNATUREBLOB, s, 64);

ZEPHSKF_CHECK_(BLOCKCIPHERPARAM_size, sizeof(BLOCKCIPHERPARAM) == 44);
ZEPHSKF_AT_(BLOCKCIPHERPARAM, IVLen, 32);
ZEPHSKF_AT_(BLOCKCIPHERPARAM, PaddingType, 36);
ZEPHSKF_AT_(BLOCKCIPHERPARAM, FeedBitLen, 40);

ZEPHSKF_CHECK_(ENVELOPEDKEYBLOB_size, sizeof(ENVELOPEDKEYBLOB) == 373);
ZEPHSKF_AT_(ENVELOPEDKEYBLOB, ulSymmAlgID, 4);
ZEPHSKF_AT_(ENVELOPEDKEYBLOB, ulBits, 8);
ZEPHSKF_AT_(ENVELOPEDKEYBLOB, cbEncryptedPriKey, 12);
ZEPHSKF_AT_(ENVELOPEDKEYBLOB, PubKey, 76);
ZEPHSKF_AT_(ENVELOPEDKEYBLOB, ECCCipherBlob, 208);

ZEPHSKF_CHECK_(FILEATTRIBUTE_size, sizeof(FILEATTRIBUTE) == 44);
ZEPHSKF_AT_(FILEATTRIBUTE, FileSize, 32);
ZEPHSKF_AT_(FILEATTRIBUTE, ReadRights, 36);
ZEPHSKF_AT_(FILEATTRIBUTE, WriteRights, 40);

#undef ZEPHSKF_AT_
#undef ZEPHSKF_CHECK_

/* ------------------------------------------------------------- functions */

#ifdef __cplusplus
extern "C" {
#endif

/* Device lock: one device handle holds the key for itself, for at most
 * ulTimeOut ms (0: until unlocked); any handle unlocks it. */
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);

/* Handle release: a session-key, hash, MAC or agreement handle is invalid
 * afterwards. A MAC handle shares its session key: closing it releases that
 * session key on the key too. */
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* Device discovery and connection. */
/* *pulSize: in, the size of szNameList (256 when pulSize is NULL); out, the
 * list's length. A list that does not fit gives SAR_BUFFER_TOO_SMALL. */
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
ULONG DEVAPI SKF_ConnectSpecLabelDev(LPSTR szName, DEVHANDLE *phDev);
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState);
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent);
ULONG DEVAPI SKF_CancelWaitForDevEvent(void);

/* Device information and administration. */
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG DEVAPI SKF_SetSN(DEVHANDLE hDev, LPSTR szSN);
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen,
                          BYTE *pbData, ULONG *pulDataLen);
/* pbInitRecord: the 228-byte initialisation record; the library fills in
 * some of its fields in place before sending it. */
ULONG DEVAPI DevInit(DEVHANDLE hDev, BYTE *pbInitRecord);

/* Device authentication. */
/* Returns 1 when the key accepts; pbAuthKey is 16 bytes, or NULL for the
 * default device-authentication key. */
BYTE DEVAPI ExterAuth(DEVHANDLE hDev, BYTE *pbAuthKey);
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* Error texts: writes the GBK message for ulError; szErrorText must hold
 * 21 bytes. */
ULONG DEVAPI ZEPH_GetErrorString(ULONG ulError, LPSTR szErrorText);

/* Maker's maintenance functions and CD image. */
/* Writes the image file at szImagePath into the CD area in 2048-byte sectors,
 * the last one padded with zeros; each sector travels as two halves, since a
 * whole one is more than one command report carries. An image over 65536
 * sectors is refused with SAR_INVALIDPARAMERR. */
ULONG DEVAPI SKF_FormatCD(DEVHANDLE hDev, LPSTR szImagePath);
/* Only the low byte of ulMode is sent. */
ULONG DEVAPI ZEPH_Clear(DEVHANDLE hDev, ULONG ulMode);
ULONG DEVAPI ZEPH_RandXN(DEVHANDLE hDev, ULONG ulLen);
/* pbPrime must hold ulPrimeLen bytes. */
ULONG DEVAPI ZEPH_GenPrime(DEVHANDLE hDev, BYTE *pbPrime, ULONG ulPrimeLen);
/* pbSerial must hold 32 bytes. */
ULONG DEVAPI ZP_ReadChipSN(DEVHANDLE hDev, BYTE *pbSerial);
ULONG DEVAPI ZP_TestAlg(DEVHANDLE hDev);
ULONG DEVAPI ZP_OpenDev(void);
/* Kept for callers that link against them: both read no argument and always
 * return SAR_INVALIDPARAMERR. */
ULONG DEVAPI SKF_GetUkeyDriverList(LPSTR szDriverList, ULONG *pulSize);
ULONG DEVAPI SKF_OpenUKey(LPSTR szName, DEVHANDLE *phDev);

/* Applications. */
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName,
                                   LPSTR szAdminPin, ULONG dwAdminPinRetryCount,
                                   LPSTR szUserPin, ULONG dwUserPinRetryCount,
                                   ULONG dwCreateFileRights, HAPPLICATION *phApplication);
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* PINs and access state. */
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                           ULONG *pulRetryCount);
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                           LPSTR szNewPin, ULONG *pulRetryCount);
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                            ULONG *pulRetryCount);
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                            ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);

/* Files. */
ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                            ULONG ulReadRights, ULONG ulWriteRights);
ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                             FILEATTRIBUTE *pFileInfo);
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                          ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen);
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                           BYTE *pbData, ULONG ulSize);

/* Containers. */
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                 HCONTAINER *phContainer);
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               HCONTAINER *phContainer);
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                               ULONG *pulSize);
/* *pulContainerType: 1 RSA, 2 SM2. */
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);

/* Certificates. */
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                   ULONG ulCertLen);
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert,
                                   ULONG *pulCertLen);

/* RSA key pairs. */
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
/* bSignFlag: TRUE for the signature key pair, FALSE for the encryption pair. */
ULONG DEVAPI SKF_GenRSAKeyPairMORV(HCONTAINER hContainer, ULONG ulBitsLen, BOOL bSignFlag,
                                   RSAPUBLICKEYBLOB *pBlob);
ULONG DEVAPI SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob);
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey,
                                  ULONG ulWrappedKeyLen, BYTE *pbEncryptedData,
                                  ULONG ulEncryptedDataLen);
ULONG DEVAPI SKF_ImportRSAKey(HCONTAINER hContainer, RSAPRIVATEKEYBLOB *pBlob, BOOL bSignFlag);
/* ulPart: 1 modulus and public exponent, 2 private exponent, 3 the five CRT
 * values, any other value the whole key. */
ULONG DEVAPI SKF_ImportRSAKeySeparate(HCONTAINER hContainer, RSAPRIVATEKEYBLOB *pBlob,
                                      BOOL bSignFlag, ULONG ulPart);
/* Not supported: always returns 0xFFFFFFFF and writes nothing. */
ULONG DEVAPI GenExtRSAKey_Raw(DEVHANDLE hDev, ULONG ulBitsLen, BYTE *pbKey);

/* RSA operations and random numbers. */
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen,
                             BYTE *pbSignature, ULONG *pulSignLen);
/* Private-key operation with a container key. ulKeySelector picks the key
 * pair as a sign flag does; ulOperation 1 selects the plain private-key
 * operation, any other value signing; ulMode 1 or any other value selects
 * the key's two forms of the command. Only the low byte of each is used. */
ULONG DEVAPI SKF_ExtKeyOperation(HCONTAINER hContainer, ULONG ulMode, ULONG ulKeySelector,
                                 ULONG ulOperation, BYTE *pbInput, ULONG ulInputLen,
                                 BYTE *pbOutput, ULONG *pulOutputLen);
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                     ULONG *pulDataLen, HANDLE *phSessionKey);
ULONG DEVAPI SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                                       BYTE *pbInput, ULONG ulInputLen,
                                       BYTE *pbOutput, ULONG *pulOutputLen);
ULONG DEVAPI SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob,
                                       BYTE *pbInput, ULONG ulInputLen,
                                       BYTE *pbOutput, ULONG *pulOutputLen);
/* Verifies that the public-key operation on pbSignature gives the PKCS#1
 * v1.5 type 1 block of pbData: 00 01, at least eight FF, 00, then exactly
 * pbData (1 to n - 11 bytes). */
ULONG DEVAPI SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob,
                           BYTE *pbData, ULONG ulDataLen,
                           BYTE *pbSignature, ULONG ulSignLen);

/* SM2 key pairs. */
/* ulAlgId: SGD_SM2_1 or ZEPH_ECC192. */
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
ULONG DEVAPI SKF_GenExtECCKeyPair(DEVHANDLE hDev, ULONG ulAlgId,
                                  ECCPUBLICKEYBLOB *pPubKeyBlob, ECCPRIVATEKEYBLOB *pPriKeyBlob);
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob);
/* pbBlob receives an ECCPUBLICKEYBLOB or an RSAPUBLICKEYBLOB, by container type. */
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob,
                                 ULONG *pulBlobLen);

/* SM2 operations. */
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbDigest, ULONG ulDigestLen,
                             ECCSIGNATUREBLOB *pSignature);
ULONG DEVAPI SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                           BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature);
ULONG DEVAPI SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                              BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature);
ULONG DEVAPI SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                     ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pData,
                                     HANDLE *phSessionKey);
ULONG DEVAPI SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                               BYTE *pbPlainText, ULONG ulPlainTextLen,
                               ECCCIPHERBLOB *pCipherText);
ULONG DEVAPI SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                               ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText,
                               ULONG *pulPlainTextLen);
ULONG DEVAPI SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob,
                            BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature);

/* SM2 key agreement and ECDH. */
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                              BYTE *pbID, ULONG ulIDLen,
                                              HANDLE *phAgreementHandle);
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                                    BYTE *pbID, ULONG ulIDLen,
                                                    BYTE *pbSponsorID, ULONG ulSponsorIDLen,
                                                    HANDLE *phKeyHandle);
ULONG DEVAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                    ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                    BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle);
/* Diffie-Hellman on the 192-bit curve. pReserved1 and pReserved2 are not read. */
ULONG DEVAPI SKF_GenECDHKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pPeerPubKey,
                            void *pReserved1, void *pReserved2,
                            ECCPRIVATEKEYBLOB *pPriKey, BYTE *pbSharedKey,
                            ULONG *pulSharedKeyLen);

/* Session keys. */
/* pbKey: 16 bytes, whatever the algorithm. */
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData,
                                  ULONG ulWrapedLen, HANDLE *phKey);

/* Block encryption and decryption. One operation at a time per process. */
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                               BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen,
                         BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                               BYTE *pbData, ULONG *pulDataLen);
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbPlainText, ULONG *pulPlainTextLen);
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen,
                         BYTE *pbData, ULONG *pulDataLen);

/* Digest, computed by the key. One digest at a time per key. */
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey,
                            BYTE *pucID, ULONG ulIDLen, HANDLE *phHash);
ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen,
                        BYTE *pbHashData, ULONG *pulHashLen);

/* MAC, computed by the key. One MAC at a time per key; updates are whole
 * 16-byte blocks. */
ULONG DEVAPI SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
ULONG DEVAPI SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
/* pbMacData must hold 16 bytes. */
ULONG DEVAPI SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacLen);
ULONG DEVAPI SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen,
                     BYTE *pbMacData, ULONG *pulMacLen);

#ifdef __cplusplus
}
#endif

#endif /* ZEPHSKF_SKF_H */
