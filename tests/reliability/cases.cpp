/*
 * Builds a table in which each export is a named call on the rig's objects, with a prepare step
 * where the call needs something set up first. A runner restores the rig, runs prepare if there is
 * one, then makes the call with a Guards that supplies its output buffers, so it can check those
 * afterwards. Prepare and call pass data through one static scratch object, so a prepare must be
 * followed by its own call before another case is prepared. Several calls change or delete what
 * others rely on, so cases depend on the rig being restored between them, not on their order.
 */
#include "reliability/cases.h"

#include <unistd.h>

#include <cstring>

#include "channel/sm4.h"
#include "e2e/rsa_checks.h"
#include "e2e/sm2_checks.h"
#include "zephskf_settings.h"

namespace zeph::rel {
namespace {

// Goes into the envelope of the SKF_ImportRSAKeyPair case. That import also takes the rig's
// wrapped session key, and the standard opens the envelope with it, so the two must stand for the
// same 16 bytes.
const Bytes kSessionValue(16, 0x11);

// Everything but the padding is zeroed, so there is no IV. Padding 1 is PKCS#5, which fills up the
// last block; 0 is none, which needs input in whole 16-byte blocks.
BLOCKCIPHERPARAM param(ULONG padding) {
    BLOCKCIPHERPARAM p{};
    p.PaddingType = padding;
    return p;
}

// Scratch that a prepare step leaves for its call.
struct Scratch {
    // Whatever handle the latest prepare made: a symmetric key, an agreement, a digest or a MAC.
    // The next such prepare overwrites it.
    HANDLE handle = nullptr;
    BYTE crypt[16] = {};
    Bytes bytes;
    ECCSIGNATUREBLOB sig{};
    // Kept here because the import case passes the pointer from get() after prepare has returned;
    // a local envelope would be gone by then.
    test::sm2::Envelope envelope;
};
// A function-local static lets the lambdas reach the scratch without capturing it, so the cases
// stay valid after export_cases returns. All cases share the one object, so they cannot run in
// parallel.
Scratch& scratch() {
    static Scratch s;
    return s;
}

// ExterAuth returns 1 for success where the other exports return 0. Turning it round lets a runner
// treat every result as an error code; any answer but 1 becomes 0x0A000001.
ULONG exter_auth_code(DEVHANDLE dev) { return ExterAuth(dev, nullptr) == 1 ? 0 : 0x0A000001; }

// The initializer sets the first byte to 0x22 and leaves the other 15 zero. A failed EXPECT_EQ is
// recorded but does not stop the function, so the caller still receives whatever h holds.
HANDLE new_key(Rig& r, ULONG alg = SGD_SM4_ECB) {
    BYTE value[16] = {0x22};
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_SetSymmKey(r.dev, value, alg, &h), 0u);
    return h;
}

}  // namespace

std::vector<Case> export_cases() {
    std::vector<Case> c;
    // The call comes before the prepare step here so that prepare can be left out, while Case
    // stores them the other way round. A missing prep stays an empty std::function, which a runner
    // must test before calling it.
    auto add = [&](std::string name, std::function<ULONG(Rig&, Guards&)> call, std::function<void(Rig&)> prep = {}) {
        c.push_back(Case{std::move(name), std::move(prep), std::move(call)});
    };

    // ---- device
    add("SKF_EnumDev",
        [](Rig&, Guards& g) { return SKF_EnumDev(1, reinterpret_cast<LPSTR>(g.make(256)), g.cell(256)); });
    add("SKF_ConnectDev", [](Rig&, Guards& g) {
        auto* h = g.make<DEVHANDLE>();
        const ULONG rc = SKF_ConnectDev(s("VK0001"), h);
        // The handle is used only when the connect succeeded, and the connect's own code is what
        // gets returned, so a failing disconnect does not show in the result.
        if (rc == 0) SKF_DisConnectDev(*h);
        return rc;
    });
    add("SKF_ConnectSpecLabelDev", [](Rig&, Guards& g) {
        auto* h = g.make<DEVHANDLE>();
        const ULONG rc = SKF_ConnectSpecLabelDev(s("VKEY1"), h);
        if (rc == 0) SKF_DisConnectDev(*h);
        return rc;
    });
    // A cell starts at 0 where the export only writes to it, as here, and at the buffer's length
    // where the parameter also tells the export how much room there is.
    add("SKF_GetDevState", [](Rig&, Guards& g) { return SKF_GetDevState(s("VK0001"), g.cell(0)); });
    add("SKF_GetDevInfo", [](Rig& r, Guards& g) { return SKF_GetDevInfo(r.dev, g.make<DEVINFO>()); });
    add("SKF_SetLabel", [](Rig& r, Guards&) { return SKF_SetLabel(r.dev, s("VKEY")); });
    add("SKF_SetSN", [](Rig& r, Guards&) { return SKF_SetSN(r.dev, s("VK0001")); });
    add("SKF_Transmit", [](Rig& r, Guards& g) {
        // Get challenge with Le 8, the answer room T = 16 in the record's last two bytes.
        BYTE record[10] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 16, 0};
        return SKF_Transmit(r.dev, record, sizeof record, g.make(16), g.cell(16));
    });
    add("DevInit", [](Rig& r, Guards& g) {
        BYTE* record = g.make(228);
        // The record is input although it sits in guarded memory, so it is cleared to give the
        // call defined contents.
        std::memset(record, 0, 228);
        return DevInit(r.dev, record);
    });
    add("ExterAuth", [](Rig& r, Guards&) { return exter_auth_code(r.dev); });
    add(
        "SKF_DevAuth", [](Rig& r, Guards&) { return SKF_DevAuth(r.dev, scratch().crypt, 16); },
        [](Rig& r) {
            // Only the first 8 bytes are filled with the key's random number; the other 8 stay
            // zero to make up one 16-byte SM4 block, as the standard lays down for device
            // authentication.
            BYTE block[16] = {};
            EXPECT_EQ(SKF_GenRandom(r.dev, block, 8), 0u);
            // The answer is right only while the key still has the default device key. The
            // SKF_ChangeDevAuthKey case replaces it, so the rig has to be restored before this
            // prepare runs.
            const sm4::Schedule k(settings::kDefaultDevAuthKey.data());
            k.encrypt_block(block, scratch().crypt);
        });
    add("SKF_ChangeDevAuthKey", [](Rig& r, Guards&) {
        BYTE key[16] = {0x31, 0x32};
        return SKF_ChangeDevAuthKey(r.dev, key, 16);
    });
    add("SKF_ClearSecureState", [](Rig& r, Guards&) { return SKF_ClearSecureState(r.app); });
    // SKF_FormatCD sends nothing (no command report carries a sector): it has no exchange to sweep.
    add("ZEPH_Clear", [](Rig& r, Guards&) { return ZEPH_Clear(r.dev, 0); });
    add("ZEPH_RandXN", [](Rig& r, Guards&) { return ZEPH_RandXN(r.dev, 16); });
    add("ZEPH_GenPrime", [](Rig& r, Guards& g) { return ZEPH_GenPrime(r.dev, g.make(64), 64); });
    add("ZP_ReadChipSN", [](Rig& r, Guards& g) { return ZP_ReadChipSN(r.dev, g.make(32)); });
    add("ZP_TestAlg", [](Rig& r, Guards&) { return ZP_TestAlg(r.dev); });
    // Closing uses the handle up, so each run makes a key of its own instead of closing r.session,
    // which the cipher and MAC cases need.
    add(
        "SKF_CloseHandle", [](Rig&, Guards&) { return SKF_CloseHandle(scratch().handle); },
        [](Rig& r) { scratch().handle = new_key(r); });

    // ---- applications and PINs
    add("SKF_CreateApplication", [](Rig& r, Guards& g) {
        return SKF_CreateApplication(r.dev, s("NEW"), s("ADMIN2"), 5, s("222222"), 5, 0xFF, g.make<HAPPLICATION>());
    });
    add("SKF_OpenApplication",
        [](Rig& r, Guards& g) { return SKF_OpenApplication(r.dev, s(Rig::kApp), g.make<HAPPLICATION>()); });
    add("SKF_DeleteApplication", [](Rig& r, Guards&) { return SKF_DeleteApplication(r.dev, s(Rig::kApp)); });
    add("SKF_EnumApplication", [](Rig& r, Guards& g) {
        return SKF_EnumApplication(r.dev, reinterpret_cast<LPSTR>(g.make(256)), g.cell(256));
    });
    add("SKF_VerifyPIN", [](Rig& r, Guards& g) { return SKF_VerifyPIN(r.app, 1, s(Rig::kUserPin), g.cell(0)); });
    // On success the user PIN is no longer Rig::kUserPin, so a later case that verifies it needs a
    // restored rig.
    add("SKF_ChangePIN",
        [](Rig& r, Guards& g) { return SKF_ChangePIN(r.app, 1, s(Rig::kUserPin), s("654321"), g.cell(0)); });
    add("SKF_UnblockPIN",
        [](Rig& r, Guards& g) { return SKF_UnblockPIN(r.app, s(Rig::kAdminPin), s("111111"), g.cell(0)); });
    add("SKF_GetPINInfo", [](Rig& r, Guards& g) {
        return SKF_GetPINInfo(r.app, 1, g.cell(0), g.cell(0), reinterpret_cast<BOOL*>(g.make(sizeof(BOOL))));
    });

    // ---- files
    add("SKF_CreateFile", [](Rig& r, Guards&) { return SKF_CreateFile(r.app, s("NEWF"), 100, 0xFF, 0xFF); });
    add("SKF_DeleteFile", [](Rig& r, Guards&) { return SKF_DeleteFile(r.app, s(Rig::kFile)); });
    add("SKF_EnumFiles",
        [](Rig& r, Guards& g) { return SKF_EnumFiles(r.app, reinterpret_cast<LPSTR>(g.make(256)), g.cell(256)); });
    add("SKF_GetFileInfo",
        [](Rig& r, Guards& g) { return SKF_GetFileInfo(r.app, s(Rig::kFile), g.make<FILEATTRIBUTE>()); });
    add("SKF_ReadFile",
        [](Rig& r, Guards& g) { return SKF_ReadFile(r.app, s(Rig::kFile), 0, 600, g.make(600), g.cell(600)); });
    add("SKF_WriteFile", [](Rig& r, Guards&) {
        Bytes data(600, 0x62);
        return SKF_WriteFile(r.app, s(Rig::kFile), 0, data.data(), 600);
    });

    // ---- containers and certificates
    add("SKF_CreateContainer",
        [](Rig& r, Guards& g) { return SKF_CreateContainer(r.app, s("NEWC"), g.make<HCONTAINER>()); });
    add("SKF_OpenContainer",
        [](Rig& r, Guards& g) { return SKF_OpenContainer(r.app, s("RSA"), g.make<HCONTAINER>()); });
    add("SKF_DeleteContainer", [](Rig& r, Guards&) { return SKF_DeleteContainer(r.app, s("RSA")); });
    add("SKF_EnumContainer",
        [](Rig& r, Guards& g) { return SKF_EnumContainer(r.app, reinterpret_cast<LPSTR>(g.make(256)), g.cell(256)); });
    add("SKF_GetContainerType", [](Rig& r, Guards& g) { return SKF_GetContainerType(r.rsa, g.cell(0)); });
    // Flag 0 means the encryption certificate, while the export case below passes 1 for the
    // signing one, so that export does not read back what is stored here.
    add("SKF_ImportCertificate", [](Rig& r, Guards&) {
        return SKF_ImportCertificate(r.rsa, 0, r.certificate.data(), static_cast<ULONG>(r.certificate.size()));
    });
    add("SKF_ExportCertificate",
        [](Rig& r, Guards& g) { return SKF_ExportCertificate(r.rsa, 1, g.make(3000), g.cell(3000)); });

    // ---- RSA
    add("SKF_GenRSAKeyPair",
        [](Rig& r, Guards& g) { return SKF_GenRSAKeyPair(r.rsa, 1024, g.make<RSAPUBLICKEYBLOB>()); });
    add("SKF_GenRSAKeyPairMORV",
        [](Rig& r, Guards& g) { return SKF_GenRSAKeyPairMORV(r.rsa, 1024, 0, g.make<RSAPUBLICKEYBLOB>()); });
    add("SKF_GenExtRSAKey",
        [](Rig& r, Guards& g) { return SKF_GenExtRSAKey(r.dev, 1024, g.make<RSAPRIVATEKEYBLOB>()); });
    add("SKF_ImportRSAKeyPair", [](Rig& r, Guards&) {
        // A copy, so the rig's wrapped key stays as it was for later cases whatever the call does
        // with its input.
        Bytes wrapped = r.rsa_wrapped_session;
        Bytes env = test::rsa::envelope(r.ext_rsa, kSessionValue);
        return SKF_ImportRSAKeyPair(r.rsa, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), env.data(),
                                    static_cast<ULONG>(env.size()));
    });
    add("SKF_ImportRSAKey", [](Rig& r, Guards&) { return SKF_ImportRSAKey(r.rsa, &r.ext_rsa, 0); });
    add("SKF_ImportRSAKeySeparate", [](Rig& r, Guards&) { return SKF_ImportRSAKeySeparate(r.rsa, &r.ext_rsa, 0, 1); });
    add("SKF_GenRandom", [](Rig& r, Guards& g) { return SKF_GenRandom(r.dev, g.make(600), 600); });
    add("SKF_RSASignData", [](Rig& r, Guards& g) {
        BYTE data[35] = {1, 2, 3};
        return SKF_RSASignData(r.rsa, data, sizeof data, g.make(260), g.cell(260));
    });
    add("SKF_ExtKeyOperation", [](Rig& r, Guards& g) {
        // Raw RSA needs a number below the modulus. These 128 bytes start with 0x01, while a
        // 1024-bit modulus starts with at least 0x80, so the block always fits. The two
        // outside-key cases below use the same block.
        Bytes in(128, 0x01);
        return SKF_ExtKeyOperation(r.rsa, 0, 1, 1, in.data(), 128, g.make(256), g.cell(256));
    });
    add("SKF_RSAExportSessionKey", [](Rig& r, Guards& g) {
        return SKF_RSAExportSessionKey(r.rsa, SGD_SM4_ECB, &r.ext_rsa_pub, g.make(128), g.cell(128), g.make<HANDLE>());
    });
    add("SKF_ExtRSAPubKeyOperation", [](Rig& r, Guards& g) {
        Bytes in(128, 0x01);
        return SKF_ExtRSAPubKeyOperation(r.dev, &r.ext_rsa_pub, in.data(), 128, g.make(128), g.cell(128));
    });
    add("SKF_ExtRSAPriKeyOperation", [](Rig& r, Guards& g) {
        Bytes in(128, 0x01);
        return SKF_ExtRSAPriKeyOperation(r.dev, &r.ext_rsa, in.data(), 128, g.make(128), g.cell(128));
    });
    add(
        "SKF_RSAVerify",
        [](Rig& r, Guards&) {
            // Must be the same 20 bytes that prepare puts at the end of its block, or the
            // signature will not match.
            BYTE data[20] = {9, 8, 7};
            return SKF_RSAVerify(r.dev, &r.ext_rsa_pub, data, sizeof data, scratch().bytes.data(), 128);
        },
        [](Rig& r) {
            // The PKCS#1 type 1 block of the data, through the outside key's private operation.
            Bytes block(128, 0xFF);
            block[0] = 0x00;
            block[1] = 0x01;
            // With 20 bytes of data the zero separator lands at index 107 and the data fills 108
            // to 127. The 0xFF padding left between is 2 to 106, so 2 + 105 + 1 + 20 = 128.
            block[128 - 21] = 0x00;
            std::memset(block.data() + 128 - 20, 0, 20);
            block[128 - 20] = 9;
            block[128 - 19] = 8;
            block[128 - 18] = 7;
            scratch().bytes.assign(128, 0);
            ULONG n = 128;
            EXPECT_EQ(SKF_ExtRSAPriKeyOperation(r.dev, &r.ext_rsa, block.data(), 128, scratch().bytes.data(), &n), 0u);
        });

    // ---- SM2
    add("SKF_GenECCKeyPair",
        [](Rig& r, Guards& g) { return SKF_GenECCKeyPair(r.sm2, SGD_SM2_1, g.make<ECCPUBLICKEYBLOB>()); });
    add("SKF_GenExtECCKeyPair", [](Rig& r, Guards& g) {
        return SKF_GenExtECCKeyPair(r.dev, SGD_SM2_1, g.make<ECCPUBLICKEYBLOB>(), g.make<ECCPRIVATEKEYBLOB>());
    });
    add(
        "SKF_ImportECCKeyPair", [](Rig& r, Guards&) { return SKF_ImportECCKeyPair(r.sm2, scratch().envelope.get()); },
        [](Rig& r) {
            // The envelope is made for the signing key of the container that receives it, because
            // the import opens it with that key. The pair inside is generated anew each time.
            const auto sign = test::sm2::from_blobs(test::sm2::kSm2, r.sm2_sign_pub);
            scratch().envelope = test::sm2::make_envelope(sign, test::sm2::generate(test::sm2::kSm2));
        });
    add("SKF_ExportPublicKey", [](Rig& r, Guards& g) {
        return SKF_ExportPublicKey(r.sm2, 1, g.make(sizeof(ECCPUBLICKEYBLOB)), g.cell(sizeof(ECCPUBLICKEYBLOB)));
    });
    add("SKF_ECCSignData", [](Rig& r, Guards& g) {
        BYTE digest[32] = {5};
        return SKF_ECCSignData(r.sm2, digest, sizeof digest, g.make<ECCSIGNATUREBLOB>());
    });
    // Shared by both verify cases. The digest is a 6 followed by 31 zeros and is written out again
    // in each call, so all three must be changed together.
    auto verify_prep = [](Rig& r) {
        BYTE digest[32] = {6};
        EXPECT_EQ(SKF_ExtECCSign(r.dev, &r.ext_sm2_pri, digest, sizeof digest, &scratch().sig), 0u);
    };
    add(
        "SKF_ECCVerify",
        [](Rig& r, Guards&) {
            BYTE digest[32] = {6};
            return SKF_ECCVerify(r.dev, &r.ext_sm2_pub, digest, sizeof digest, &scratch().sig);
        },
        verify_prep);
    add(
        "SKF_ExtECCVerify",
        [](Rig& r, Guards&) {
            BYTE digest[32] = {6};
            return SKF_ExtECCVerify(r.dev, &r.ext_sm2_pub, digest, sizeof digest, &scratch().sig);
        },
        verify_prep);
    add("SKF_ECCExportSessionKey", [](Rig& r, Guards& g) {
        // The export command's Le leaves room for 36 cipher bytes.
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(g.make(sizeof(ECCCIPHERBLOB) + 36));
        return SKF_ECCExportSessionKey(r.sm2, SGD_SM4_ECB, &r.ext_sm2_pub, blob, g.make<HANDLE>());
    });
    add("SKF_ExtECCEncrypt", [](Rig& r, Guards& g) {
        BYTE plain[16] = {1};
        // The blob ends in a cipher field of variable length. SM2 cipher text is as long as its
        // plain text, so 16 bytes of plain need 16 more than the struct.
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(g.make(sizeof(ECCCIPHERBLOB) + 16));
        return SKF_ExtECCEncrypt(r.dev, &r.ext_sm2_pub, plain, sizeof plain, blob);
    });
    add("SKF_ExtECCDecrypt", [](Rig& r, Guards& g) {
        Bytes cipher = r.sm2_cipher;
        return SKF_ExtECCDecrypt(r.dev, &r.ext_sm2_pri, reinterpret_cast<ECCCIPHERBLOB*>(cipher.data()), g.make(16),
                                 g.cell(16));
    });
    add("SKF_ExtECCSign", [](Rig& r, Guards& g) {
        BYTE digest[32] = {7};
        return SKF_ExtECCSign(r.dev, &r.ext_sm2_pri, digest, sizeof digest, g.make<ECCSIGNATUREBLOB>());
    });
    // The three agreement cases follow the protocol's roles: 'a' is the sponsor, who starts here,
    // and 'b' the responder in the next case. In the third, the sponsor finishes with the
    // responder's ID and keys. Each ID is one letter and 15 zeros.
    add("SKF_GenerateAgreementDataWithECC", [](Rig& r, Guards& g) {
        BYTE id[16] = {'a'};
        return SKF_GenerateAgreementDataWithECC(r.sm2, SGD_SM4_ECB, g.make<ECCPUBLICKEYBLOB>(), id, sizeof id,
                                                g.make<HANDLE>());
    });
    add("SKF_GenerateAgreementDataAndKeyWithECC", [](Rig& r, Guards& g) {
        BYTE id[16] = {'b'}, sponsor[16] = {'a'};
        return SKF_GenerateAgreementDataAndKeyWithECC(r.sm2, SGD_SM4_ECB, &r.ext_sm2_pub, &r.ext_sm2_temp,
                                                      g.make<ECCPUBLICKEYBLOB>(), id, sizeof id, sponsor,
                                                      sizeof sponsor, g.make<HANDLE>());
    });
    add(
        "SKF_GenerateKeyWithECC",
        [](Rig& r, Guards& g) {
            BYTE id[16] = {'b'};
            return SKF_GenerateKeyWithECC(scratch().handle, &r.ext_sm2_pub, &r.ext_sm2_temp, id, sizeof id,
                                          g.make<HANDLE>());
        },
        [](Rig& r) {
            BYTE id[16] = {'a'};
            // The sponsor's temporary public key would normally go to the responder. Here it is
            // dropped, since the rig's fixed outside keys play the responder and only the
            // agreement handle is needed.
            ECCPUBLICKEYBLOB temp{};
            EXPECT_EQ(SKF_GenerateAgreementDataWithECC(r.sm2, SGD_SM4_ECB, &temp, id, sizeof id, &scratch().handle),
                      0u);
        });
    add("SKF_GenECDHKey", [](Rig& r, Guards& g) {
        return SKF_GenECDHKey(r.dev, &r.ext_p192_pub, nullptr, nullptr, &r.ext_p192_pri, g.make(48), g.cell(48));
    });

    // ---- session keys, block cipher, digest, MAC
    add("SKF_SetSymmKey", [](Rig& r, Guards& g) {
        BYTE value[16] = {0x33};
        return SKF_SetSymmKey(r.dev, value, SGD_SM4_CBC, g.make<HANDLE>());
    });
    add("SKF_ImportSessionKey", [](Rig& r, Guards& g) {
        // Not the blob the key-pair import takes: by the standard a session key is opened with the
        // container's encryption key, but the key that wraps an imported pair with its signing
        // key.
        Bytes wrapped = r.rsa_wrapped_enc_session;
        return SKF_ImportSessionKey(r.rsa, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                    g.make<HANDLE>());
    });
    auto enc_init = [](Rig& r) { EXPECT_EQ(SKF_EncryptInit(r.session, param(1)), 0u); };
    // Padding is off because the decrypt cases feed in filler, not real cipher text; its last
    // block would hardly ever decrypt to valid padding.
    auto dec_init = [](Rig& r) { EXPECT_EQ(SKF_DecryptInit(r.session, param(0)), 0u); };
    add("SKF_EncryptInit", [](Rig& r, Guards&) { return SKF_EncryptInit(r.session, param(1)); });
    add(
        "SKF_EncryptUpdate",
        [](Rig& r, Guards& g) {
            // 3000 is 187 blocks of 16 and 8 bytes over, so the update also has to deal with an
            // incomplete block at its end.
            Bytes in(3000, 0x44);
            return SKF_EncryptUpdate(r.session, in.data(), 3000, g.make(3000), g.cell(3000));
        },
        enc_init);
    add(
        "SKF_EncryptFinal", [](Rig& r, Guards& g) { return SKF_EncryptFinal(r.session, g.make(16), g.cell(16)); },
        [=](Rig& r) {
            enc_init(r);
            // 20 bytes are one whole block and 4 over, so the final has a remainder to pad with 12
            // bytes into its one 16-byte block.
            Bytes in(20, 0x45), out(32);
            ULONG n = 32;
            EXPECT_EQ(SKF_EncryptUpdate(r.session, in.data(), 20, out.data(), &n), 0u);
        });
    add(
        "SKF_Encrypt",
        [](Rig& r, Guards& g) {
            // 40 bytes take 8 of padding to reach 48, the exact size of the output buffer.
            Bytes in(40, 0x46);
            return SKF_Encrypt(r.session, in.data(), 40, g.make(48), g.cell(48));
        },
        enc_init);
    add("SKF_DecryptInit", [](Rig& r, Guards&) { return SKF_DecryptInit(r.session, param(0)); });
    add(
        "SKF_DecryptUpdate",
        [](Rig& r, Guards& g) {
            // 3008 is 188 whole blocks; without padding the cipher text has to be a multiple of
            // 16, as are the 32 and 48 bytes below.
            Bytes in(3008, 0x47);
            return SKF_DecryptUpdate(r.session, in.data(), 3008, g.make(3008), g.cell(3008));
        },
        dec_init);
    add(
        "SKF_DecryptFinal", [](Rig& r, Guards& g) { return SKF_DecryptFinal(r.session, g.make(16), g.cell(16)); },
        [=](Rig& r) {
            dec_init(r);
            Bytes in(32, 0x48), out(32);
            ULONG n = 32;
            EXPECT_EQ(SKF_DecryptUpdate(r.session, in.data(), 32, out.data(), &n), 0u);
        });
    add(
        "SKF_Decrypt",
        [](Rig& r, Guards& g) {
            Bytes in(48, 0x49);
            return SKF_Decrypt(r.session, in.data(), 48, g.make(48), g.cell(48));
        },
        dec_init);
    // The public key and ID make the hash start with SM2's signer block. The cases prepared by
    // digest_init pass neither and get plain SM3.
    add("SKF_DigestInit", [](Rig& r, Guards& g) {
        BYTE id[16] = {'1', '2', '3'};
        return SKF_DigestInit(r.dev, SGD_SM3, &r.ext_sm2_pub, id, sizeof id, g.make<HANDLE>());
    });
    auto digest_init = [](Rig& r) {
        EXPECT_EQ(SKF_DigestInit(r.dev, SGD_SM3, nullptr, nullptr, 0, &scratch().handle), 0u);
    };
    add(
        "SKF_DigestUpdate",
        [](Rig&, Guards&) {
            Bytes in(3000, 0x50);
            return SKF_DigestUpdate(scratch().handle, in.data(), 3000);
        },
        digest_init);
    // No update comes between, so this finishes the hash of an empty message; 32 bytes is SM3's
    // digest size.
    add(
        "SKF_DigestFinal", [](Rig&, Guards& g) { return SKF_DigestFinal(scratch().handle, g.make(32), g.cell(32)); },
        digest_init);
    add(
        "SKF_Digest",
        [](Rig&, Guards& g) {
            Bytes in(100, 0x51);
            return SKF_Digest(scratch().handle, in.data(), 100, g.make(32), g.cell(32));
        },
        digest_init);
    add("SKF_MacInit", [](Rig& r, Guards& g) {
        BLOCKCIPHERPARAM p = param(0);
        return SKF_MacInit(r.session, &p, g.make<HANDLE>());
    });
    // The MAC gets a handle of its own, separate from the session key it is made from. Padding is
    // off, so its inputs are whole blocks: 4096 is 256 of them and 32 is two.
    auto mac_init = [](Rig& r) {
        BLOCKCIPHERPARAM p = param(0);
        EXPECT_EQ(SKF_MacInit(r.session, &p, &scratch().handle), 0u);
    };
    add(
        "SKF_MacUpdate",
        [](Rig&, Guards&) {
            Bytes in(4096, 0x52);
            return SKF_MacUpdate(scratch().handle, in.data(), 4096);
        },
        mac_init);
    add(
        "SKF_MacFinal", [](Rig&, Guards& g) { return SKF_MacFinal(scratch().handle, g.make(16), g.cell(16)); },
        mac_init);
    add(
        "SKF_Mac",
        [](Rig&, Guards& g) {
            Bytes in(32, 0x53);
            return SKF_Mac(scratch().handle, in.data(), 32, g.make(16), g.cell(16));
        },
        mac_init);
    return c;
}

}  // namespace zeph::rel
