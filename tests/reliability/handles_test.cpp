// Handle misuse: every export that takes a handle gets a null one, a closed
// one, one of the wrong kind and a made-up pointer. Each is refused with a
// defined code before any command reaches the key, and nothing it points to
// is read (the sanitizer would see it).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reliability/rig.h"

namespace zeph::rel {
namespace {

// The sort of handle an export expects, and the key that ties the test together: each table row
// carries one, make() and close() create and release a handle of that kind, other() picks a
// mismatched one, and the test picks the permitted error codes by it. A new enumerator needs a
// case in make() and other(), and one in close() unless SKF_CloseHandle releases it.
enum class Kind { device, application, container, session_key, hash, mac, agreement };

// One row of the table: an export reduced to a call that takes nothing but the handle under test,
// all its other arguments being filled in by the row. The test runs each row once per bad handle,
// so a row must be repeatable.
struct HandleCall {
    const char* name;
    Kind kind;
    // Returns the export's code, 0 meaning the handle was accepted. Two rows adapt the result:
    // ExterAuth reports success as 1, so 1 becomes 0 and anything else 0x0A000001, a code the
    // device set holds; SKF_LockDev unlocks at once after a successful lock and returns 1 if the
    // lock failed.
    std::function<ULONG(HANDLE, Rig&)> call;
    // Empty means other(kind) decides. SKF_CloseHandle sets it because other(session_key) is a
    // hash, which that export releases as well, so the call would rightly succeed; a container
    // handle is passed instead.
    std::optional<Kind> wrong = std::nullopt;  // the kind passed as the wrong one, when not the usual
};

// Builds the table afresh on each call. The argument buffers are static because the returned
// lambdas use them after this function has ended. Lambdas name the statics directly, while the
// locals blob, cb and env are captured by value with [=].
std::vector<HandleCall> handle_calls() {
    using K = Kind;
    // Gives a 1024-bit public key header, which matches the 128-byte operands of the rows that use
    // it (1024 / 8 = 128). The blob is static, so the returned pointer stays valid.
    auto blob = [] {
        static RSAPUBLICKEYBLOB b{};
        b.BitLen = 1024;
        return &b;
    };
    // Scratch shared by the rows. Those that need input and output together take input from the
    // front and put output at buf + 1024; the longest such input is 128 bytes, so the two do not
    // overlap.
    static BYTE buf[4096];
    // In and out length shared by every row, so its value carries over from one call to the next.
    // A row that depends on a certain capacity must set it inside its lambda.
    static ULONG len;
    // Receives new handles from the exports that create one. No row reads or releases it, since a
    // refused call has nothing to hand back.
    static HANDLE out;
    static ECCPUBLICKEYBLOB ecc{256, {}, {}};
    static ECCPRIVATEKEYBLOB pri{256, {}};
    static ECCSIGNATUREBLOB sig{};
    static BLOCKCIPHERPARAM param{};
    // The cipher blob ends in data of variable length, so the storage is larger than the
    // structure: 64 spare bytes, where the rows work with 16-byte messages.
    static std::vector<BYTE> cipher(sizeof(ECCCIPHERBLOB) + 64);
    static std::vector<BYTE> envelope(sizeof(ENVELOPEDKEYBLOB) + 16);
    // These pointers are copied into the lambdas and must outlive this call. They do because the
    // vectors are static and never resized; growing one later would leave the lambdas with stale
    // addresses.
    auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(cipher.data());
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envelope.data());
    // Only the bit length is filled in; the rest of the envelope stays zero, as the call should be
    // refused for its handle before the contents matter.
    env->ulBits = 256;
    return {
        // device handles
        {"SKF_DisConnectDev", K::device, [](HANDLE h, Rig&) { return SKF_DisConnectDev(h); }},
        {"SKF_GetDevInfo", K::device,
         [](HANDLE h, Rig&) {
             DEVINFO i{};
             return SKF_GetDevInfo(h, &i);
         }},
        {"SKF_SetLabel", K::device, [](HANDLE h, Rig&) { return SKF_SetLabel(h, s("X")); }},
        {"SKF_SetSN", K::device, [](HANDLE h, Rig&) { return SKF_SetSN(h, s("X")); }},
        {"SKF_Transmit", K::device,
         [](HANDLE h, Rig&) {
             BYTE c[10] = {0x80, 0x50, 0, 0, 0, 0, 8, 0, 16, 0};
             // Set inside the lambda and not once outside, because the row runs five times and the
             // other rows write the same variable.
             len = 16;
             return SKF_Transmit(h, c, 10, buf, &len);
         }},
        {"DevInit", K::device,
         [](HANDLE h, Rig&) {
             BYTE r[228] = {};
             return DevInit(h, r);
         }},
        {"ExterAuth", K::device, [](HANDLE h, Rig&) { return ExterAuth(h, nullptr) == 1 ? 0u : 0x0A000001u; }},
        {"SKF_DevAuth", K::device,
         [](HANDLE h, Rig&) {
             BYTE a[16] = {};
             return SKF_DevAuth(h, a, 16);
         }},
        {"SKF_ChangeDevAuthKey", K::device,
         [](HANDLE h, Rig&) {
             BYTE k[16] = {};
             return SKF_ChangeDevAuthKey(h, k, 16);
         }},
        // SKF_FormatCD refuses an image holding a sector before it uses the handle, and sends nothing.
        {"ZEPH_Clear", K::device, [](HANDLE h, Rig&) { return ZEPH_Clear(h, 0); }},
        {"ZEPH_RandXN", K::device, [](HANDLE h, Rig&) { return ZEPH_RandXN(h, 8); }},
        {"ZEPH_GenPrime", K::device, [](HANDLE h, Rig&) { return ZEPH_GenPrime(h, buf, 16); }},
        {"ZP_ReadChipSN", K::device, [](HANDLE h, Rig&) { return ZP_ReadChipSN(h, buf); }},
        {"ZP_TestAlg", K::device, [](HANDLE h, Rig&) { return ZP_TestAlg(h); }},
        {"SKF_CreateApplication", K::device,
         [](HANDLE h, Rig&) { return SKF_CreateApplication(h, s("A"), s("1"), 3, s("2"), 3, 0xFF, &out); }},
        {"SKF_OpenApplication", K::device, [](HANDLE h, Rig&) { return SKF_OpenApplication(h, s(Rig::kApp), &out); }},
        {"SKF_DeleteApplication", K::device, [](HANDLE h, Rig&) { return SKF_DeleteApplication(h, s(Rig::kApp)); }},
        {"SKF_EnumApplication", K::device,
         [](HANDLE h, Rig&) {
             len = 256;
             return SKF_EnumApplication(h, reinterpret_cast<LPSTR>(buf), &len);
         }},
        {"SKF_GenExtRSAKey", K::device,
         [](HANDLE h, Rig&) {
             RSAPRIVATEKEYBLOB b{};
             return SKF_GenExtRSAKey(h, 1024, &b);
         }},
        {"SKF_GenRandom", K::device, [](HANDLE h, Rig&) { return SKF_GenRandom(h, buf, 16); }},
        {"SKF_ExtRSAPubKeyOperation", K::device,
         [=](HANDLE h, Rig&) { return SKF_ExtRSAPubKeyOperation(h, blob(), buf, 128, buf + 1024, &len); }},
        {"SKF_ExtRSAPriKeyOperation", K::device,
         [](HANDLE h, Rig&) {
             RSAPRIVATEKEYBLOB b{};
             // States a size that fits the 128 bytes of input, so that the handle is what stands
             // out as wrong in the call, not an empty key header.
             b.BitLen = 1024;
             return SKF_ExtRSAPriKeyOperation(h, &b, buf, 128, buf + 1024, &len);
         }},
        {"SKF_RSAVerify", K::device,
         [=](HANDLE h, Rig&) { return SKF_RSAVerify(h, blob(), buf, 20, buf + 1024, 128); }},
        {"SKF_GenExtECCKeyPair", K::device,
         [](HANDLE h, Rig&) {
             ECCPUBLICKEYBLOB p{};
             ECCPRIVATEKEYBLOB k{};
             return SKF_GenExtECCKeyPair(h, SGD_SM2_1, &p, &k);
         }},
        {"SKF_ECCVerify", K::device, [](HANDLE h, Rig&) { return SKF_ECCVerify(h, &ecc, buf, 32, &sig); }},
        {"SKF_ExtECCVerify", K::device, [](HANDLE h, Rig&) { return SKF_ExtECCVerify(h, &ecc, buf, 32, &sig); }},
        {"SKF_ExtECCEncrypt", K::device, [=](HANDLE h, Rig&) { return SKF_ExtECCEncrypt(h, &ecc, buf, 16, cb); }},
        {"SKF_ExtECCDecrypt", K::device,
         [=](HANDLE h, Rig&) {
             // Matches the 16 bytes the encrypting row uses and stays well inside the 64 spare
             // bytes behind the structure. It is set on every call because other rows are given
             // the same blob to write to.
             cb->CipherLen = 16;
             return SKF_ExtECCDecrypt(h, &pri, cb, buf, &len);
         }},
        {"SKF_ExtECCSign", K::device, [](HANDLE h, Rig&) { return SKF_ExtECCSign(h, &pri, buf, 32, &sig); }},
        {"SKF_GenECDHKey", K::device,
         [](HANDLE h, Rig&) {
             // This row needs blobs of its own: the shared ecc and pri say 256 bits, and here both
             // sides say 192.
             ECCPUBLICKEYBLOB p{192, {}, {}};
             ECCPRIVATEKEYBLOB k{192, {}};
             len = 48;
             return SKF_GenECDHKey(h, &p, nullptr, nullptr, &k, buf, &len);
         }},
        {"SKF_SetSymmKey", K::device, [](HANDLE h, Rig&) { return SKF_SetSymmKey(h, buf, SGD_SM4_ECB, &out); }},
        {"SKF_DigestInit", K::device,
         [](HANDLE h, Rig&) { return SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &out); }},
        // application handles
        {"SKF_ClearSecureState", K::application, [](HANDLE h, Rig&) { return SKF_ClearSecureState(h); }},
        {"SKF_CloseApplication", K::application, [](HANDLE h, Rig&) { return SKF_CloseApplication(h); }},
        {"SKF_VerifyPIN", K::application, [](HANDLE h, Rig&) { return SKF_VerifyPIN(h, 1, s(Rig::kUserPin), &len); }},
        {"SKF_ChangePIN", K::application,
         [](HANDLE h, Rig&) { return SKF_ChangePIN(h, 1, s(Rig::kUserPin), s("1"), &len); }},
        {"SKF_UnblockPIN", K::application,
         [](HANDLE h, Rig&) { return SKF_UnblockPIN(h, s(Rig::kAdminPin), s("1"), &len); }},
        {"SKF_GetPINInfo", K::application,
         [](HANDLE h, Rig&) {
             ULONG a, b;
             BOOL d;
             return SKF_GetPINInfo(h, 1, &a, &b, &d);
         }},
        {"SKF_CreateFile", K::application, [](HANDLE h, Rig&) { return SKF_CreateFile(h, s("F2"), 10, 0xFF, 0xFF); }},
        {"SKF_DeleteFile", K::application, [](HANDLE h, Rig&) { return SKF_DeleteFile(h, s(Rig::kFile)); }},
        {"SKF_EnumFiles", K::application,
         [](HANDLE h, Rig&) {
             len = 256;
             return SKF_EnumFiles(h, reinterpret_cast<LPSTR>(buf), &len);
         }},
        {"SKF_GetFileInfo", K::application,
         [](HANDLE h, Rig&) {
             FILEATTRIBUTE a{};
             return SKF_GetFileInfo(h, s(Rig::kFile), &a);
         }},
        {"SKF_ReadFile", K::application,
         [](HANDLE h, Rig&) { return SKF_ReadFile(h, s(Rig::kFile), 0, 16, buf, &len); }},
        {"SKF_WriteFile", K::application, [](HANDLE h, Rig&) { return SKF_WriteFile(h, s(Rig::kFile), 0, buf, 16); }},
        {"SKF_CreateContainer", K::application, [](HANDLE h, Rig&) { return SKF_CreateContainer(h, s("C2"), &out); }},
        {"SKF_OpenContainer", K::application, [](HANDLE h, Rig&) { return SKF_OpenContainer(h, s("RSA"), &out); }},
        {"SKF_DeleteContainer", K::application, [](HANDLE h, Rig&) { return SKF_DeleteContainer(h, s("RSA")); }},
        {"SKF_EnumContainer", K::application,
         [](HANDLE h, Rig&) {
             len = 256;
             return SKF_EnumContainer(h, reinterpret_cast<LPSTR>(buf), &len);
         }},
        // container handles
        {"SKF_CloseContainer", K::container, [](HANDLE h, Rig&) { return SKF_CloseContainer(h); }},
        {"SKF_GetContainerType", K::container, [](HANDLE h, Rig&) { return SKF_GetContainerType(h, &len); }},
        {"SKF_ImportCertificate", K::container, [](HANDLE h, Rig&) { return SKF_ImportCertificate(h, 1, buf, 100); }},
        {"SKF_ExportCertificate", K::container,
         [](HANDLE h, Rig&) {
             // Offers the whole of buf, so a short buffer gives the export no reason of its own to
             // refuse.
             len = 4096;
             return SKF_ExportCertificate(h, 1, buf, &len);
         }},
        {"SKF_GenRSAKeyPair", K::container,
         [](HANDLE h, Rig&) {
             RSAPUBLICKEYBLOB b{};
             return SKF_GenRSAKeyPair(h, 1024, &b);
         }},
        {"SKF_GenRSAKeyPairMORV", K::container,
         [](HANDLE h, Rig&) {
             RSAPUBLICKEYBLOB b{};
             return SKF_GenRSAKeyPairMORV(h, 1024, 0, &b);
         }},
        {"SKF_ImportRSAKeyPair", K::container,
         [](HANDLE h, Rig&) { return SKF_ImportRSAKeyPair(h, SGD_SM4_ECB, buf, 128, buf + 1024, 600); }},
        {"SKF_ImportRSAKey", K::container,
         [](HANDLE h, Rig&) {
             RSAPRIVATEKEYBLOB b{};
             b.BitLen = 1024;
             return SKF_ImportRSAKey(h, &b, 1);
         }},
        {"SKF_ImportRSAKeySeparate", K::container,
         [](HANDLE h, Rig&) {
             RSAPRIVATEKEYBLOB b{};
             b.BitLen = 1024;
             return SKF_ImportRSAKeySeparate(h, &b, 1, 1);
         }},
        {"SKF_RSASignData", K::container, [](HANDLE h, Rig&) { return SKF_RSASignData(h, buf, 20, buf + 1024, &len); }},
        {"SKF_ExtKeyOperation", K::container,
         [](HANDLE h, Rig&) { return SKF_ExtKeyOperation(h, 0, 1, 1, buf, 128, buf + 1024, &len); }},
        {"SKF_RSAExportSessionKey", K::container,
         [=](HANDLE h, Rig&) { return SKF_RSAExportSessionKey(h, SGD_SM4_ECB, blob(), buf, &len, &out); }},
        {"SKF_GenECCKeyPair", K::container,
         [](HANDLE h, Rig&) {
             ECCPUBLICKEYBLOB b{};
             return SKF_GenECCKeyPair(h, SGD_SM2_1, &b);
         }},
        {"SKF_ImportECCKeyPair", K::container, [=](HANDLE h, Rig&) { return SKF_ImportECCKeyPair(h, env); }},
        {"SKF_ExportPublicKey", K::container,
         [](HANDLE h, Rig&) {
             len = 4096;
             return SKF_ExportPublicKey(h, 1, buf, &len);
         }},
        {"SKF_ECCSignData", K::container, [](HANDLE h, Rig&) { return SKF_ECCSignData(h, buf, 32, &sig); }},
        {"SKF_ECCExportSessionKey", K::container,
         [=](HANDLE h, Rig&) { return SKF_ECCExportSessionKey(h, SGD_SM4_ECB, &ecc, cb, &out); }},
        {"SKF_GenerateAgreementDataWithECC", K::container,
         [](HANDLE h, Rig&) {
             ECCPUBLICKEYBLOB t{};
             return SKF_GenerateAgreementDataWithECC(h, SGD_SM4_ECB, &t, buf, 16, &out);
         }},
        {"SKF_GenerateAgreementDataAndKeyWithECC", K::container,
         [](HANDLE h, Rig&) {
             // Separate copies keep the two public keys from being one object and the shared ecc
             // from being changed. The two 16-byte identities likewise lie side by side, at buf
             // and buf + 16.
             ECCPUBLICKEYBLOB t{}, a = ecc, b = ecc;
             return SKF_GenerateAgreementDataAndKeyWithECC(h, SGD_SM4_ECB, &a, &b, &t, buf, 16, buf + 16, 16, &out);
         }},
        {"SKF_ImportSessionKey", K::container,
         [](HANDLE h, Rig&) { return SKF_ImportSessionKey(h, SGD_SM4_ECB, buf, 128, &out); }},
        // session keys, hashes, MACs, agreements
        // Session keys, hashes, MACs and agreements are all released here.
        {"SKF_CloseHandle", K::session_key, [](HANDLE h, Rig&) { return SKF_CloseHandle(h); }, K::container},
        {"SKF_EncryptInit", K::session_key, [](HANDLE h, Rig&) { return SKF_EncryptInit(h, param); }},
        {"SKF_EncryptUpdate", K::session_key,
         [](HANDLE h, Rig&) { return SKF_EncryptUpdate(h, buf, 32, buf + 1024, &len); }},
        {"SKF_EncryptFinal", K::session_key, [](HANDLE h, Rig&) { return SKF_EncryptFinal(h, buf, &len); }},
        {"SKF_Encrypt", K::session_key, [](HANDLE h, Rig&) { return SKF_Encrypt(h, buf, 32, buf + 1024, &len); }},
        {"SKF_DecryptInit", K::session_key, [](HANDLE h, Rig&) { return SKF_DecryptInit(h, param); }},
        {"SKF_DecryptUpdate", K::session_key,
         [](HANDLE h, Rig&) { return SKF_DecryptUpdate(h, buf, 32, buf + 1024, &len); }},
        {"SKF_DecryptFinal", K::session_key, [](HANDLE h, Rig&) { return SKF_DecryptFinal(h, buf, &len); }},
        {"SKF_Decrypt", K::session_key, [](HANDLE h, Rig&) { return SKF_Decrypt(h, buf, 32, buf + 1024, &len); }},
        {"SKF_MacInit", K::session_key, [](HANDLE h, Rig&) { return SKF_MacInit(h, &param, &out); }},
        {"SKF_DigestUpdate", K::hash, [](HANDLE h, Rig&) { return SKF_DigestUpdate(h, buf, 32); }},
        {"SKF_DigestFinal", K::hash, [](HANDLE h, Rig&) { return SKF_DigestFinal(h, buf, &len); }},
        {"SKF_Digest", K::hash, [](HANDLE h, Rig&) { return SKF_Digest(h, buf, 32, buf + 1024, &len); }},
        {"SKF_MacUpdate", K::mac, [](HANDLE h, Rig&) { return SKF_MacUpdate(h, buf, 32); }},
        {"SKF_MacFinal", K::mac, [](HANDLE h, Rig&) { return SKF_MacFinal(h, buf, &len); }},
        {"SKF_Mac", K::mac, [](HANDLE h, Rig&) { return SKF_Mac(h, buf, 32, buf + 1024, &len); }},
        {"SKF_GenerateKeyWithECC", K::agreement,
         [](HANDLE h, Rig&) {
             ECCPUBLICKEYBLOB a = ecc, b = ecc;
             return SKF_GenerateKeyWithECC(h, &a, &b, buf, 16, &out);
         }},
        {"SKF_LockDev", K::device, [](HANDLE h, Rig&) { return SKF_LockDev(h, 1) == 0 ? SKF_UnlockDev(h) : 1u; }},
    };
}

class HandleMisuse : public ::testing::Test {
protected:
    // Must come before any make(), which opens its handles from rig.dev, rig.app and rig.sm2.
    void SetUp() override { rig.setup(); }

    // One live handle of each kind, made for the test and then closed, and
    // another live one to pass where a different kind is expected.
    HANDLE make(Kind k) {
        // The checks below are EXPECT and not ASSERT because a fatal assertion can only be used in
        // a function returning void. A failed creation is therefore recorded and the test goes on
        // with whatever h holds.
        HANDLE h = nullptr;
        switch (k) {
            case Kind::device:
                // A connection made for the test, not rig.dev itself, which the other cases here
                // still need after this one is closed.
                EXPECT_EQ(SKF_ConnectDev(s("VK0001"), &h), 0u);
                break;
            case Kind::application:
                EXPECT_EQ(SKF_OpenApplication(rig.dev, s(Rig::kApp), &h), 0u);
                break;
            case Kind::container:
                EXPECT_EQ(SKF_OpenContainer(rig.app, s("RSA"), &h), 0u);
                break;
            case Kind::session_key: {
                BYTE v[16] = {};
                EXPECT_EQ(SKF_SetSymmKey(rig.dev, v, SGD_SM4_ECB, &h), 0u);
                break;
            }
            case Kind::hash:
                EXPECT_EQ(SKF_DigestInit(rig.dev, SGD_SM3, nullptr, nullptr, 0, &h), 0u);
                break;
            case Kind::mac: {
                // Its own session key: releasing a MAC releases the key it was made with.
                BYTE v[16] = {};
                HANDLE key = nullptr;
                EXPECT_EQ(SKF_SetSymmKey(rig.dev, v, SGD_SM4_ECB, &key), 0u);
                BLOCKCIPHERPARAM p{};
                EXPECT_EQ(SKF_MacInit(key, &p, &h), 0u);
                break;
            }
            case Kind::agreement: {
                // Made from rig.sm2 and not the "RSA" container the case above opens, since key
                // agreement works with an SM2 key.
                ECCPUBLICKEYBLOB t{};
                BYTE id[8] = {};
                EXPECT_EQ(SKF_GenerateAgreementDataWithECC(rig.sm2, SGD_SM4_ECB, &t, id, 8, &h), 0u);
                break;
            }
        }
        return h;
    }
    // Counterpart of make(). Results are ignored: this only prepares or clears up, and the judged
    // calls are those made through the table.
    void close(Kind k, HANDLE h) {
        switch (k) {
            case Kind::device:
                SKF_DisConnectDev(h);
                break;
            case Kind::application:
                SKF_CloseApplication(h);
                break;
            case Kind::container:
                SKF_CloseContainer(h);
                break;
            // Session keys, hashes, MACs and agreements share one release call. A kind added later
            // would also land here without a compiler warning.
            default:
                SKF_CloseHandle(h);
                break;
        }
    }
    // Picks a kind that is never k itself. Applications and containers swap; session key, hash,
    // MAC and agreement form a ring, so each of those is tried with a close relative. Nothing maps
    // to a device, so device handles are not used as the wrong kind.
    static Kind other(Kind k) {
        switch (k) {
            case Kind::application:
                return Kind::container;
            case Kind::container:
                return Kind::application;
            case Kind::session_key:
                return Kind::hash;
            case Kind::hash:
                return Kind::mac;
            case Kind::mac:
                return Kind::agreement;
            case Kind::agreement:
                return Kind::session_key;
            case Kind::device:
                return Kind::application;
        }
        // Reached only by a value outside the enumeration. The switch has no default, so the
        // compiler can point out a kind that was forgotten.
        return k;
    }

    Rig rig;
};

// For each export, makes one handle and closes it, makes a live one of another kind, then calls
// the export with five bad handles. After every call it checks the code, that the key saw no
// command and that the lock is free.
TEST_F(HandleMisuse, EveryHandleTakingExportRefusesBadHandlesBeforeTheKey) {
    // What each kind answers. A device handle is the system's: the bus finds
    // no such interface and the key cannot be reached (0x0A000003), or a
    // function that checks it finds none (0x0A000001). An application handle
    // not in the open-application table is 0x0A00002B.
    const std::set<ULONG> library = {0x0A000005, 0x0A000006};
    // The two library codes plus the one for an unknown application. SKF_ReadFile may answer
    // 0x0A00002B, but SKF_GetContainerType, which takes a container, may not.
    const std::set<ULONG> application = {0x0A000005, 0x0A000006, 0x0A00002B};
    // 0x0A000005 is absent, so a device export that answered with it would fail the test.
    const std::set<ULONG> device = {0x0A000001, 0x0A000003, 0x0A000006};
    std::uint8_t junk[64];
    // Fills readable memory with bytes that are all different and never zero: 11, 48, 85, 122 and
    // so on, modulo 256. An export that looked inside would find non-null garbage instead of a
    // crash, so this case tests more than the unmapped address does.
    for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<std::uint8_t>(i * 37 + 11);
    // Counts the calls held to a refusal, five per export, leaving out SKF_DisConnectDev and
    // SKF_LockDev. It is only printed, not judged.
    int refused = 0;
    for (const HandleCall& hc : handle_calls()) {
        SCOPED_TRACE(hc.name);
        // The value was a good handle until the next line closes it, so only a check that it is
        // still open can refuse it.
        HANDLE closed = make(hc.kind);
        close(hc.kind, closed);
        // SKF_EncryptInit, for example, expects a session key and is given a hash, while
        // SKF_CloseHandle uses its own override and is given a container.
        const Kind wrong_kind = hc.wrong.value_or(other(hc.kind));
        // Stays open through all five calls, so that its refusal is due to its kind and not to
        // being closed.
        const HANDLE wrong = make(wrong_kind);
        const struct {
            const char* what;
            HANDLE h;
        } bad[] = {{"null", nullptr},
                   {"closed", closed},
                   {"wrong kind", wrong},
                   {"made-up pointer", reinterpret_cast<HANDLE>(std::uintptr_t{0x7f3a5c001230})},
                   {"pointer to junk", junk}};
        // Chosen by the kind the export expects, not by the handle passed. Containers, session
        // keys, hashes, MACs and agreements all use the library set.
        const std::set<ULONG>& allowed = hc.kind == Kind::device        ? device
                                         : hc.kind == Kind::application ? application
                                                                        : library;
        for (const auto& b : bad) {
            SCOPED_TRACE(b.what);
            // Done after make() and close(), whose own commands must not be counted, and again for
            // each handle, so that one command which slipped through is blamed on one case only.
            rig.key().clear_history();
            const ULONG rc = hc.call(b.h, rig);
            // SKF_DisConnectDev and SKF_LockDev take any value, as the system's close and the lock do.
            if (std::string(hc.name) == "SKF_DisConnectDev" || std::string(hc.name) == "SKF_LockDev") {
                // The code must still be a defined one: the 1 that the SKF_LockDev row returns for
                // a failed lock is in no set and fails here.
                EXPECT_TRUE(rc == 0 || allowed.count(rc)) << std::hex << rc;
            } else {
                // None of the sets contains 0, so accepting a bad handle fails here just as an
                // unexpected code does.
                EXPECT_TRUE(allowed.count(rc)) << "0x" << std::hex << rc;
                ++refused;
            }
            // Applies to the two exempt exports as well: they may return 0, but may not send
            // anything.
            EXPECT_TRUE(rig.key().history().empty()) << "a command reached the key";
            // An export that takes the lock before it looks at the handle must give it back on the
            // refusal path too, or later calls would have to wait for it.
            EXPECT_TRUE(rig.lock_free());
        }
        // Only now, after the last call that needs it live, and once per export so that open
        // handles do not pile up over the table.
        close(wrong_kind, wrong);
    }
    // The 5 is written by hand and must follow the number of entries in bad. The table is built a
    // second time just for its size.
    std::printf("handle misuse: %zu exports x 5 bad handles, %d refusals\n", handle_calls().size(), refused);
}

}  // namespace
}  // namespace zeph::rel
