/* The public header as a C99 client sees it: it compiles alone and twice,
 * its layouts are those the key exchanges, and the exports whose signatures
 * stand out from the rest have the signatures callers are written against. */
#include <zephskf/skf.h>
#include <zephskf/skf.h>

#define CHECK(name, cond) typedef char check_##name[(cond) ? 1 : -1]

CHECK(ulong_is_32_bits, sizeof(ULONG) == 4 && (ULONG)-1 == 0xFFFFFFFFu);
CHECK(bool_is_signed_32_bits, sizeof(BOOL) == 4 && (BOOL)-1 < 0);
CHECK(true_false, TRUE == 1 && FALSE == 0);

CHECK(devinfo_label, offsetof(DEVINFO, Label) == 130);
CHECK(devinfo_serial, offsetof(DEVINFO, SerialNumber) == 162);
CHECK(devinfo_key_image_fits, offsetof(DEVINFO, Reserved) + 56 == 286 && sizeof(DEVINFO) == 294);
CHECK(rsa_public_exponent, offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264);
CHECK(ecc_cipher_len, offsetof(ECCCIPHERBLOB, CipherLen) == 160);
CHECK(enveloped_cipher, offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + offsetof(ECCCIPHERBLOB, Cipher) == 372);
CHECK(block_cipher_param, sizeof(BLOCKCIPHERPARAM) == 44);
CHECK(file_attribute, sizeof(FILEATTRIBUTE) == 44);

CHECK(sar_codes, SAR_OK == 0 && SAR_FAIL == 0x0A000001 && SAR_INVALIDPARAMERR == 0x0A000006
                 && SAR_BUFFER_TOO_SMALL == 0x0A000020 && SAR_FILE_NOT_EXIST == 0x0A000031
                 && ZEPH_LOCK_ERR == 0x0C00000A);
CHECK(alg_ids, SGD_SM4_ECB == 0x401 && SGD_SM4_MAC == 0x410 && SGD_SM2_1 == 0x00020100
               && SGD_SM3 == 1 && SGD_SHA1 == 2 && SGD_RSA == 0x10000);

/* A prototype that drifted makes one of these an incompatible-pointer error. */
BYTE (DEVAPI *const c99_exter_auth)(DEVHANDLE, BYTE *) = ExterAuth;
ULONG (DEVAPI *const c99_encrypt_init)(HANDLE, BLOCKCIPHERPARAM) = SKF_EncryptInit;
ULONG (DEVAPI *const c99_mac_init)(HANDLE, BLOCKCIPHERPARAM *, HANDLE *) = SKF_MacInit;
ULONG (DEVAPI *const c99_ecdh)(DEVHANDLE, ECCPUBLICKEYBLOB *, void *, void *, ECCPRIVATEKEYBLOB *,
                               BYTE *, ULONG *) = SKF_GenECDHKey;
ULONG (DEVAPI *const c99_pin_info)(HAPPLICATION, ULONG, ULONG *, ULONG *, BOOL *) = SKF_GetPINInfo;
ULONG (DEVAPI *const c99_cancel)(void) = SKF_CancelWaitForDevEvent;
