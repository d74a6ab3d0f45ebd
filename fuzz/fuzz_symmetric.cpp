// A malicious key behind the symmetric services: session keys in plain and
// wrapped, block encryption and decryption across calls, digests and MACs.
// Output buffers are sized as the library's own length answers say.
#include <vector>

#include "fuzz_session.h"

using namespace zeph;

namespace {

// Each field takes one byte, in this order: bytes 1, 0, 1 give a 16-byte IV, padding type 0 and
// 128 feedback bits. The fields are not matched to the key's algorithm, so ECB may come with an
// IV. The IV bytes themselves stay zero.
BLOCKCIPHERPARAM param_of(fuzz::Session& s) {
    BLOCKCIPHERPARAM p{};
    p.IVLen = (s.u8() & 1) ? 16 : 0;
    p.PaddingType = s.u8() & 1;
    p.FeedBitLen = (s.u8() & 1) ? 128 : 0;
    return p;
}

// Asks for the output length, then runs the call into a buffer of exactly that.
template <class Call>
void sized(Call call) {
    // got is kept apart from len so that the second answer can be held against the first. If the
    // query says 32 and the call then reports 48, the run traps; 16 would pass. A length of 0
    // still gives a non-null pointer, so the second call is not taken for another query.
    ULONG len = 0;
    if (call(nullptr, &len) != SAR_OK) return;
    fuzz::Out out(len);
    ULONG got = len;
    if (call(out.get(), &got) == SAR_OK && got > len) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Session s(data, size);
    HAPPLICATION app = s.app();
    HCONTAINER con = s.container(app);
    // One list for each kind of handle, so that a call gets the kind it works on. Closed handles
    // stay listed and can be picked again.
    std::vector<HANDLE> keys, hashes, macs;
    // An empty list gives null and reads no input. Otherwise one byte is read: 7 with three
    // handles picks index 1. How later bytes are understood thus depends on which earlier calls
    // succeeded.
    auto pick = [&](std::vector<HANDLE>& v) -> HANDLE { return v.empty() ? nullptr : v[s.u8() % v.size()]; };
    const std::uint32_t algs[] = {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_CFB, SGD_SM4_OFB, SGD_SM4_MAC};

    for (int call = 0; call < fuzz::kMaxCalls && s.more(); ++call) {
        const std::uint8_t op = s.u8() % 16;
        // The key and the data are drawn before the switch, even for operations that use neither.
        // In the first pass there is no key yet, so bytes 0, 5, 1 mean case 0, five bytes of data
        // and SGD_SM4_CBC.
        HANDLE key = pick(keys);
        std::vector<BYTE> in(s.len(5000), 0x33);
        const ULONG n = static_cast<ULONG>(in.size());
        switch (op) {
            case 0: {
                BYTE value[16] = {};
                HANDLE h = nullptr;
                if (SKF_SetSymmKey(s.dev(), value, algs[s.u8() % 5], &h) == SAR_OK) keys.push_back(h);
                break;
            }
            case 1: {
                HANDLE h = nullptr;
                if (SKF_ImportSessionKey(con, algs[s.u8() % 5], in.data(), n, &h) == SAR_OK) keys.push_back(h);
                break;
            }
            case 2:
                // Nothing makes this come before the update and final calls, so those also run on
                // keys that were never initialised or were set up for the other direction.
                if (key) (void)(s.u8() & 1 ? SKF_EncryptInit(key, param_of(s)) : SKF_DecryptInit(key, param_of(s)));
                break;
            case 3:
                // The query and the real call get the same data, as the lambda captures it once
                // for both.
                if (key) sized([&](BYTE* out, ULONG* len) { return SKF_EncryptUpdate(key, in.data(), n, out, len); });
                break;
            case 4:
                if (key) sized([&](BYTE* out, ULONG* len) { return SKF_DecryptUpdate(key, in.data(), n, out, len); });
                break;
            case 5:
                if (key) sized([&](BYTE* out, ULONG* len) { return SKF_EncryptFinal(key, out, len); });
                break;
            case 6:
                if (key) sized([&](BYTE* out, ULONG* len) { return SKF_DecryptFinal(key, out, len); });
                break;
            case 7:
                if (key) {
                    // Room for the data, a block held back by an earlier update and the final block.
                    fuzz::Out out(n + 32);
                    ULONG len = static_cast<ULONG>(n + 32);
                    (void)(s.u8() & 1 ? SKF_Encrypt(key, in.data(), n, out.get(), &len)
                                      : SKF_Decrypt(key, in.data(), n, out.get(), &len));
                }
                break;
            case 8: {
                ECCPUBLICKEYBLOB pub{};
                pub.BitLen = 256;
                BYTE id[16] = {'1'};
                HANDLE h = nullptr;
                // One choice governs the public key, the identity and its length, so they are
                // given together or not at all. The hash is chosen separately, so SHA-1 may come
                // with an identity as well.
                const bool with_id = s.u8() & 1;
                if (SKF_DigestInit(s.dev(), (s.u8() & 1) ? SGD_SM3 : SGD_SHA1, with_id ? &pub : nullptr,
                                   with_id ? id : nullptr, with_id ? sizeof id : 0, &h) == SAR_OK)
                    hashes.push_back(h);
                break;
            }
            case 9:
                if (HANDLE h = pick(hashes)) (void)SKF_DigestUpdate(h, in.data(), n);
                break;
            case 10:
                if (HANDLE h = pick(hashes)) sized([&](BYTE* out, ULONG* len) { return SKF_DigestFinal(h, out, len); });
                break;
            case 11:
                if (HANDLE h = pick(hashes)) {
                    // 32 bytes hold an SM3 digest exactly; a SHA-1 digest needs 20.
                    fuzz::Out out(32);
                    ULONG len = 32;
                    (void)SKF_Digest(h, in.data(), n, out.get(), &len);
                }
                break;
            case 12:
                if (key) {
                    BLOCKCIPHERPARAM p = param_of(s);
                    HANDLE h = nullptr;
                    // The MAC handle is made from a key that may have any of the five algorithms,
                    // not just SGD_SM4_MAC.
                    if (SKF_MacInit(key, &p, &h) == SAR_OK) macs.push_back(h);
                }
                break;
            case 13:
                // Rounds the length down to whole 16-byte blocks: 50 becomes 48, and anything
                // under 16 becomes 0.
                if (HANDLE h = pick(macs)) (void)SKF_MacUpdate(h, in.data(), n - n % 16);
                break;
            case 14:
                if (HANDLE h = pick(macs)) {
                    // One SM4 block, 16 bytes, is the room for the MAC on both paths.
                    fuzz::Out out(16);
                    ULONG len = 16;
                    (void)(s.u8() & 1 ? SKF_MacFinal(h, out.get(), &len)
                                      : SKF_Mac(h, in.data(), n - n % 16, out.get(), &len));
                }
                break;
            case 15: {
                // An odd first byte picks keys. If it is even, a second byte is read: odd picks
                // hashes, even picks macs.
                std::vector<HANDLE>& v = (s.u8() & 1) ? keys : (s.u8() & 1) ? hashes : macs;
                if (HANDLE h = pick(v)) (void)SKF_CloseHandle(h);
                break;
            }
        }
        // The return inside sized leaves only that helper, so a refused length query is checked
        // here too.
        s.check();
    }
    return 0;
}
