// A malicious key behind RSA: key generation in a container and outside,
// imports in plain and enveloped, the temporary key slot, signing, raw
// operations, session-key export and verification, and random numbers.
#include <vector>

#include "fuzz_session.h"

using namespace zeph;

namespace {

// One input byte, taken modulo 5, picks the size: byte 7 gives index 2, so 512. An input that has
// run out reads as 0 and gives 1024.
ULONG bits_of(fuzz::Session& s) {
    static constexpr ULONG kBits[] = {1024, 2048, 512, 0, 2056};
    return kBits[s.u8() % 5];
}

}  // namespace

// The selector, the sizes and flags, and the key's answers are all drawn from one cursor in s. A
// read added to or dropped from a case therefore shifts the meaning of the bytes after it, and a
// saved input takes another path. Opening the application and the container uses none of these
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Session s(data, size);
    HAPPLICATION app = s.app();
    HCONTAINER con = s.container(app);
    // Session-key handles from case 7, for case 11 to close. Closing does not take a handle out of
    // the list, so a later pick can pass a closed one again.
    std::vector<HANDLE> keys;

    // The input is tested only between calls. If it runs out within a call, that call still
    // finishes, with zeros for the choices left.
    for (int call = 0; call < fuzz::kMaxCalls && s.more(); ++call) {
        switch (s.u8() % 13) {
            case 0: {
                auto blob = std::make_unique<RSAPUBLICKEYBLOB>();
                (void)SKF_GenRSAKeyPairMORV(con, bits_of(s), s.u8() & 1, blob.get());
                break;
            }
            case 1: {
                auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
                (void)SKF_GenExtRSAKey(s.dev(), bits_of(s), blob.get());
                break;
            }
            case 2: {
                auto blob = std::make_unique<RSAPRIVATEKEYBLOB>();
                blob->BitLen = bits_of(s);
                (void)SKF_ImportRSAKeySeparate(con, blob.get(), s.u8() & 1, s.u8() % 5);
                break;
            }
            case 3: {
                // The two lengths are independent and may be 0. For the first, bytes 0x81 0x2C
                // give 300, while 0x81 0x2D give 301, which len wraps to 0.
                std::vector<BYTE> wrapped(s.len(300), 1), env(s.len(1200), 2);
                (void)SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()),
                                           env.data(), static_cast<ULONG>(env.size()));
                break;
            }
            case 4: {
                const ULONG n = static_cast<ULONG>(s.len(1100));
                fuzz::Out out(n);
                (void)SKF_GenRandom(s.dev(), out.get(), n);
                break;
            }
            case 5: {
                // The signature buffer holds what the sign command may answer.
                BYTE digest[36] = {};
                fuzz::Out sig(260);
                ULONG len = 260;
                (void)SKF_RSASignData(con, digest, sizeof digest, s.u8() & 1 ? sig.get() : nullptr, &len);
                break;
            }
            case 6: {
                BYTE in[128] = {};
                fuzz::Out out(256);
                ULONG len = 256;
                (void)SKF_ExtKeyOperation(con, s.u8(), s.u8(), s.u8(), in, sizeof in, out.get(), &len);
                break;
            }
            case 7: {
                auto pub = std::make_unique<RSAPUBLICKEYBLOB>();
                // The remainder caps the size at 2048 bits, so the buffer below has at most 256
                // bytes. 2056 becomes 7, and 7 / 8 leaves a length of 0; the other sizes pass
                // unchanged.
                pub->BitLen = bits_of(s) % 2049;
                fuzz::Out out(pub->BitLen / 8);
                ULONG len = pub->BitLen / 8;
                HANDLE key = nullptr;
                // key starts null and is kept only if the call succeeds and has set it, so a
                // success without a handle adds nothing to the list.
                if (SKF_RSAExportSessionKey(con, SGD_SM4_ECB, pub.get(), s.u8() & 1 ? out.get() : nullptr, &len,
                                            &key) == SAR_OK &&
                    key != nullptr)
                    keys.push_back(key);
                break;
            }
            case 8: {
                auto pub = std::make_unique<RSAPUBLICKEYBLOB>();
                pub->BitLen = bits_of(s) % 2049;
                // The input length is chosen apart from the modulus size, so the two need not
                // agree.
                std::vector<BYTE> in(s.len(300), 3);
                fuzz::Out out(pub->BitLen / 8);
                ULONG len = pub->BitLen / 8;
                (void)SKF_ExtRSAPubKeyOperation(s.dev(), pub.get(), in.data(), static_cast<ULONG>(in.size()),
                                                s.u8() & 1 ? out.get() : nullptr, &len);
                break;
            }
            case 9: {
                auto pri = std::make_unique<RSAPRIVATEKEYBLOB>();
                pri->BitLen = bits_of(s) % 2049;
                std::vector<BYTE> in(s.len(300), 4);
                fuzz::Out out(pri->BitLen / 8);
                ULONG len = pri->BitLen / 8;
                (void)SKF_ExtRSAPriKeyOperation(s.dev(), pri.get(), in.data(), static_cast<ULONG>(in.size()),
                                                s.u8() & 1 ? out.get() : nullptr, &len);
                break;
            }
            case 10: {
                auto pub = std::make_unique<RSAPUBLICKEYBLOB>();
                // Just these two sizes, so sig has the full modulus length, 128 or 256 bytes. The
                // digest has 1 to 101 bytes and is never empty.
                pub->BitLen = (s.u8() & 1) ? 1024 : 2048;
                std::vector<BYTE> digest(1 + s.len(100), 5), sig(pub->BitLen / 8, 6);
                (void)SKF_RSAVerify(s.dev(), pub.get(), digest.data(), static_cast<ULONG>(digest.size()), sig.data(),
                                    static_cast<ULONG>(sig.size()));
                break;
            }
            case 11:
                // The empty test also keeps the modulo from dividing by zero.
                if (!keys.empty()) (void)SKF_CloseHandle(keys[s.u8() % keys.size()]);
                break;
            case 12: {
                auto blob = std::make_unique<RSAPUBLICKEYBLOB>();
                (void)SKF_GenRSAKeyPair(con, bits_of(s), blob.get());
                break;
            }
        }
        // A break above leaves only the switch, so this runs after failed calls too.
        s.check();
    }
    return 0;
}
