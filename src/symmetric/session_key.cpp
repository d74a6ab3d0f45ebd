#include "symmetric/session_key.h"

#include <cstddef>
#include <cstring>

#include "channel/caller_memory.h"
#include "channel/exchange.h"
#include "keys/container.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

constexpr std::size_t kCoord = 64;
constexpr std::size_t kSm2Value = 32;
constexpr std::size_t kHash = 32;
// A wrapped key for a container of neither known type must reach this far.
constexpr std::size_t kMinOtherWrapped = 292;

// The key identifier comes in the first two answer bytes.
err::Code make_key(Process& p, DevHandle dev, const Command& cmd, HandleRecord& r) {
    Reply reply;
    const err::Code rc = exchange(p, dev, cmd, reply);
    if (rc != err::kOk) return rc;
    return answer_id(reply, &r.key_id) ? err::kOk : err::kTransport;
}

}  // namespace

err::Code set_symm_key(Process& p, DevHandle dev, const std::uint8_t key[16], std::uint32_t alg,
                       HandleRecord** out) {
    HandleRecord* r = p.handles.create(HandleKind::session_key);
    Command cmd(kClaPlain, ins::kSetSessionKey, 0, 0, 2);
    cmd.u32(alg).bytes(key, 16);
    const err::Code rc = make_key(p, dev, cmd, *r);
    if (rc != err::kOk) {
        p.handles.destroy(r);
        return rc;
    }
    r->alg_id = alg;
    r->container_id = 0;
    r->object_id = 0;
    r->dev = dev;
    *out = r;
    return err::kOk;
}

err::Code import_session_key(Process& p, const void* container, std::uint32_t alg, const std::uint8_t* wrapped,
                             std::size_t wrapped_len, HandleRecord** out) {
    const HandleRecord* c = p.handles.find(container, HandleKind::container);
    if (c == nullptr) return err::kInvalidHandle;
    std::uint32_t type = 0;
    err::Code rc = container_type(p, *c, &type);
    if (rc != err::kOk) return rc;

    Command cmd(kClaPlain, ins::kImportSessionKey, 0, 0, 2);
    cmd.u16(c->parent_id).u16(c->object_id).u32(alg);
    const CallerIn blob(wrapped, wrapped_len);
    if (type == 1) {
        cmd.bytes(wrapped, wrapped_len);
    } else {
        // CipherLen says how much follows the fixed part; the stated length must cover it.
        std::uint32_t n = 0;
        if (!blob.u32(offsetof(ECCCIPHERBLOB, CipherLen), &n)) return err::kInvalidParam;
        const std::uint8_t* cipher = blob.at(offsetof(ECCCIPHERBLOB, Cipher), n);
        if (cipher == nullptr) return err::kInvalidParam;
        const std::uint8_t* x = wrapped + offsetof(ECCCIPHERBLOB, XCoordinate);
        const std::uint8_t* y = wrapped + offsetof(ECCCIPHERBLOB, YCoordinate);
        if (type == 2) {
            cmd.bytes(x + kCoord - kSm2Value, kSm2Value).bytes(y + kCoord - kSm2Value, kSm2Value);
            cmd.bytes(wrapped + offsetof(ECCCIPHERBLOB, HASH), kHash).bytes(cipher, n);
        } else {
            if (wrapped_len < kMinOtherWrapped) return err::kInvalidParam;
            // Half the cipher length is taken from the end of each coordinate
            // field, which holds at most 64 bytes.
            const std::size_t m = n / 2;
            if (m > kCoord) return err::kInvalidParam;
            cmd.bytes(x + kCoord - m, m).bytes(y + kCoord - m, m).bytes(cipher, n);
        }
    }
    // Wrapped data beyond one command is refused here, before anything goes out.
    if (cmd.overflowed()) return err::kInvalidParam;

    HandleRecord* r = p.handles.create(HandleKind::session_key);
    rc = make_key(p, c->dev, cmd, *r);
    if (rc != err::kOk) {
        p.handles.destroy(r);
        return rc;
    }
    r->alg_id = alg;
    r->container_id = c->object_id;
    r->object_id = c->parent_id;
    r->dev = c->dev;
    *out = r;
    return err::kOk;
}

err::Code close_handle(Process& p, HandleRecord* r) {
    err::Code rc = err::kOk;
    // Hash and agreement handles name no session key on the key: only
    // session-key and MAC handles have one to release.
    if (r->kind == HandleKind::session_key || r->kind == HandleKind::mac) {
        Command cmd(kClaPlain, ins::kRelease, 0, 0, 0);
        cmd.u16(r->key_id);
        rc = exchange(p, r->dev, cmd);
    }
    p.handles.destroy(r);
    return rc;
}

}  // namespace zeph
