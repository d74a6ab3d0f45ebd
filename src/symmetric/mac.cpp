#include "symmetric/mac.h"

#include <algorithm>

#include "channel/caller_memory.h"
#include "channel/exchange.h"

namespace zeph {
namespace {

constexpr std::uint8_t kStart = 0x00, kData = 0x01, kFinish = 0x02;

std::size_t mac_length(std::uint32_t alg) { return alg == 0x00001001 || alg == 0x00001002 ? 8 : 16; }

}  // namespace

err::Code mac_init(Process& p, const void* key, const std::uint8_t param[44], HandleRecord** out) {
    const HandleRecord* k = p.handles.find(key, HandleKind::session_key);
    if (k == nullptr) return err::kInvalidHandle;
    Command cmd(kClaPlain, ins::kMac, 0, kStart, 0);
    cmd.u16(k->key_id).u32(k->alg_id).bytes(param, 44);
    const err::Code rc = exchange(p, k->dev, cmd);
    if (rc != err::kOk) return rc;
    HandleRecord* r = p.handles.create(HandleKind::mac);
    r->key_id = k->key_id;
    r->container_id = k->container_id;
    r->object_id = k->object_id;
    r->alg_id = k->alg_id;
    r->dev = k->dev;
    *out = r;
    return err::kOk;
}

err::Code mac_update(Process& p, const void* mac, const std::uint8_t* data, std::size_t len) {
    const HandleRecord* m = p.handles.find(mac, HandleKind::mac);
    if (m == nullptr) return err::kInvalidHandle;
    // The key chains successive updates, so long data goes as several commands.
    std::size_t x = 0;
    do {
        const std::size_t n = std::min(kMacPiece, len - x);
        Command cmd(kClaPlain, ins::kMac, 0, kData, 0);
        cmd.bytes(data + x, n);
        const err::Code rc = exchange(p, m->dev, cmd);
        if (rc != err::kOk) return rc;
        x += n;
    } while (x < len);
    return err::kOk;
}

err::Code mac_final(Process& p, const void* mac, std::uint8_t* out, ULONG* out_len) {
    const HandleRecord* m = p.handles.find(mac, HandleKind::mac);
    if (m == nullptr) return err::kInvalidHandle;
    const std::size_t len = mac_length(m->alg_id);
    // Without a cell the buffer holds the whole answer, as it always had to.
    CallerOut dest(out, out_len != nullptr ? *out_len : kMacAnswer);
    if (out_len != nullptr) *out_len = static_cast<ULONG>(len);
    if (out == nullptr) return err::kOk;
    // Checked before the finish is sent, so a short buffer leaves the MAC running.
    if (!dest.fits(len)) return err::kBufferTooSmall;
    const Command cmd(kClaPlain, ins::kMac, 0, kFinish, kMacAnswer);
    Reply r;
    const err::Code rc = exchange(p, m->dev, cmd, r);
    if (rc != err::kOk) return rc;
    // An 8-byte MAC may come alone or at the head of the 16 bytes asked for.
    if (r.len != len && r.len != kMacAnswer) return err::kTransport;
    return dest.put(r.data.data(), len);
}

}  // namespace zeph
