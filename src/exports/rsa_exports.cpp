#include "zephskf/skf.h"

#include "exports/export_frame.h"
#include "keys/random.h"
#include "keys/rsa.h"

using namespace zeph;

namespace {

std::uint8_t low_byte(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

}  // namespace

ZEPH_EXPORT ULONG SKF_GenRSAKeyPairMORV(HCONTAINER hContainer, ULONG ulBitsLen, BOOL bSignFlag,
                                        RSAPUBLICKEYBLOB* pBlob) {
    // The blob's fields hold 2048-bit components at most.
    if (hContainer == nullptr || pBlob == nullptr || ulBitsLen > kMaxRsaBits) return refuse("SKF_GenRSAKeyPairMORV");
    return with_container(hContainer, [&](Process& p, HandleRecord& c) {
        return gen_rsa_key_pair(p, c, static_cast<std::uint32_t>(ulBitsLen), low_byte(bSignFlag), pBlob);
    });
}

ZEPH_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return SKF_GenRSAKeyPairMORV(hContainer, ulBitsLen, 1, pBlob);
}

ZEPH_EXPORT ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    if (hDev == nullptr || pBlob == nullptr || ulBitsLen > kMaxRsaBits) return refuse("SKF_GenExtRSAKey");
    return locked([&](Process& p) { return gen_ext_rsa_key(p, hDev, static_cast<std::uint32_t>(ulBitsLen), pBlob); });
}

ZEPH_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                                       ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    // Its length and offsets travel in 16 bits.
    if (hContainer == nullptr || pbWrappedKey == nullptr || pbEncryptedData == nullptr ||
        ulEncryptedDataLen > 0xFFFF || ulWrappedKeyLen > kMaxContainerInput - 4)
        return refuse("SKF_ImportRSAKeyPair");
    return with_container(hContainer, [&](Process& p, HandleRecord& c) {
        return import_rsa_key_pair(p, c, static_cast<std::uint32_t>(ulSymAlgId), pbWrappedKey, ulWrappedKeyLen,
                                   pbEncryptedData, ulEncryptedDataLen);
    });
}

ZEPH_EXPORT ULONG SKF_ImportRSAKeySeparate(HCONTAINER hContainer, RSAPRIVATEKEYBLOB* pBlob, BOOL bSignFlag,
                                           ULONG ulPart) {
    if (hContainer == nullptr || pBlob == nullptr) return refuse("SKF_ImportRSAKeySeparate");
    return with_container(hContainer, [&](Process& p, HandleRecord& c) {
        return import_rsa_key_separate(p, c, *pBlob, low_byte(bSignFlag), low_byte(static_cast<std::uint32_t>(ulPart)));
    });
}

ZEPH_EXPORT ULONG SKF_ImportRSAKey(HCONTAINER hContainer, RSAPRIVATEKEYBLOB* pBlob, BOOL bSignFlag) {
    return SKF_ImportRSAKeySeparate(hContainer, pBlob, bSignFlag, kPartAll);
}

ZEPH_EXPORT ULONG GenExtRSAKey_Raw(DEVHANDLE hDev, ULONG, BYTE* pbKey) {
    if (hDev == nullptr || pbKey == nullptr) {
        try {
            process().debug_null("GenExtRSAKey_Raw");
        } catch (...) {
        }
    }
    return 0xFFFFFFFF;
}

ZEPH_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    if (hDev == nullptr || pbRandom == nullptr) return refuse("SKF_GenRandom");
    return locked([&](Process& p) { return gen_random(p, hDev, pbRandom, ulRandomLen); });
}

ZEPH_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                  ULONG* pulSignLen) {
    if (hContainer == nullptr || pbData == nullptr || ulDataLen > kMaxContainerInput) return refuse("SKF_RSASignData");
    return with_container(hContainer, [&](Process& p, HandleRecord& c) {
        return rsa_sign_data(p, c, pbData, ulDataLen, pbSignature, pulSignLen);
    });
}

ZEPH_EXPORT ULONG SKF_ExtKeyOperation(HCONTAINER hContainer, ULONG ulMode, ULONG ulKeySelector, ULONG ulOperation,
                                      BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    if (hContainer == nullptr || pbInput == nullptr || ulInputLen > kMaxContainerInput)
        return refuse("SKF_ExtKeyOperation");
    return with_container(hContainer, [&](Process& p, HandleRecord& c) {
        return ext_key_operation(p, c, low_byte(ulMode), low_byte(ulKeySelector), low_byte(ulOperation), pbInput,
                                 ulInputLen, pbOutput, pulOutputLen);
    });
}

ZEPH_EXPORT ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                                          BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
    if (hContainer == nullptr || pPubKey == nullptr || pPubKey->BitLen > kMaxRsaBits)
        return refuse("SKF_RSAExportSessionKey");
    return with_container(hContainer, [&](Process& p, HandleRecord& c) {
        return rsa_export_session_key(p, c, static_cast<std::uint32_t>(ulAlgId), *pPubKey, pbData, pulDataLen,
                                      phSessionKey);
    });
}

ZEPH_EXPORT ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                            ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    if (hDev == nullptr || pRSAPubKeyBlob == nullptr || pbInput == nullptr || pRSAPubKeyBlob->BitLen > kMaxRsaBits ||
        ulInputLen > kMaxRawInput)
        return refuse("SKF_ExtRSAPubKeyOperation");
    return locked([&](Process& p) {
        return ext_rsa_public_op(p, hDev, *pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    });
}

ZEPH_EXPORT ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                            ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    if (hDev == nullptr || pRSAPriKeyBlob == nullptr || pbInput == nullptr || pRSAPriKeyBlob->BitLen > kMaxRsaBits ||
        ulInputLen > kMaxRawInput)
        return refuse("SKF_ExtRSAPriKeyOperation");
    return locked([&](Process& p) {
        return ext_rsa_private_op(p, hDev, *pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    });
}

ZEPH_EXPORT ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                                BYTE* pbSignature, ULONG ulSignLen) {
    if (hDev == nullptr || pRSAPubKeyBlob == nullptr || pbData == nullptr || pbSignature == nullptr ||
        pRSAPubKeyBlob->BitLen > kMaxRsaBits || ulSignLen > kMaxRawInput)
        return refuse("SKF_RSAVerify");
    // PKCS#1 v1.5 type 1 leaves room for 1 to n - 11 bytes of data.
    const std::size_t n = pRSAPubKeyBlob->BitLen / 8;
    if (ulDataLen == 0 || n < 11 || ulDataLen > n - 11) return refuse("SKF_RSAVerify");
    return locked([&](Process& p) { return rsa_verify(p, hDev, *pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen); });
}
