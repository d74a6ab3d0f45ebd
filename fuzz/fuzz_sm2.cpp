// A malicious key behind SM2 and the 192-bit curve: key pairs, enveloped
// import, public-key export, signatures, encryption, session-key export,
// key agreement and ECDH, with the container type the key claims.
#include <vector>

#include "fuzz_session.h"

using namespace zeph;

namespace {

// One byte, taken modulo 4, picks the size: 5 gives index 1, so 192. SM2 is a 256-bit curve, so 0
// and 512 fit neither of the curves used here.
ULONG bits_of(fuzz::Session& s) {
    static constexpr ULONG kBits[] = {256, 192, 0, 512};
    return kBits[s.u8() % 4];
}

// A cipher blob with room for n cipher bytes, allocated to exactly that.
struct CipherBlob {
    // Out fills the block with 0x5A, so CipherLen holds that pattern until someone sets it. Cases
    // 6 and 7 leave it, since there the blob is output; case 8 sets it, since there the library
    // reads the blob.
    explicit CipherBlob(std::size_t n) : out(sizeof(ECCCIPHERBLOB) + n) {}
    ECCCIPHERBLOB* get() { return reinterpret_cast<ECCCIPHERBLOB*>(out.get()); }
    fuzz::Out out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Session s(data, size);
    HAPPLICATION app = s.app();
    HCONTAINER con = s.container(app);
    // Session keys and key agreements share this list, and closed handles stay in it. Case 12 can
    // therefore be given a session key or a closed handle where it expects an agreement.
    std::vector<HANDLE> handles;

    for (int call = 0; call < fuzz::kMaxCalls && s.more(); ++call) {
        // Both blobs are built before the operation is chosen, so a pass reads the public size,
        // the private size and then the selector: bytes 1, 0, 6 give 192, 256 and case 6. Only
        // BitLen is set; the rest of each blob stays zero.
        ECCPUBLICKEYBLOB pub{};
        pub.BitLen = bits_of(s);
        ECCPRIVATEKEYBLOB pri{};
        pri.BitLen = bits_of(s);
        switch (s.u8() % 15) {
            case 0: {
                auto blob = std::make_unique<ECCPUBLICKEYBLOB>();
                (void)SKF_GenECCKeyPair(con, (s.u8() & 1) ? SGD_SM2_1 : 0x00040000, blob.get());
                break;
            }
            case 1: {
                auto p = std::make_unique<ECCPUBLICKEYBLOB>();
                auto k = std::make_unique<ECCPRIVATEKEYBLOB>();
                (void)SKF_GenExtECCKeyPair(s.dev(), (s.u8() & 1) ? SGD_SM2_1 : 0x00040000, p.get(), k.get());
                break;
            }
            case 2: {
                const std::size_t cipher = s.len(200);
                fuzz::Out env(sizeof(ENVELOPEDKEYBLOB) + cipher);
                auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.get());
                blob->ulBits = bits_of(s);
                // The claimed length must match the room allocated after the struct. Left at the
                // 0x5A fill, it would send a reader far past the block, and the sanitizer would
                // report the harness's own mistake.
                blob->ECCCipherBlob.CipherLen = static_cast<ULONG>(cipher);
                (void)SKF_ImportECCKeyPair(con, blob);
                break;
            }
            case 3: {
                // The length first, then a buffer of exactly that length.
                const BOOL sign = s.u8() & 1;
                ULONG len = 0;
                // A refused length query ends the case, but the check after the switch still runs.
                // The second call draws any answers it needs from further input, so they may
                // disagree with the length given first; len then states the buffer's true size.
                if (SKF_ExportPublicKey(con, sign, nullptr, &len) != SAR_OK) break;
                fuzz::Out out(len);
                (void)SKF_ExportPublicKey(con, sign, out.get(), &len);
                break;
            }
            case 4: {
                std::vector<BYTE> digest(s.len(64), 7);
                auto sig = std::make_unique<ECCSIGNATUREBLOB>();
                (void)SKF_ECCSignData(con, digest.data(), static_cast<ULONG>(digest.size()), sig.get());
                break;
            }
            case 5: {
                BYTE digest[32] = {};
                ECCSIGNATUREBLOB sig{};
                (void)SKF_ECCVerify(s.dev(), &pub, digest, sizeof digest, &sig);
                break;
            }
            case 6: {
                CipherBlob out(48);
                HANDLE key = nullptr;
                if (SKF_ECCExportSessionKey(con, SGD_SM4_ECB, &pub, out.get(), &key) == SAR_OK) handles.push_back(key);
                break;
            }
            case 7: {
                std::vector<BYTE> plain(s.len(300), 8);
                // The cipher room equals the plaintext length, so a blob for 20 bytes of plaintext
                // has room for 20 cipher bytes and no more.
                CipherBlob out(plain.size());
                (void)SKF_ExtECCEncrypt(s.dev(), &pub, plain.data(), static_cast<ULONG>(plain.size()), out.get());
                break;
            }
            case 8: {
                const std::size_t n = s.len(300);
                CipherBlob in(n);
                in.get()->CipherLen = static_cast<ULONG>(n);
                // The plaintext buffer is as long as the cipher, and len says so. With the null
                // choice below, the same len goes in without a buffer.
                fuzz::Out plain(n);
                ULONG len = static_cast<ULONG>(n);
                (void)SKF_ExtECCDecrypt(s.dev(), &pri, in.get(), s.u8() & 1 ? plain.get() : nullptr, &len);
                break;
            }
            case 9: {
                BYTE digest[32] = {};
                auto sig = std::make_unique<ECCSIGNATUREBLOB>();
                (void)SKF_ExtECCSign(s.dev(), &pri, digest, sizeof digest, sig.get());
                break;
            }
            case 10: {
                auto temp = std::make_unique<ECCPUBLICKEYBLOB>();
                // The identity has 0 to 40 bytes, so an empty one is tried too.
                std::vector<BYTE> id(s.len(40), 'i');
                HANDLE agreement = nullptr;
                // The agreement handle is kept so that a later pass can finish the exchange in
                // case 12.
                if (SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, temp.get(), id.data(),
                                                     static_cast<ULONG>(id.size()), &agreement) == SAR_OK)
                    handles.push_back(agreement);
                break;
            }
            case 11: {
                auto temp = std::make_unique<ECCPUBLICKEYBLOB>();
                // The long-term key and the temporary key have the same contents, but each has its
                // own blob.
                ECCPUBLICKEYBLOB sponsor_temp = pub;
                BYTE id[16] = {}, sponsor_id[16] = {};
                HANDLE key = nullptr;
                if (SKF_GenerateAgreementDataAndKeyWithECC(con, SGD_SM4_ECB, &pub, &sponsor_temp, temp.get(), id,
                                                           sizeof id, sponsor_id, sizeof sponsor_id, &key) == SAR_OK)
                    handles.push_back(key);
                break;
            }
            case 12: {
                // Without a handle there is nothing to continue, and the modulo below would divide
                // by zero.
                if (handles.empty()) break;
                ECCPUBLICKEYBLOB temp = pub;
                BYTE id[16] = {};
                HANDLE key = nullptr;
                if (SKF_GenerateKeyWithECC(handles[s.u8() % handles.size()], &pub, &temp, id, sizeof id, &key) ==
                    SAR_OK)
                    handles.push_back(key);
                break;
            }
            case 13: {
                ULONG len = static_cast<ULONG>(s.len(64));
                // The buffer is sized before the call, which may change len.
                fuzz::Out shared(len);
                (void)SKF_GenECDHKey(s.dev(), &pub, nullptr, nullptr, &pri, s.u8() & 1 ? shared.get() : nullptr, &len);
                break;
            }
            case 14:
                if (!handles.empty()) (void)SKF_CloseHandle(handles[s.u8() % handles.size()]);
                break;
        }
        // Runs after each pass, also one whose case stopped early or made no call.
        s.check();
    }
    return 0;
}
