/*
 * Makes, imports and exports elliptic-curve key pairs by building commands for the key and moving
 * bytes between its packed answers and the fixed-width blobs callers use. The two generators pick
 * the curve from the algorithm identifier, while import and export ask the container for its type
 * and derive the coordinate placement from that. Import is an ordered sequence: unwrapping yields
 * a session-key identifier, the import command refers to it, and the session key is then released.
 * Export also serves RSA containers, so the blob it writes depends on the container type.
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

// Returned by both generators, before anything is sent, for an algorithm curve_of_alg does not
// know.
constexpr ULONG kUnsupportedAlg = 0xFFFFFFFF;
// P1 of the generate command when the pair goes back to the caller; generation in a container
// sends 0 there.
constexpr std::uint8_t kExternal = 0x80;

bool curve_of_alg(ULONG alg, Curve* c) {
    if (alg == SGD_SM2_1) return ecc::curve_of_bits(ecc::kBitsSm2, c);
    if (alg == ZEPH_ECC192) return ecc::curve_of_bits(ecc::kBits192, c);
    return false;
}

// The unwrap command's cipher part and the import command's public key sit
// in the SM2 placement for an SM2 container, right-aligned otherwise.
Placement placement_of_type(std::uint32_t type) { return type == 2 ? Placement::sm2 : Placement::right; }

// The outcome is dropped on purpose: this is cleanup, and the caller reports the result of the
// import instead.
void release_session_key(Process& p, DevHandle dev, std::uint16_t key_id) {
    Command cmd(kClaPlain, ins::kRelease, 0, 0, 0);
    cmd.u16(key_id);
    (void)exchange(p, dev, cmd);
}

}  // namespace

// The pair is made in the container and only its public half is copied out. The blob is first
// touched after the length check, so a failed call leaves it as it was.
err::Code gen_ecc_key_pair(Process& p, const HandleRecord& container, ULONG alg, ECCPUBLICKEYBLOB* blob) {
    Curve c{};
    if (!curve_of_alg(alg, &c)) return kUnsupportedAlg;
    // The 192-bit curve's answer carries 52 bytes of which 48 are X and Y.
    Command cmd(kClaPlain, ins::kEccGenerate, 0, c.selector, c.selector == ecc::kSelectorSm2 ? 64 : 52);
    cmd.u16(container.parent_id).u16(container.object_id).u16(static_cast<std::uint16_t>(c.bits));
    Reply r;
    const err::Code rc = exchange(p, container.dev, cmd, r);
    if (rc != err::kOk) return rc;
    // Only a short answer is refused: the 52 bytes of the 192-bit curve pass against 2 * 24 = 48,
    // and the last four are ignored.
    if (r.len < 2 * c.n) return err::kTransport;
    std::memset(blob, 0, ecc::kPubBlob);
    blob->BitLen = c.bits;
    ecc::put(blob->XCoordinate, Placement::right, r.data.data(), c.n);
    ecc::put(blob->YCoordinate, Placement::right, r.data.data() + c.n, c.n);
    return err::kOk;
}

// No container takes part, so the command carries no identifiers and the private key comes back in
// the reply beside the public one.
err::Code gen_ext_ecc_key_pair(Process& p, DevHandle dev, ULONG alg, ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri) {
    Curve c{};
    if (!curve_of_alg(alg, &c)) return kUnsupportedAlg;
    Command cmd(kClaPlain, ins::kEccGenerate, kExternal, c.selector, c.selector == ecc::kSelectorSm2 ? 192 : 72);
    cmd.u16(static_cast<std::uint16_t>(c.bits));
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    // X, Y and the private key lie back to back, c.n bytes each: at 0, 32 and 64 for SM2, at 0, 24
    // and 48 for the 192-bit curve.
    if (r.len < 3 * c.n) return err::kTransport;
    std::memset(pub, 0, ecc::kPubBlob);
    std::memset(pri, 0, sizeof *pri);
    pub->BitLen = c.bits;
    pri->BitLen = c.bits;
    ecc::put(pub->XCoordinate, Placement::right, r.data.data(), c.n);
    ecc::put(pub->YCoordinate, Placement::right, r.data.data() + c.n, c.n);
    ecc::put(pri->PrivateKey, Placement::right, r.data.data() + 2 * c.n, c.n);
    return err::kOk;
}

// The blob holds a wrapped session key and a private key encrypted under it. Both go to the key as
// they are; nothing is decrypted on the host.
err::Code import_ecc_key_pair(Process& p, const HandleRecord& container, const ENVELOPEDKEYBLOB& blob) {
    // Any other width would move bytes outside the 64-byte fields.
    if (!ecc::valid_bits(blob.ulBits)) return err::kInvalidParam;
    const std::size_t n = blob.ulBits / 8;

    std::uint32_t type = 0;
    err::Code rc = container_type(p, container, &type);
    if (rc != err::kOk) return rc;
    const Placement pl = placement_of_type(type);
    const bool with_hash = type == 2;
    const ECCCIPHERBLOB& wrapped = blob.ECCCipherBlob;

    // Checked before the cipher is read: it must fit one command.
    const std::size_t fixed = 8 + 2 * n + (with_hash ? ecc::kHash : 0);
    // The fixed 8 bytes are two 2-byte identifiers and the 4-byte algorithm; a 256-bit SM2 blob
    // adds 64 for X and Y, then the hash. Comparing CipherLen with the room left, not adding it to
    // fixed, keeps a huge length from wrapping round the limit.
    if (wrapped.CipherLen > Command::kMaxData - fixed) return err::kInvalidParam;

    // A local record only, never entered in the handle table, so no handle has to be destroyed
    // later.
    HandleRecord session{};
    {
        Command cmd(kClaPlain, ins::kUnwrap, 0x01, 0x00, 2);
        cmd.u16(container.parent_id).u16(container.object_id).u32(blob.ulSymmAlgID);
        cmd.bytes(ecc::get(wrapped.XCoordinate, pl, n), n);
        cmd.bytes(ecc::get(wrapped.YCoordinate, pl, n), n);
        // For SM2 the hash goes between the point and the cipher; other containers get no hash at
        // all.
        if (with_hash) cmd.bytes(wrapped.HASH, ecc::kHash);
        cmd.bytes(wrapped.Cipher, wrapped.CipherLen);
        Reply r;
        rc = exchange(p, container.dev, cmd, r);
        if (rc != err::kOk) return rc;
        std::uint16_t key_id = 0;
        if (!answer_id(r, &key_id)) return err::kTransport;
        session.kind = HandleKind::session_key;
        session.alg_id = blob.ulSymmAlgID;
        session.key_id = key_id;
        session.container_id = container.object_id;
        session.object_id = container.parent_id;
        session.dev = container.dev;
    }

    Command cmd(kClaPlain, ins::kEccImport, 0x00, type == 2 ? ecc::kSelectorSm2 : ecc::kSelector192, 0);
    cmd.u16(container.parent_id).u16(container.object_id).u32(blob.Version).u32(blob.ulSymmAlgID);
    cmd.u16(session.key_id).u16(static_cast<std::uint16_t>(blob.ulBits));
    // The encrypted private key is sent as its whole field whatever the curve, while X and Y are
    // cut to n bytes.
    cmd.bytes(blob.cbEncryptedPriKey, sizeof blob.cbEncryptedPriKey);
    cmd.bytes(ecc::get(blob.PubKey.XCoordinate, pl, n), n);
    cmd.bytes(ecc::get(blob.PubKey.YCoordinate, pl, n), n);
    rc = exchange(p, container.dev, cmd);

    // The unwrapped key is of no use once the pair is in; none is left behind.
    release_session_key(p, session.dev, session.key_id);
    return rc;
}

err::Code export_public_key(Process& p, const HandleRecord& container, BOOL sign, BYTE* out, ULONG* out_len) {
    std::uint32_t type = 0;
    err::Code rc = container_type(p, container, &type);
    if (rc != err::kOk) return rc;
    const ULONG size = type == 2 ? ecc::kPubBlob : ecc::kRsaPubBlob;
    // A size query still asks the key for the container type, so it can fail like a real export.
    if (out == nullptr) {
        if (out_len != nullptr) *out_len = size;
        return err::kOk;
    }
    // The caller sized the buffer by an earlier query; the type may have changed
    // since. What is written is an RSA blob or an ECC blob, whatever the query said.
    const ULONG written = type == 1 ? ecc::kRsaPubBlob : ecc::kPubBlob;
    CallerOut dest(out, out_len != nullptr ? *out_len : written);
    // Checked before the export command, so a buffer that is too small costs no further exchange.
    if (!dest.fits(written)) {
        *out_len = written;
        return err::kBufferTooSmall;
    }

    Command cmd(kClaPlain, ins::kExportPublicKey, static_cast<std::uint8_t>(sign), 0, static_cast<std::uint16_t>(size));
    cmd.u16(container.parent_id).u16(container.object_id);
    Reply r;
    rc = exchange(p, container.dev, cmd, r);
    if (rc != err::kOk) {
        if (out_len != nullptr) *out_len = size;
        return rc;
    }
    ReplyReader in(r);
    const std::uint16_t bits = in.u16();
    if (!in.ok()) return err::kTransport;
    if (type == 1) {
        // The key makes 1024- and 2048-bit pairs only; any other size is a
        // corrupt answer that callers would size their buffers by.
        if (bits != 1024 && bits != 2048) return err::kTransport;
        const std::size_t n = bits / 8u;
        const std::uint8_t* modulus = in.bytes(n);
        const std::uint8_t* exponent = in.bytes(MAX_RSA_EXPONENT_LEN);
        if (!in.ok()) return err::kTransport;
        RSAPUBLICKEYBLOB blob{};
        blob.BitLen = bits;
        // The modulus is right-aligned: 128 bytes of a 1024-bit key land at 128 to 255 of the
        // 256-byte field, behind zeros.
        std::memcpy(blob.Modulus + MAX_RSA_MODULUS_LEN - n, modulus, n);
        std::memcpy(blob.PublicExponent, exponent, MAX_RSA_EXPONENT_LEN);
        rc = dest.put(&blob, sizeof blob);
    } else {
        const Placement pl = placement_of_type(type);
        ECCPUBLICKEYBLOB blob{};
        std::size_t used = 0;
        // Parsing restarts at the first byte of the reply; the bit length read above serves only
        // the RSA branch.
        if (!ecc::read_wire_key(r.data.data(), r.len, pl, &blob, &used)) return err::kTransport;
        rc = dest.put(&blob, sizeof blob);
    }
    if (rc == err::kOk && out_len != nullptr) *out_len = written;
    return rc;
}

}  // namespace zeph
