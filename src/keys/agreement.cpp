/*
 * Builds the commands for the three steps of an SM2 key agreement and for a 192-bit ECDH, and
 * turns the key's answers into keys and handles. The sponsor calls agreement_start, passes its
 * temporary key to the other side, and later gives the agreement handle to agreement_finish; the
 * responder needs agreement_respond alone. Both sides end with a session key handle. Lengths and
 * key widths are checked before a command is built, and a handle record is created only once the
 * answer has been parsed, so a failure leaves no record behind. gen_ecdh_key creates no handle and
 * returns the shared bytes directly.
 */
#include <cstring>

#include "channel/exchange.h"
#include "keys/ecc.h"

namespace zeph {
namespace {

using ecc::Placement;

// Two bytes of bit length, then X and Y: 2 + 2 * 32 = 66 bytes for 256 bits.
constexpr std::size_t wire_key_len(std::uint32_t bits) { return 2 + 2 * (bits / 8); }

// The agreement commands carry every key in the SM2 placement, which holds a
// 256-bit value alone: a 192-bit one would lose its last 8 bytes.
bool sm2_key(const ECCPUBLICKEYBLOB& k) { return k.BitLen == ecc::kBitsSm2; }

// Lc of a command with these parts, without overflowing: false when it
// exceeds one command.
bool fits_command(std::size_t fixed, ULONG a, ULONG b = 0) {
    // Each subtraction runs only after the test before it has shown that it cannot wrap. Adding a
    // and b first could wrap in 32 bits and let a huge length pass.
    const std::size_t max = Command::kMaxData;
    return fixed <= max && a <= max - fixed && b <= max - fixed - a;
}

}  // namespace

err::Code agreement_start(Process& p, const HandleRecord& container, ULONG alg, ECCPUBLICKEYBLOB* temp,
                          const BYTE* id, ULONG id_len, HANDLE* agreement) {
    // The 12 fixed bytes are two 16-bit ids, the algorithm and the id length.
    if (!fits_command(12, id_len)) return err::kInvalidParam;
    Command cmd(kClaPlain, ins::kAgreementStart, 0, 0, 72);
    cmd.u16(container.parent_id).u16(container.object_id).u32(alg).u32(id_len).bytes(id, id_len);
    Reply r;
    const err::Code rc = exchange(p, container.dev, cmd, r);
    if (rc != err::kOk) return rc;
    ECCPUBLICKEYBLOB key{};
    std::size_t used = 0;
    // Parsed into a local key, so that *temp stays untouched if the agreement id after it is
    // missing. For a 256-bit key, used is 66 and the id is bytes 66 to 69.
    if (!ecc::read_wire_key(r.data.data(), r.len, Placement::sm2, &key, &used)) return err::kTransport;
    ReplyReader in(r);
    in.skip(used);
    const std::uint8_t* agreement_id = in.bytes(4);
    if (agreement_id == nullptr) return err::kTransport;
    *temp = key;
    // Handed out only now: a failed call leaves the caller's cell as it was.
    HandleRecord* rec = p.handles.create(HandleKind::agreement);
    rec->alg_id = alg;
    // The names shift here: the record's object_id holds the container's parent id and
    // container_id the container's own. agreement_finish sends them in that order, which matches
    // parent_id, object_id in the start command.
    rec->container_id = container.object_id;
    rec->object_id = container.parent_id;
    rec->dev = container.dev;
    std::memcpy(&rec->agreement_id, agreement_id, 4);  // opaque, sent back as it came
    *agreement = rec;
    return err::kOk;
}

err::Code agreement_respond(Process& p, const HandleRecord& container, ULONG alg, const ECCPUBLICKEYBLOB& sponsor,
                            const ECCPUBLICKEYBLOB& sponsor_temp, ECCPUBLICKEYBLOB* temp, const BYTE* id,
                            ULONG id_len, const BYTE* sponsor_id, ULONG sponsor_id_len, HANDLE* key) {
    if (!sm2_key(sponsor) || !sm2_key(sponsor_temp)) return err::kInvalidParam;
    // 8 bytes of ids and algorithm, two keys of 66 and two length fields make 148; the two party
    // ids share what is left of the command.
    const std::size_t fixed = 8 + wire_key_len(sponsor.BitLen) + wire_key_len(sponsor_temp.BitLen) + 4 + 4;
    if (!fits_command(fixed, sponsor_id_len, id_len)) return err::kInvalidParam;

    Command cmd(kClaPlain, ins::kAgreementRespond, 0, 0, 72);
    cmd.u16(container.parent_id).u16(container.object_id).u32(alg);
    ecc::append_wire_key(cmd, sponsor, Placement::sm2);
    ecc::append_wire_key(cmd, sponsor_temp, Placement::sm2);
    // The sponsor's id goes first, then the caller's own, the reverse of the parameter order.
    cmd.u32(sponsor_id_len).bytes(sponsor_id, sponsor_id_len);
    cmd.u32(id_len).bytes(id, id_len);
    Reply r;
    const err::Code rc = exchange(p, container.dev, cmd, r);
    if (rc != err::kOk) return rc;
    ECCPUBLICKEYBLOB mine{};
    std::size_t used = 0;
    if (!ecc::read_wire_key(r.data.data(), r.len, Placement::sm2, &mine, &used)) return err::kTransport;
    ReplyReader in(r);
    in.skip(used);
    // A truncated answer shows only in in.ok(), so key_id must not be used before that check.
    const std::uint16_t key_id = in.u16();
    if (!in.ok()) return err::kTransport;
    *temp = mine;
    HandleRecord* rec = p.handles.create(HandleKind::session_key);
    rec->key_id = key_id;
    rec->container_id = container.object_id;
    rec->object_id = container.parent_id;
    rec->alg_id = alg;
    rec->dev = container.dev;
    *key = rec;
    return err::kOk;
}

// The algorithm and device come from the agreement record, so the caller cannot change them
// between the steps. The record is only read: its handle stays registered after the session key is
// made.
err::Code agreement_finish(Process& p, const HandleRecord& agreement, const ECCPUBLICKEYBLOB& responder,
                           const ECCPUBLICKEYBLOB& responder_temp, const BYTE* id, ULONG id_len, HANDLE* key) {
    if (!sm2_key(responder) || !sm2_key(responder_temp)) return err::kInvalidParam;
    // Here the 8 bytes are the two ids and the 4-byte agreement id, and one id length follows the
    // keys: 8 + 66 + 66 + 4 = 144.
    const std::size_t fixed = 8 + wire_key_len(responder.BitLen) + wire_key_len(responder_temp.BitLen) + 4;
    if (!fits_command(fixed, id_len)) return err::kInvalidParam;

    Command cmd(kClaPlain, ins::kAgreementFinish, 0, 0, 4);
    cmd.u16(agreement.object_id).u16(agreement.container_id).bytes(&agreement.agreement_id, 4);
    ecc::append_wire_key(cmd, responder, Placement::sm2);
    ecc::append_wire_key(cmd, responder_temp, Placement::sm2);
    cmd.u32(id_len).bytes(id, id_len);
    Reply r;
    const err::Code rc = exchange(p, agreement.dev, cmd, r);
    if (rc != err::kOk) return rc;
    std::uint16_t key_id = 0;
    if (!answer_id(r, &key_id)) return err::kTransport;
    HandleRecord* rec = p.handles.create(HandleKind::session_key);
    rec->key_id = key_id;
    rec->object_id = agreement.object_id;
    rec->container_id = agreement.container_id;
    rec->alg_id = agreement.alg_id;
    rec->dev = agreement.dev;
    *key = rec;
    return err::kOk;
}

err::Code gen_ecdh_key(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB& peer, const ECCPRIVATEKEYBLOB& pri,
                       BYTE* shared, ULONG* shared_len) {
    constexpr std::size_t n = 24;
    constexpr ULONG kShared = 2 * n;
    if (peer.BitLen != ecc::kBits192) return err::kTransport;
    // A size query: it reports 48 bytes without sending a command or looking at the private key.
    // shared_len is written unconditionally and must not be null.
    if (shared == nullptr) {
        *shared_len = kShared;
        return err::kOk;
    }
    if (*shared_len < kShared) return err::kInvalidParam;
    if (pri.BitLen != ecc::kBits192) return err::kTransport;

    Command cmd(kClaPlain, ins::kEcdh, 0, ecc::kSelector192, 2 * n + 4);
    cmd.u16(ecc::kBits192);
    // Right placement puts the 24 value bytes at 40 to 63 of the 64-byte field.
    cmd.bytes(ecc::get(peer.XCoordinate, Placement::right, n), n);
    cmd.bytes(ecc::get(peer.YCoordinate, Placement::right, n), n);
    cmd.u16(ecc::kBits192);
    cmd.bytes(ecc::get(pri.PrivateKey, Placement::right, n), n);
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    // A shorter answer is refused before the copy, leaving the caller's buffer and length as they
    // were; of a longer one, the first 48 bytes are taken.
    if (r.len < kShared) return err::kTransport;
    std::memcpy(shared, r.data.data(), kShared);
    *shared_len = kShared;
    return err::kOk;
}

}  // namespace zeph
