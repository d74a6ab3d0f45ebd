// The API boundary against a sound key: the input picks the export, the
// lengths the caller states and the inner length fields of the blobs it
// hands in. Every output buffer is exactly its stated size with an unmapped
// page behind it, and every input blob ends at one, so a byte written or read
// past them is a crash. The bar: nothing past the stated sizes, a success
// never claims more than was stated, and every refusal is an error code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "support/fake_platform.h"
#include "support/guarded.h"
#include "support/vk_inprocess.h"
#include "zephskf/skf.h"

namespace {

using zeph::test::Guarded;
using Bytes = std::vector<std::uint8_t>;

LPSTR s(const char* t) { return const_cast<LPSTR>(t); }

void require(bool ok) {
    if (!ok) __builtin_trap();
}

// The key and its objects, built once: key generation is far slower than a call.
struct Rig {
    std::unique_ptr<vkey::VirtualBus> bus = zeph::test::vk::make_bus(1);
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER sm2 = nullptr;
    HCONTAINER rsa = nullptr;
    HANDLE sm4 = nullptr;

    Rig() {
        zeph::test::install_fakes_with(std::make_unique<zeph::test::vk::BusRef>(*bus));
        char names[256] = {};
        ULONG size = sizeof names;
        require(SKF_EnumDev(1, names, &size) == 0);
        require(SKF_ConnectDev(names, &dev) == 0);
        require(ExterAuth(dev, nullptr) == 1);
        require(SKF_CreateApplication(dev, s("APP"), s("ADMIN1"), 5, s("123456"), 3, 0xFF, &app) == 0);
        ULONG retry = 0;
        require(SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry) == 0);
        require(SKF_CreateFile(app, s("F"), 1000, 0xFF, 0xFF) == 0);
        Bytes data(1000, 0x61);
        require(SKF_WriteFile(app, s("F"), 0, data.data(), 1000) == 0);
        require(SKF_CreateContainer(app, s("SM2"), &sm2) == 0);
        ECCPUBLICKEYBLOB epub{};
        require(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &epub) == 0);
        require(SKF_CreateContainer(app, s("RSA"), &rsa) == 0);
        RSAPUBLICKEYBLOB rpub{};
        require(SKF_GenRSAKeyPair(rsa, 1024, &rpub) == 0);
        BYTE key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        require(SKF_SetSymmKey(dev, key, SGD_SM4_ECB, &sm4) == 0);
    }
    // The process state lets go of the bus before the bus goes.
    ~Rig() { zeph::test::install_fakes(); }
};

class Input {
public:
    Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
    bool more() const { return pos_ < n_; }
    std::uint8_t u8() { return pos_ < n_ ? d_[pos_++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8()) << (8 * i);
        return v;
    }
    // A length up to max, the edges more often than the middle.
    std::size_t len(std::size_t max) {
        const std::uint8_t k = u8();
        const std::size_t v = (k & 0x80) ? (static_cast<std::size_t>(k & 0x7F) << 8 | u8()) : k;
        return max == 0 ? 0 : v % (max + 1);
    }
    Bytes bytes(std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = u8();
        return b;
    }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// One export writing into a caller's buffer: a size query (no buffer) or a
// buffer of exactly the stated size. A success fits what was stated.
template <class Call>
void out_call(Input& in, std::size_t max, Call call) {
    const bool query = (in.u8() & 0x0F) == 0;
    const ULONG stated = static_cast<ULONG>(in.len(max));
    if (query) {
        ULONG len = stated;
        (void)call(nullptr, &len);
        return;
    }
    Guarded out(stated);
    ULONG len = stated;
    if (call(out.get(), &len) == 0) require(len <= stated);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    Input in(data, size);
    for (int call = 0; call < 8 && in.more(); ++call) {
        switch (in.u8() % 10) {
            case 0: {
                const ULONG offset = static_cast<ULONG>(in.len(1100));
                const ULONG want = static_cast<ULONG>(in.len(1200));
                out_call(in, 1300, [&](BYTE* out, ULONG* len) {
                    return SKF_ReadFile(rig.app, s("F"), offset, want, out, len);
                });
                break;
            }
            case 1: {
                const std::uint8_t which = in.u8() % 4;
                out_call(in, 64, [&](BYTE* out, ULONG* len) {
                    LPSTR list = reinterpret_cast<LPSTR>(out);
                    if (which == 0) return SKF_EnumFiles(rig.app, list, len);
                    if (which == 1) return SKF_EnumContainer(rig.app, list, len);
                    if (which == 2) return SKF_EnumApplication(rig.dev, list, len);
                    return SKF_EnumDev(1, list, len);
                });
                break;
            }
            case 2: {
                // Only commands that change nothing on the key: device
                // information and a challenge. Lc and T come from the input.
                const std::uint8_t ins = (in.u8() & 1) ? 0x04 : 0x50;
                const std::size_t lc = in.len(40);
                Bytes cmd = {0x80, ins, 0, 0, static_cast<std::uint8_t>(in.u8() % 48), 0, in.u8(), in.u8()};
                const Bytes rest = in.bytes(lc);
                cmd.insert(cmd.end(), rest.begin(), rest.end());
                Guarded record(cmd);
                out_call(in, 400, [&](BYTE* out, ULONG* len) {
                    return SKF_Transmit(rig.dev, record.get(), static_cast<ULONG>(record.size()), out, len);
                });
                break;
            }
            case 3: {
                Guarded digest(in.bytes(in.len(120)));
                out_call(in, 300, [&](BYTE* out, ULONG* len) {
                    return SKF_RSASignData(rig.rsa, digest.get(), static_cast<ULONG>(digest.size()), out, len);
                });
                break;
            }
            case 4: {
                HCONTAINER c = (in.u8() & 1) ? rig.sm2 : rig.rsa;
                const BOOL sign = in.u8() & 1;
                out_call(in, 300, [&](BYTE* out, ULONG* len) { return SKF_ExportPublicKey(c, sign, out, len); });
                break;
            }
            case 5: {
                const ULONG alg = (in.u8() & 1) ? SGD_SM3 : SGD_SHA1;
                Guarded msg(in.bytes(in.len(300)));
                out_call(in, 40, [&](BYTE* out, ULONG* len) {
                    HANDLE h = nullptr;
                    if (SKF_DigestInit(rig.dev, alg, nullptr, nullptr, 0, &h) != 0) return ULONG{1};
                    const ULONG rc = SKF_Digest(h, msg.get(), static_cast<ULONG>(msg.size()), out, len);
                    SKF_CloseHandle(h);
                    return rc;
                });
                break;
            }
            case 6: {
                // A wrapped key whose CipherLen says anything at all.
                HCONTAINER c = (in.u8() & 1) ? rig.sm2 : rig.rsa;
                Bytes blob = in.bytes(in.len(400));
                if (blob.size() >= offsetof(ECCCIPHERBLOB, Cipher)) {
                    const std::uint32_t cipher_len = (in.u8() & 1) ? in.u32() : static_cast<std::uint32_t>(in.len(300));
                    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipher_len, 4);
                }
                Guarded wrapped(blob);
                HANDLE key = nullptr;
                const ULONG rc = SKF_ImportSessionKey(c, SGD_SM4_ECB, wrapped.get(), static_cast<ULONG>(wrapped.size()), &key);
                require((rc == 0) == (key != nullptr));
                if (key != nullptr) SKF_CloseHandle(key);
                break;
            }
            case 7: {
                const ULONG n = static_cast<ULONG>(in.len(600));
                Guarded out(n);
                (void)SKF_GenRandom(rig.dev, out.get(), n);
                break;
            }
            case 8: {
                BLOCKCIPHERPARAM param{};
                param.PaddingType = in.u8() & 1;
                const bool encrypt = in.u8() & 1;
                Guarded msg(in.bytes(in.len(100)));
                if ((encrypt ? SKF_EncryptInit(rig.sm4, param) : SKF_DecryptInit(rig.sm4, param)) != 0) break;
                out_call(in, 140, [&](BYTE* out, ULONG* len) {
                    const ULONG n = static_cast<ULONG>(msg.size());
                    return encrypt ? SKF_Encrypt(rig.sm4, msg.get(), n, out, len)
                                   : SKF_Decrypt(rig.sm4, msg.get(), n, out, len);
                });
                break;
            }
            case 9: {
                // Closing a MAC lets go of its key on the key: each MAC has its own.
                BYTE raw[16] = {};
                HANDLE key = nullptr;
                if (SKF_SetSymmKey(rig.dev, raw, SGD_SM4_ECB, &key) != 0) break;
                BLOCKCIPHERPARAM param{};
                HANDLE mac = nullptr;
                if (SKF_MacInit(key, &param, &mac) != 0) {
                    SKF_CloseHandle(key);
                    break;
                }
                Guarded msg(in.bytes(16 * in.len(6)));
                out_call(in, 40, [&](BYTE* out, ULONG* len) {
                    return SKF_Mac(mac, msg.get(), static_cast<ULONG>(msg.size()), out, len);
                });
                SKF_CloseHandle(mac);
                SKF_CloseHandle(key);
                break;
            }
        }
    }
    return 0;
}
