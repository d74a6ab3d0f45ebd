#include "symmetric/digest.h"

#include <algorithm>
#include <cstring>

#include "channel/caller_memory.h"
#include "channel/exchange.h"

namespace zeph {
namespace {

constexpr std::uint8_t kStart = 0x00, kData = 0x01, kFinish = 0x02;
constexpr std::size_t kSm2Offset = 32;  // an SM2 value sits in bytes 32..63 of its field

bool with_identity(std::uint32_t alg, std::size_t id_len) { return alg == kAlgSm3 && id_len != 0; }

std::size_t coord_len(const ECCPUBLICKEYBLOB& pub) { return pub.BitLen / 8; }

}  // namespace

bool digest_start_acceptable(std::uint32_t alg, const ECCPUBLICKEYBLOB* pub, const std::uint8_t* id,
                             std::size_t id_len) {
    if (!with_identity(alg, id_len)) return true;
    if (id == nullptr) return false;
    std::size_t need = 4 + 4;
    if (pub != nullptr) {
        // The key goes in the SM2 placement, which holds a 256-bit value
        // alone: a 192-bit one would lose its last 8 bytes, a longer one
        // run past its field.
        if (pub->BitLen != 256) return false;
        need += 2 + 2 * coord_len(*pub);
    }
    return id_len <= Command::kMaxData && need + id_len <= Command::kMaxData;
}

err::Code digest_init(Process& p, DevHandle dev, std::uint32_t alg, const ECCPUBLICKEYBLOB* pub,
                      const std::uint8_t* id, std::size_t id_len, HandleRecord** out) {
    Command cmd(kClaPlain, ins::kDigest, 0, kStart, 0);
    cmd.u32(alg);
    if (with_identity(alg, id_len)) {
        if (pub != nullptr) {
            const std::size_t n = coord_len(*pub);
            cmd.u16(static_cast<std::uint16_t>(pub->BitLen));
            cmd.bytes(pub->XCoordinate + kSm2Offset, n).bytes(pub->YCoordinate + kSm2Offset, n);
        }
        cmd.u32(static_cast<std::uint32_t>(id_len)).bytes(id, id_len);
    }
    if (cmd.overflowed()) return err::kInvalidParam;
    const err::Code rc = exchange(p, dev, cmd);
    if (rc != err::kOk || out == nullptr) return rc;
    HandleRecord* r = p.handles.create(HandleKind::hash);
    r->alg_id = alg;
    r->dev = dev;
    *out = r;
    return err::kOk;
}

err::Code digest_update(Process& p, const void* hash, const std::uint8_t* data, std::size_t len) {
    const HandleRecord* h = p.handles.find(hash, HandleKind::hash);
    if (h == nullptr) return err::kInvalidHandle;
    for (std::size_t x = 0; x < len; x += kDigestPiece) {
        const std::size_t n = std::min(kDigestPiece, len - x);
        Command cmd(kClaPlain, ins::kDigest, 0, kData, 0);
        cmd.bytes(data + x, n);
        const err::Code rc = exchange(p, h->dev, cmd);
        if (rc != err::kOk) return rc;
    }
    return err::kOk;
}

err::Code digest_final(Process& p, const void* hash, std::uint8_t* out, ULONG* out_len) {
    const HandleRecord* h = p.handles.find(hash, HandleKind::hash);
    if (h == nullptr) return err::kInvalidHandle;
    const std::size_t len = h->alg_id == kAlgSha1 ? 20 : 32;
    if (out == nullptr) {
        if (out_len != nullptr) *out_len = static_cast<ULONG>(len);
        return err::kOk;
    }
    // Checked before the finish is sent, so a short buffer leaves the digest running.
    CallerOut dest(out, out_len != nullptr ? *out_len : len);
    if (!dest.fits(len)) {
        *out_len = static_cast<ULONG>(len);
        return err::kBufferTooSmall;
    }
    const Command cmd(kClaPlain, ins::kDigest, 0, kFinish, static_cast<std::uint16_t>(len + 4));
    Reply r;
    const err::Code rc = exchange(p, h->dev, cmd, r);
    if (rc != err::kOk) return rc;
    // The answer is the digest length then the digest; anything else is not trusted.
    ReplyReader in(r);
    const std::uint32_t stated = in.u32();
    const std::uint8_t* digest = in.bytes(len);
    if (!in.ok() || in.left() != 0 || stated != len) return err::kTransport;
    if (const err::Code put = dest.put(digest, len); put != err::kOk) return put;
    if (out_len != nullptr) *out_len = static_cast<ULONG>(len);
    return err::kOk;
}

}  // namespace zeph
