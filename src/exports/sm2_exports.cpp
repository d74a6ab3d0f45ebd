/*
 * Turns the exported ECC calls of the SKF interface into calls on the module's internals. An
 * export tests the pointers it needs and answers a null one with refuse(), then runs its work in a
 * lambda: under with_container() when the call names a container, under locked() when it names a
 * device or an agreement handle. Sizes, algorithm ids and some output pointers go on untested for
 * the inner function to judge. Key agreement spans three exports: one side starts, the other
 * responds with its own key handle, and the first side finishes from the agreement handle it got
 * at the start.
 */
#include "zephskf/skf.h"

#include "exports/export_frame.h"
#include "keys/ecc.h"

using namespace zeph;

// with_container() turns the raw handle into the record that the lambda receives, so
// gen_ecc_key_pair never sees the handle itself. The lambda captures by reference, which holds
// because its result is this call's return value: it has run before the arguments go out of scope.
ZEPH_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    if (hContainer == nullptr || pBlob == nullptr) return refuse("SKF_GenECCKeyPair");
    return with_container(hContainer, [&](Process& p, const HandleRecord& c) {
        return gen_ecc_key_pair(p, c, ulAlgId, pBlob);
    });
}

ZEPH_EXPORT ULONG SKF_GenExtECCKeyPair(DEVHANDLE hDev, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKeyBlob,
                                       ECCPRIVATEKEYBLOB* pPriKeyBlob) {
    // No container takes part here, so the private half has nowhere to go but the caller's blob.
    // Both blobs are therefore required, where SKF_GenECCKeyPair asks for the public one alone.
    if (hDev == nullptr || pPubKeyBlob == nullptr || pPriKeyBlob == nullptr) return refuse("SKF_GenExtECCKeyPair");
    return locked([&](Process& p) { return gen_ext_ecc_key_pair(p, hDev, ulAlgId, pPubKeyBlob, pPriKeyBlob); });
}

ZEPH_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    if (hContainer == nullptr || pEnvelopedKeyBlob == nullptr) return refuse("SKF_ImportECCKeyPair");
    return with_container(hContainer, [&](Process& p, const HandleRecord& c) {
        // The blob is passed on as a reference, so the null test has to come first: dereferencing
        // a null pointer to bind one is undefined behaviour. The other exports here that
        // dereference an argument inside their lambda depend on the same order.
        return import_ecc_key_pair(p, c, *pEnvelopedKeyBlob);
    });
}

ZEPH_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    // Only the container is tested. A null pbBlob or pulBlobLen reaches export_public_key, which
    // has to tell such a call from one with a buffer to fill.
    if (hContainer == nullptr) return refuse("SKF_ExportPublicKey");
    return with_container(hContainer, [&](Process& p, const HandleRecord& c) {
        return export_public_key(p, c, bSignFlag, pbBlob, pulBlobLen);
    });
}

ZEPH_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbDigest, ULONG ulDigestLen,
                                  ECCSIGNATUREBLOB* pSignature) {
    if (hContainer == nullptr || pbDigest == nullptr || pSignature == nullptr) return refuse("SKF_ECCSignData");
    return with_container(hContainer, [&](Process& p, const HandleRecord& c) {
        // ulDigestLen has not been compared with a digest size at this point; the check above
        // proves only that the pointer is not null.
        return ecc_sign_data(p, c, pbDigest, ulDigestLen, pSignature);
    });
}

ZEPH_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                ECCSIGNATUREBLOB* pSignature) {
    if (hDev == nullptr || pECCPubKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) {
        return refuse("SKF_ECCVerify");
    }
    return locked([&](Process& p) { return ecc_verify(p, hDev, *pECCPubKeyBlob, pbData, ulDataLen, *pSignature); });
}

ZEPH_EXPORT ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                   ECCSIGNATUREBLOB* pSignature) {
    // Calling the other export keeps the two entry points identical in checks and result. A null
    // argument given here is therefore refused under the name SKF_ECCVerify.
    return SKF_ECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

ZEPH_EXPORT ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                                          ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
    // The call has two results, the cipher blob for the peer and a handle to the session key for
    // the caller, and neither may be left out.
    if (hContainer == nullptr || pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr) {
        return refuse("SKF_ECCExportSessionKey");
    }
    return with_container(hContainer, [&](Process& p, const HandleRecord& c) {
        return ecc_export_session_key(p, c, ulAlgId, *pPubKey, pData, phSessionKey);
    });
}

ZEPH_EXPORT ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                                    ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
    if (hDev == nullptr || pECCPubKeyBlob == nullptr || pbPlainText == nullptr || pCipherText == nullptr) {
        return refuse("SKF_ExtECCEncrypt");
    }
    return locked([&](Process& p) {
        return ext_ecc_encrypt(p, hDev, *pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
    });
}

ZEPH_EXPORT ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText,
                                    BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    // The plaintext buffer and its length are left out of this test on purpose of the call below,
    // which receives both as they came, null or not.
    if (hDev == nullptr || pECCPriKeyBlob == nullptr || pCipherText == nullptr) return refuse("SKF_ExtECCDecrypt");
    return locked([&](Process& p) {
        return ext_ecc_decrypt(p, hDev, *pECCPriKeyBlob, *pCipherText, pbPlainText, pulPlainTextLen);
    });
}

ZEPH_EXPORT ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                 ECCSIGNATUREBLOB* pSignature) {
    if (hDev == nullptr || pECCPriKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) {
        return refuse("SKF_ExtECCSign");
    }
    return locked([&](Process& p) { return ext_ecc_sign(p, hDev, *pECCPriKeyBlob, pbData, ulDataLen, pSignature); });
}

ZEPH_EXPORT ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                   ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                   HANDLE* phAgreementHandle) {
    if (hContainer == nullptr || pTempECCPubKeyBlob == nullptr || pbID == nullptr || phAgreementHandle == nullptr) {
        return refuse("SKF_GenerateAgreementDataWithECC");
    }
    // First step of the agreement. The starting side hands out its temporary public key through
    // pTempECCPubKeyBlob and keeps the handle from phAgreementHandle, which SKF_GenerateKeyWithECC
    // needs later.
    return with_container(hContainer, [&](Process& p, const HandleRecord& c) {
        return agreement_start(p, c, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, phAgreementHandle);
    });
}

ZEPH_EXPORT ULONG SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                         ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                         ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                         ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen,
                                                         HANDLE* phKeyHandle) {
    // Second step, run by the responding side. The two sponsor blobs and the sponsor's ID are
    // input from the first side, while pTempECCPubKeyBlob is output to be sent back. The result is
    // already a key handle, so this side needs no finishing call.
    if (hContainer == nullptr || pSponsorECCPubKeyBlob == nullptr || pSponsorTempECCPubKeyBlob == nullptr ||
        pTempECCPubKeyBlob == nullptr || pbID == nullptr || pbSponsorID == nullptr || phKeyHandle == nullptr) {
        return refuse("SKF_GenerateAgreementDataAndKeyWithECC");
    }
    return with_container(hContainer, [&](Process& p, const HandleRecord& c) {
        return agreement_respond(p, c, ulAlgId, *pSponsorECCPubKeyBlob, *pSponsorTempECCPubKeyBlob,
                                 pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, phKeyHandle);
    });
}

ZEPH_EXPORT ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                         HANDLE* phKeyHandle) {
    if (hAgreementHandle == nullptr || pECCPubKeyBlob == nullptr || pTempECCPubKeyBlob == nullptr ||
        pbID == nullptr || phKeyHandle == nullptr) {
        return refuse("SKF_GenerateKeyWithECC");
    }
    return locked([&](Process& p) {
        // The lookup runs inside the locked callback, so the record is found and used within one
        // callback. Asking for the agreement kind means that a handle registered as something
        // else, such as a session key, is not found and yields kInvalidHandle.
        const HandleRecord* a = p.handles.find(hAgreementHandle, HandleKind::agreement);
        if (a == nullptr) return err::kInvalidHandle;
        return agreement_finish(p, *a, *pECCPubKeyBlob, *pTempECCPubKeyBlob, pbID, ulIDLen, phKeyHandle);
    });
}

ZEPH_EXPORT ULONG SKF_GenECDHKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPeerPubKey, void* /*pReserved1*/,
                                 void* /*pReserved2*/, ECCPRIVATEKEYBLOB* pPriKey, BYTE* pbSharedKey,
                                 ULONG* pulSharedKeyLen) {
    // The length pointer is required but pbSharedKey is not: a null buffer passes through to
    // gen_ecdh_key. The two reserved arguments are unnamed and have no effect, whatever the caller
    // puts in them.
    if (hDev == nullptr || pPeerPubKey == nullptr || pPriKey == nullptr || pulSharedKeyLen == nullptr) {
        return refuse("SKF_GenECDHKey");
    }
    return locked([&](Process& p) {
        return gen_ecdh_key(p, hDev, *pPeerPubKey, *pPriKey, pbSharedKey, pulSharedKeyLen);
    });
}
