/*
 * zephskf PKCS#11 module: the vendor-defined values for the Chinese
 * algorithms, which have no standard PKCS#11 numbers. Include after a
 * PKCS#11 header (any that defines CKM_VENDOR_DEFINED and CK_ULONG).
 *
 * SM2 keys are CKK_EC keys whose CKA_EC_PARAMS name the SM2 curve
 * (OID 1.2.156.10197.1.301); the mechanisms below work on them.
 */
#ifndef ZEPHSKF_PKCS11_SM_H
#define ZEPHSKF_PKCS11_SM_H

#define CKK_ZEPH_SM4                 (CKK_VENDOR_DEFINED | 0x5A450004UL)

/* SM2 key pair in a container; CKM_EC_KEY_PAIR_GEN with the SM2 curve does the same. */
#define CKM_ZEPH_SM2_KEY_PAIR_GEN    (CKM_VENDOR_DEFINED | 0x5A450001UL)
/* Raw SM2: sign and verify a 32-byte e as given; encrypt and decrypt
 * (ciphertext 04 || C1.x || C1.y || C3 || C2). */
#define CKM_ZEPH_SM2                 (CKM_VENDOR_DEFINED | 0x5A450002UL)
/* SM2 signature with SM3 and the signer's ID: the parameter is the ID
 * (none: "1234567812345678"). Signatures are r || s, 32 bytes each. */
#define CKM_ZEPH_SM2_SM3             (CKM_VENDOR_DEFINED | 0x5A450003UL)
#define CKM_ZEPH_SM3                 (CKM_VENDOR_DEFINED | 0x5A450010UL)
/* SM4 session keys (16 bytes): generation, ECB and CBC without padding
 * (CBC: the parameter is the 16-byte IV), and the 16-byte CBC-MAC over
 * whole blocks (parameter: an optional 16-byte IV, zero by default). */
#define CKM_ZEPH_SM4_KEY_GEN         (CKM_VENDOR_DEFINED | 0x5A450020UL)
#define CKM_ZEPH_SM4_ECB             (CKM_VENDOR_DEFINED | 0x5A450021UL)
#define CKM_ZEPH_SM4_CBC             (CKM_VENDOR_DEFINED | 0x5A450022UL)
#define CKM_ZEPH_SM4_MAC             (CKM_VENDOR_DEFINED | 0x5A450023UL)

#endif /* ZEPHSKF_PKCS11_SM_H */
