/*
 * Runs elliptic-curve operations on an attached device: each function packs its arguments into a
 * Command, sends it with exchange and unpacks the Reply into the caller's blob. Signing with a
 * container's own key names that key by the container's identifiers. The other operations take a
 * key blob, load it with import_tmp_ecc_key and then send a command that does not name the key, so
 * the load must come directly before its use. The curve, found from BitLen or the container type,
 * sets the coordinate width, the placement inside blob fields and the answer layout. Lengths are
 * checked before anything is sent, and answers before they are copied out.
 */
#include <cstring>

#include "channel/caller_memory.h"
#include "channel/exchange.h"
#include "keys/container.h"
#include "keys/ecc.h"

namespace zeph {
namespace {

using ecc::Curve;
using ecc::Placement;

// The container's two 16-bit identifiers go ahead of the digest: 4 + 508 = 512.
constexpr std::size_t kMaxSignDigest = 508;       // the sign command's request area holds 512 bytes
constexpr ULONG kMaxSm2Plain = 3900;
constexpr ULONG kMaxExtSignData = 3800;
// 1 + 32 + 32 + 32 = 97, so the cipher proper starts at offset 97.
constexpr std::size_t kSm2CipherOverhead = 97;    // one unused byte, X, Y, HASH
// The same layout behind a two-byte identifier: 2 + 97 = 99.
constexpr std::size_t kSm2SessionOverhead = 99;   // key identifier, one unused byte, X, Y, HASH
constexpr std::uint16_t kPrivateKeyWord = 0x0040;
// An SM2 cipher is as long as what it wraps: a session key's 16 bytes.
constexpr std::size_t kSessionKeyLen = 16;

// rs holds r and then s, c.n bytes each, and the caller must have checked that the answer has 2 *
// c.n bytes. The blob fields can be wider than c.n, so clearing first leaves zeros around the
// placed values.
void fill_signature(ECCSIGNATUREBLOB* sig, const Curve& c, const std::uint8_t* rs) {
    std::memset(sig, 0, sizeof *sig);
    ecc::put(sig->r, c.placement, rs, c.n);
    ecc::put(sig->s, c.placement, rs + c.n, c.n);
}

// X and Y of a cipher blob, cleared first; the HASH is zero unless given.
void fill_cipher_head(ECCCIPHERBLOB* out, const Curve& c, const std::uint8_t* xy, const std::uint8_t* hash) {
    std::memset(out->XCoordinate, 0, sizeof out->XCoordinate);
    std::memset(out->YCoordinate, 0, sizeof out->YCoordinate);
    std::memset(out->HASH, 0, sizeof out->HASH);
    ecc::put(out->XCoordinate, c.placement, xy, c.n);
    ecc::put(out->YCoordinate, c.placement, xy + c.n, c.n);
    if (hash != nullptr) std::memcpy(out->HASH, hash, ecc::kHash);
}

}  // namespace

// Only the blob that mode selects has to be given: kLoadPublic reads pub, and every other mode
// reads pri. The selector decides both the command parameter and where in the blob fields the key
// bytes are found.
err::Code import_tmp_ecc_key(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB* pub, const ECCPRIVATEKEYBLOB* pri,
                             std::uint8_t selector, int mode) {
    const bool public_key = mode == kLoadPublic;
    if ((public_key && pub == nullptr) || (!public_key && pri == nullptr)) {
        p.debug_null("_SKF_ImportTmpECCKey");
        return err::kInvalidParam;
    }
    const Placement pl = selector == ecc::kSelectorSm2 ? Placement::sm2 : Placement::right;
    Command cmd(kClaPlain, ins::kEccImport, 0x80, selector, 0);
    if (public_key) {
        const std::size_t n = pub->BitLen / 8;
        // Must precede the reads below, which take n bytes from each coordinate field with n
        // straight from the caller's BitLen.
        if (!ecc::fits(pl, n)) return err::kInvalidParam;
        cmd.u16(static_cast<std::uint16_t>(pub->BitLen)).u16(0x0000);
        cmd.bytes(ecc::get(pub->XCoordinate, pl, n), n);
        cmd.bytes(ecc::get(pub->YCoordinate, pl, n), n);
    } else {
        const std::size_t n = pri->BitLen / 8;
        cmd.u16(static_cast<std::uint16_t>(pri->BitLen)).u16(kPrivateKeyWord);
        if (selector == ecc::kSelectorSm2) {
            // For SM2 the key is always 32 bytes, taken from the second half of a 64-byte span,
            // whatever BitLen says.
            cmd.bytes(pri->PrivateKey + 32, 32);
        } else {
            // Without this check 32 - n would wrap around. A shorter key is sent first and zeros
            // fill it up to 32 bytes: a BitLen of 192 gives 24 key bytes and 8 zeros.
            if (n > 32) return err::kInvalidParam;
            cmd.bytes(ecc::get(pri->PrivateKey, Placement::right, n), n).zeros(32 - n);
        }
    }
    return exchange(p, dev, cmd);
}

// The container type is asked for first because it gives the curve, and so the width at which the
// answer is split into r and s. On failure sig is left untouched.
err::Code ecc_sign_data(Process& p, const HandleRecord& container, const BYTE* digest, ULONG len,
                        ECCSIGNATUREBLOB* sig) {
    if (len > kMaxSignDigest) return err::kInvalidParam;
    std::uint32_t type = 0;
    err::Code rc = container_type(p, container, &type);
    if (rc != err::kOk) return rc;
    const Curve c = ecc::curve_of_container_type(type);
    Command cmd(kClaPlain, ins::kEccSign, 0, 0, 68);
    cmd.u16(container.parent_id).u16(container.object_id).bytes(digest, len);
    Reply r;
    rc = exchange(p, container.dev, cmd, r);
    if (rc != err::kOk) return rc;
    if (r.len < 2 * c.n) return err::kTransport;
    fill_signature(sig, c, r.data.data());
    return err::kOk;
}

err::Code ecc_verify(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB& pub, const BYTE* data, ULONG len,
                     const ECCSIGNATUREBLOB& sig) {
    Curve c{};
    if (!ecc::curve_of_bits(pub.BitLen, &c)) return err::kInvalidParam;
    // The signature travels behind the data in the same command, so its r and s take 2 * c.n bytes
    // of the room: 64 for a 32-byte curve.
    if (len > Command::kMaxData - 2 * c.n) return err::kInvalidParam;
    err::Code rc = import_tmp_ecc_key(p, dev, &pub, nullptr, c.selector, kLoadPublic);
    if (rc != err::kOk) return rc;
    Command cmd(kClaPlain, ins::kEccVerify, 0, 0, 0);
    cmd.bytes(data, len);
    cmd.bytes(ecc::get(sig.r, c.placement, c.n), c.n);
    cmd.bytes(ecc::get(sig.s, c.placement, c.n), c.n);
    return exchange(p, dev, cmd);
}

// Two keys are involved: the loaded public key and the container named in the command. The answer
// brings the new session key's identifier together with its wrapped form, which go to a new handle
// and to out.
err::Code ecc_export_session_key(Process& p, const HandleRecord& container, ULONG alg, const ECCPUBLICKEYBLOB& pub,
                                 ECCCIPHERBLOB* out, HANDLE* session_key) {
    Curve c{};
    if (!ecc::curve_of_bits(pub.BitLen, &c)) return err::kInvalidParam;
    err::Code rc = import_tmp_ecc_key(p, container.dev, &pub, nullptr, c.selector, kLoadPublic);
    if (rc != err::kOk) return rc;

    const bool sm2 = c.selector == ecc::kSelectorSm2;
    const std::uint16_t le = sm2 ? 135 : 136;
    Command cmd(kClaPlain, ins::kEccExportSessionKey, 0, 0, le);
    cmd.u16(container.parent_id).u16(container.object_id).u32(alg);
    Reply r;
    rc = exchange(p, container.dev, cmd, r);
    if (rc != err::kOk) return rc;
    // Short answers would underflow CipherLen. The caller states no size for
    // the blob: more cipher than the session key makes is refused, not written.
    const std::size_t need = sm2 ? kSm2SessionOverhead : 2 + 4 * c.n;
    const std::size_t most = sm2 ? kSm2SessionOverhead + kSessionKeyLen : le;
    std::uint16_t key_id = 0;
    if (r.len < need || r.len > most || !answer_id(r, &key_id)) return err::kTransport;

    // Created only after the answer has passed its checks, so a failed call leaves no handle
    // behind.
    HandleRecord* rec = p.handles.create(HandleKind::session_key);
    *session_key = rec;
    rec->alg_id = alg;
    rec->key_id = key_id;
    // The record sits one level below the container: the container's own identifier goes into
    // container_id and its parent's into object_id. The session key's own identifier is in key_id.
    rec->container_id = container.object_id;
    rec->object_id = container.parent_id;
    rec->dev = container.dev;
    const std::uint8_t* a = r.data.data();
    if (sm2) {
        fill_cipher_head(out, c, a + 3, a + 3 + 2 * c.n);
        // A full answer of 115 bytes gives 115 - 99 = 16 bytes of cipher.
        out->CipherLen = static_cast<ULONG>(r.len - kSm2SessionOverhead);
        std::memcpy(out->Cipher, a + kSm2SessionOverhead, r.len - kSm2SessionOverhead);
    } else {
        fill_cipher_head(out, c, a + 2, nullptr);
        out->CipherLen = static_cast<ULONG>(2 * c.n);
        // Outside SM2 the answer is the identifier, a point and a cipher of the same size as the
        // point, with no HASH: 2 + 64 + 64 = 130 bytes for a 32-byte curve.
        std::memcpy(out->Cipher, a + 2 + 2 * c.n, 2 * c.n);
    }
    return err::kOk;
}

// No size is passed for out, so the caller must provide room for len bytes in Cipher.
err::Code ext_ecc_encrypt(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB& pub, const BYTE* plain, ULONG len,
                          ECCCIPHERBLOB* out) {
    Curve c{};
    if (!ecc::curve_of_bits(pub.BitLen, &c)) return err::kInvalidParam;
    const bool sm2 = c.selector == ecc::kSelectorSm2;
    // SM2 takes any length up to its limit, while the other curves take exactly one block of two
    // coordinates.
    if (sm2 ? len > kMaxSm2Plain : len != 2 * c.n) return err::kInvalidParam;
    // The cipher comes back in one answer.
    const std::size_t answer_len = sm2 ? len + kSm2CipherOverhead : 2 * c.n + len;
    if (answer_len > ecc::kMaxAnswerData) return err::kInvalidParam;

    err::Code rc = import_tmp_ecc_key(p, dev, &pub, nullptr, c.selector, kLoadPublic);
    if (rc != err::kOk) return rc;
    // Equals answer_len in both cases, since outside SM2 len is 2 * c.n. The limits above keep it
    // within 16 bits.
    Command cmd(kClaPlain, ins::kEccEncrypt, 0, 0, static_cast<std::uint16_t>(sm2 ? len + 97 : 2 * len));
    cmd.bytes(plain, len);
    Reply r;
    rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    if (r.len < answer_len) return err::kTransport;
    const std::uint8_t* a = r.data.data();
    if (sm2) {
        fill_cipher_head(out, c, a + 1, a + 1 + 2 * c.n);
        std::memcpy(out->Cipher, a + kSm2CipherOverhead, len);
    } else {
        fill_cipher_head(out, c, a, nullptr);
        std::memcpy(out->Cipher, a + 2 * c.n, len);
    }
    out->CipherLen = len;
    return err::kOk;
}

err::Code ext_ecc_decrypt(Process& p, DevHandle dev, const ECCPRIVATEKEYBLOB& pri, const ECCCIPHERBLOB& cipher,
                          BYTE* plain, ULONG* plain_len) {
    Curve c{};
    if (!ecc::curve_of_bits(pri.BitLen, &c)) return err::kInvalidParam;
    const ULONG len = cipher.CipherLen;
    // Without plain_len the caller is taken to have room for len bytes.
    CallerOut dest(plain, plain_len != nullptr ? *plain_len : len);
    // A null plain asks for the size only: CipherLen is reported and the device is not contacted.
    if (plain == nullptr) {
        if (plain_len != nullptr) *plain_len = len;
        return err::kOk;
    }
    const bool sm2 = c.selector == ecc::kSelectorSm2;
    const std::size_t head = 2 * c.n + (sm2 ? ecc::kHash : 0);
    // Subtracting head from the limit, instead of adding it to len, keeps a huge CipherLen from
    // wrapping the sum. For a 32-byte SM2 curve head is 64 + 32 = 96.
    if (len > Command::kMaxData - head || len > ecc::kMaxAnswerData) return err::kInvalidParam;
    if (!dest.fits(len)) {
        *plain_len = len;
        return err::kBufferTooSmall;
    }

    // Comes after the size checks, so a call that fails them never sends the private key to the
    // device.
    err::Code rc = import_tmp_ecc_key(p, dev, nullptr, &pri, c.selector, kLoadPrivate);
    if (rc != err::kOk) return rc;
    Command cmd(kClaPlain, ins::kEccDecrypt, 0, 0, static_cast<std::uint16_t>(len));
    cmd.bytes(ecc::get(cipher.XCoordinate, c.placement, c.n), c.n);
    cmd.bytes(ecc::get(cipher.YCoordinate, c.placement, c.n), c.n);
    // Sent as X, Y, HASH, cipher, without the unused byte that precedes X in an encryption answer.
    if (sm2) cmd.bytes(cipher.HASH, ecc::kHash);
    cmd.bytes(cipher.Cipher, len);
    Reply r;
    rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    // An empty plaintext comes back without answer data.
    if (r.len != len) return err::kTransport;
    (void)dest.put(r.data.data(), len);
    if (plain_len != nullptr) *plain_len = len;
    return err::kOk;
}

// Signs with a private key the caller supplies, where ecc_sign_data uses the one in a container.
// sig is written only once a long enough answer has arrived.
err::Code ext_ecc_sign(Process& p, DevHandle dev, const ECCPRIVATEKEYBLOB& pri, const BYTE* data, ULONG len,
                       ECCSIGNATUREBLOB* sig) {
    if (len > kMaxExtSignData) return err::kInvalidParam;
    Curve c{};
    if (!ecc::curve_of_bits(pri.BitLen, &c)) return err::kInvalidParam;
    if (len > Command::kMaxData) return err::kInvalidParam;
    err::Code rc = import_tmp_ecc_key(p, dev, nullptr, &pri, c.selector, kLoadPrivate);
    if (rc != err::kOk) return rc;
    Command cmd(kClaPlain, ins::kEccExtSign, 0, 0, 64);
    cmd.bytes(data, len);
    Reply r;
    rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    if (r.len < 2 * c.n) return err::kTransport;
    fill_signature(sig, c, r.data.data());
    return err::kOk;
}

}  // namespace zeph
