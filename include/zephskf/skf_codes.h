/*
 * zephskf: the SKF error codes, algorithm identifiers and constants, included
 * by <zephskf/skf.h>, which is the header to include. Plain macros: valid C
 * and C++, and needs nothing else.
 */
#ifndef ZEPHSKF_SKF_CODES_H
#define ZEPHSKF_SKF_CODES_H

/* ------------------------------------------------------------ error codes */

/* A status word s refused by the key comes back as 0x0A000000 + s. */
#define SAR_OK                        0x00000000
#define SAR_FAIL                      0x0A000001
#define SAR_UNKNOWNERR                0x0A000002
/* Also: a command could not be handed to the key, or its answer not read. */
#define SAR_NOTSUPPORTYETERR          0x0A000003
#define SAR_FILEERR                   0x0A000004
#define SAR_INVALIDHANDLEERR          0x0A000005
#define SAR_INVALIDPARAMERR           0x0A000006
#define SAR_READFILEERR               0x0A000007
#define SAR_WRITEFILEERR              0x0A000008
#define SAR_NAMELENERR                0x0A000009
#define SAR_KEYUSAGEERR               0x0A00000A
#define SAR_MODULUSLENERR             0x0A00000B
#define SAR_NOTINITIALIZEERR          0x0A00000C
#define SAR_OBJERR                    0x0A00000D
#define SAR_MEMORYERR                 0x0A00000E
#define SAR_TIMEOUTERR                0x0A00000F
#define SAR_INDATALENERR              0x0A000010
#define SAR_INDATAERR                 0x0A000011
#define SAR_GENRANDERR                0x0A000012
#define SAR_HASHOBJERR                0x0A000013
#define SAR_HASHERR                   0x0A000014
#define SAR_GENRSAKEYERR              0x0A000015
#define SAR_RSAMODULUSLENERR          0x0A000016
#define SAR_CSPIMPRTPUBKEYERR         0x0A000017
#define SAR_RSAENCERR                 0x0A000018
#define SAR_RSADECERR                 0x0A000019
#define SAR_HASHNOTEQUALERR           0x0A00001A
#define SAR_KEYNOTFOUNTERR            0x0A00001B
#define SAR_CERTNOTFOUNTERR           0x0A00001C
#define SAR_NOTEXPORTERR              0x0A00001D
#define SAR_DECRYPTPADERR             0x0A00001E
#define SAR_MACLENERR                 0x0A00001F
#define SAR_BUFFER_TOO_SMALL          0x0A000020
#define SAR_KEYINFOTYPEERR            0x0A000021
#define SAR_NOT_EVENTERR              0x0A000022
#define SAR_DEVICE_REMOVED            0x0A000023
#define SAR_PIN_INCORRECT             0x0A000024
#define SAR_PIN_LOCKED                0x0A000025
#define SAR_PIN_INVALID               0x0A000026
#define SAR_PIN_LEN_RANGE             0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN    0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED  0x0A000029
#define SAR_USER_TYPE_INVALID         0x0A00002A
/* Also: the application handle is not (or no longer) open in this process. */
#define SAR_APPLICATION_NAME_INVALID  0x0A00002B
#define SAR_APPLICATION_EXISTS        0x0A00002C
#define SAR_USER_NOT_LOGGED_IN        0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS    0x0A00002E
#define SAR_FILE_ALREADY_EXIST        0x0A00002F
#define SAR_NO_ROOM                   0x0A000030
#define SAR_FILE_NOT_EXIST            0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/* The library's cross-process lock cannot be opened or created. */
#define ZEPH_LOCK_ERR                 0x0C00000A

/* ------------------------------------------------- algorithm identifiers */

#define SGD_SM1_ECB    0x00000101
#define SGD_SM1_CBC    0x00000102
#define SGD_SM1_CFB    0x00000104
#define SGD_SM1_OFB    0x00000108
#define SGD_SM1_MAC    0x00000110
#define SGD_SSF33_ECB  0x00000201
#define SGD_SSF33_CBC  0x00000202
#define SGD_SSF33_CFB  0x00000204
#define SGD_SSF33_OFB  0x00000208
#define SGD_SSF33_MAC  0x00000210
#define SGD_SM4_ECB    0x00000401
#define SGD_SM4_CBC    0x00000402
#define SGD_SM4_CFB    0x00000404
#define SGD_SM4_OFB    0x00000408
#define SGD_SM4_MAC    0x00000410
/* SM4 under the name SMS4. */
#define SGD_SMS4_ECB   SGD_SM4_ECB
#define SGD_SMS4_CBC   SGD_SM4_CBC
#define SGD_SMS4_CFB   SGD_SM4_CFB
#define SGD_SMS4_OFB   SGD_SM4_OFB
#define SGD_SMS4_MAC   SGD_SM4_MAC

#define SGD_RSA        0x00010000
#define SGD_SM2_1      0x00020100 /* signature */
#define SGD_SM2_2      0x00020200 /* key exchange */
#define SGD_SM2_3      0x00020400 /* encryption */
/* The key's second elliptic curve, with 192-bit values. */
#define ZEPH_ECC192    0x00040000

#define SGD_SM3        0x00000001
#define SGD_SHA1       0x00000002
#define SGD_SHA256     0x00000004

/* ------------------------------------------------------------- constants */

#define MAX_RSA_MODULUS_LEN           256
#define MAX_RSA_EXPONENT_LEN          4
#define ECC_MAX_XCOORDINATE_BITS_LEN  512
#define ECC_MAX_YCOORDINATE_BITS_LEN  512
#define ECC_MAX_MODULUS_BITS_LEN      512
#define MAX_IV_LEN                    32

/* Access rights of files and applications. */
#define SECURE_NEVER_ACCOUNT   0x00000000
#define SECURE_ADM_ACCOUNT     0x00000001
#define SECURE_USER_ACCOUNT    0x00000010
#define SECURE_ANYONE_ACCOUNT  0x000000FF

/* PIN types. */
#define ADMIN_TYPE  0
#define USER_TYPE   1

/* Device states of SKF_GetDevState. */
#define DEV_ABSENT_STATE   0x00000000
#define DEV_PRESENT_STATE  0x00000001
#define DEV_UNKNOW_STATE   0x00000002

#endif /* ZEPHSKF_SKF_CODES_H */
