/*
 * Exports the symmetric side of the SKF interface: session keys, block encryption and decryption,
 * digests and MACs. Arguments are tested first, and the work then runs in a callback under
 * locked(). The usual order is to obtain a key or device handle, call an Init, send data through
 * Update and collect the result with Final. The one-call digest and MAC are built from the Update
 * and Final exports, whereas the one-call ciphers go to cipher_one_call.
 */
#include "zephskf/skf.h"

#include <cstring>

#include "exports/export_frame.h"
#include "symmetric/cipher.h"
#include "symmetric/digest.h"
#include "symmetric/mac.h"
#include "symmetric/session_key.h"

using namespace zeph;

namespace {

void param_bytes(const BLOCKCIPHERPARAM& param, std::uint8_t out[kCipherParamSize]) {
    // The copy takes the structure as raw bytes, so its size has to match the array exactly. A
    // changed field or packing then stops the build instead of making memcpy read or leave out
    // bytes.
    static_assert(sizeof(BLOCKCIPHERPARAM) == kCipherParamSize);
    std::memcpy(out, &param, kCipherParamSize);
}

// A one-call digest or MAC checks its final's room before its data goes:
// the key takes every update into the result, so data sent again by a caller
// who then makes room would count twice.
ULONG room_for_final(ULONG(DEVAPI* final)(HANDLE, BYTE*, ULONG*), HANDLE h, ULONG* len) {
    // A final called with a null buffer is used as a size query, which must leave the running
    // digest or MAC open. If need is 32 and the caller offers 16, *len becomes 32 and
    // kBufferTooSmall is returned with no data sent; an offer of 32 or more gives kOk. A null len
    // skips the comparison and is left to the real final.
    ULONG need = 0;
    const ULONG rc = final(h, nullptr, &need);
    if (rc != err::kOk || len == nullptr || *len >= need) return rc;
    *len = need;
    return err::kBufferTooSmall;
}

}  // namespace

ZEPH_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    if (hDev == nullptr || pbKey == nullptr || phKey == nullptr) return refuse("SKF_SetSymmKey");
    return locked([&](Process& p) {
        HandleRecord* r = nullptr;
        const err::Code rc = set_symm_key(p, hDev, pbKey, ulAlgID, &r);
        // The handle given out is the record pointer itself. It is stored only on success, so a
        // failed call leaves the caller's variable as it was.
        if (rc == err::kOk) *phKey = r;
        return rc;
    });
}

ZEPH_EXPORT ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen,
                                       HANDLE* phKey) {
    if (hContainer == nullptr || pbWrapedData == nullptr || phKey == nullptr) return refuse("SKF_ImportSessionKey");
    return locked([&](Process& p) {
        HandleRecord* r = nullptr;
        // The container goes on as a raw handle, since locked() supplies no record for it;
        // import_session_key has to resolve it.
        const err::Code rc = import_session_key(p, hContainer, ulAlgId, pbWrapedData, ulWrapedLen, &r);
        if (rc == err::kOk) *phKey = r;
        return rc;
    });
}

ZEPH_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    if (hKey == nullptr) return refuse("SKF_EncryptInit");
    std::uint8_t param[kCipherParamSize];
    // The parameter arrives by value, so there is no pointer to test. The byte copy lives on this
    // stack frame, which outlasts the callback.
    param_bytes(EncryptParam, param);
    return locked([&](Process& p) { return cipher_init(p, CipherDir::encrypt, hKey, param); });
}

ZEPH_EXPORT ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                    ULONG* pulEncryptedLen) {
    // Null input is refused even when ulDataLen is 0. The output buffer and its length are not
    // tested here and reach cipher_update unchanged.
    if (hKey == nullptr || pbData == nullptr) return refuse("SKF_EncryptUpdate");
    return locked([&](Process& p) {
        return cipher_update(p, CipherDir::encrypt, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    });
}

ZEPH_EXPORT ULONG SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    if (hKey == nullptr) return refuse("SKF_EncryptFinal");
    return locked([&](Process& p) { return encrypt_final(p, hKey, pbEncryptedData, pulEncryptedDataLen); });
}

ZEPH_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                              ULONG* pulEncryptedLen) {
    if (hKey == nullptr || pbData == nullptr) return refuse("SKF_EncryptUpdate");
    return locked([&](Process& p) {
        // The whole message goes down in a single callback, so the lock is not let go between the
        // data and the final part, as it would be between separate Update and Final calls.
        return cipher_one_call(p, CipherDir::encrypt, hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    });
}

ZEPH_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    if (hKey == nullptr) return refuse("SKF_DecryptInit");
    std::uint8_t param[kCipherParamSize];
    param_bytes(DecryptParam, param);
    return locked([&](Process& p) { return cipher_init(p, CipherDir::decrypt, hKey, param); });
}

ZEPH_EXPORT ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                                    ULONG* pulDataLen) {
    if (hKey == nullptr || pbEncryptedData == nullptr) return refuse("SKF_DecryptUpdate");
    return locked([&](Process& p) {
        return cipher_update(p, CipherDir::decrypt, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    });
}

ZEPH_EXPORT ULONG SKF_DecryptFinal(HANDLE hKey, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    if (hKey == nullptr) return refuse("SKF_DecryptFinal");
    return locked([&](Process& p) { return decrypt_final(p, hKey, pbPlainText, pulPlainTextLen); });
}

ZEPH_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                              ULONG* pulDataLen) {
    if (hKey == nullptr || pbEncryptedData == nullptr) return refuse("SKF_DecryptUpdate");
    return locked([&](Process& p) {
        return cipher_one_call(p, CipherDir::decrypt, hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    });
}

ZEPH_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID, ULONG ulIDLen,
                                 HANDLE* phHash) {
    // digest_start_acceptable sees the algorithm, public key and ID together, because whether a
    // null key or ID is acceptable can depend on the others. It needs no Process, so it runs
    // before the lock is taken.
    if (hDev == nullptr || !digest_start_acceptable(ulAlgID, pPubKey, pucID, ulIDLen)) return refuse("SKF_DigestInit");
    return locked([&](Process& p) {
        HandleRecord* r = nullptr;
        // A null phHash is allowed. It is passed down as a null record pointer, so digest_init
        // knows that no handle is wanted, and the store below is skipped.
        const err::Code rc = digest_init(p, hDev, ulAlgID, pPubKey, pucID, ulIDLen, phHash != nullptr ? &r : nullptr);
        if (rc == err::kOk && phHash != nullptr) *phHash = r;
        return rc;
    });
}

ZEPH_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    if (hHash == nullptr || pbData == nullptr) return refuse("SKF_DigestUpdate");
    return locked([&](Process& p) { return digest_update(p, hHash, pbData, ulDataLen); });
}

ZEPH_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    if (hHash == nullptr) return refuse("SKF_DigestFinal");
    return locked([&](Process& p) { return digest_final(p, hHash, pHashData, pulHashLen); });
}

ZEPH_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    // With no output buffer this is a size query: the data is left untouched and the final alone
    // answers. A caller may thus ask for the length first and repeat the call with a buffer, and
    // the data is still counted once.
    if (pbHashData != nullptr) {
        ULONG rc = room_for_final(SKF_DigestFinal, hHash, pulHashLen);
        if (rc != err::kOk) return rc;
        rc = SKF_DigestUpdate(hHash, pbData, ulDataLen);
        if (rc != err::kOk) return rc;
    }
    return SKF_DigestFinal(hHash, pbHashData, pulHashLen);
}

ZEPH_EXPORT ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    if (hKey == nullptr || pMacParam == nullptr || phMac == nullptr) return refuse("SKF_MacInit");
    std::uint8_t param[kCipherParamSize];
    param_bytes(*pMacParam, param);
    return locked([&](Process& p) {
        HandleRecord* r = nullptr;
        const err::Code rc = mac_init(p, hKey, param, &r);
        if (rc == err::kOk) *phMac = r;
        return rc;
    });
}

ZEPH_EXPORT ULONG SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    // Only whole 16-byte blocks are accepted, as nothing here pads: 32 bytes pass, 40 are refused
    // because 8 are left over, and 0 passes if the pointer is not null.
    if (hMac == nullptr || pbData == nullptr || ulDataLen % 16 != 0) return refuse("SKF_MacUpdate");
    return locked([&](Process& p) { return mac_update(p, hMac, pbData, ulDataLen); });
}

ZEPH_EXPORT ULONG SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacLen) {
    if (hMac == nullptr) return refuse("SKF_MacFinal");
    return locked([&](Process& p) { return mac_final(p, hMac, pbMacData, pulMacLen); });
}

ZEPH_EXPORT ULONG SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    // Same order as SKF_Digest: room, data, final. The block rule of SKF_MacUpdate applies here
    // too, so a 40-byte message is refused after the room check and before mac_update sees it.
    if (pbMacData != nullptr) {
        ULONG rc = room_for_final(SKF_MacFinal, hMac, pulMacLen);
        if (rc != err::kOk) return rc;
        rc = SKF_MacUpdate(hMac, pbData, ulDataLen);
        if (rc != err::kOk) return rc;
    }
    return SKF_MacFinal(hMac, pbMacData, pulMacLen);
}
