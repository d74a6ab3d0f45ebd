#include <cstring>

#include "channel/caller_memory.h"
#include "channel/exchange.h"
#include "keys/rsa.h"

namespace zeph {
namespace {

// The temporary slot takes a private-key blob; a public key fills only its
// first three fields, which sit where RSAPUBLICKEYBLOB has them.
err::Code load_public(Process& p, DevHandle dev, const RSAPUBLICKEYBLOB& pub) {
    RSAPRIVATEKEYBLOB blob{};
    blob.AlgID = pub.AlgID;
    blob.BitLen = pub.BitLen;
    std::memcpy(blob.Modulus, pub.Modulus, sizeof blob.Modulus);
    std::memcpy(blob.PublicExponent, pub.PublicExponent, sizeof blob.PublicExponent);
    return import_tmp_rsa_key(p, dev, &blob, kPartPublic);
}

// Sends a container private-key command and hands its answer over into the
// caller's buffer of *out_len bytes (without a cell: of the size the query
// reports). An answer that does not fit reports its length, nothing written.
err::Code container_key_op(Process& p, const HandleRecord& c, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                           std::uint16_t le, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                           ULONG* out_len) {
    CallerOut dest(out, out_len != nullptr ? *out_len : kSignatureSize);
    Command cmd(kClaPlain, ins, p1, p2, le);
    cmd.u16(c.parent_id).u16(c.object_id).bytes(in, len);
    Reply r;  // an answer without data gives an empty result
    const err::Code rc = exchange(p, c.dev, cmd, r);
    if (rc != err::kOk) return rc;
    if (r.len > le) return err::kTransport;  // more than the command asked for
    if (out_len != nullptr) *out_len = static_cast<std::uint32_t>(r.len);
    return dest.put(r.data.data(), r.len);
}

// A raw operation on the temporary slot: exactly n answer bytes.
err::Code raw_op(Process& p, DevHandle dev, std::uint8_t ins, std::size_t n, const std::uint8_t* in, std::size_t len,
                 Reply& r) {
    Command cmd(kClaPlain, ins, 0, 0, static_cast<std::uint16_t>(n));
    cmd.bytes(in, len);
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    return r.len == n ? err::kOk : err::kTransport;
}

}  // namespace

err::Code rsa_sign_data(Process& p, const HandleRecord& c, const std::uint8_t* data, std::size_t len,
                        std::uint8_t* out, ULONG* out_len) {
    if (out == nullptr) {
        // The length is reported without asking the key, whatever its size.
        if (out_len != nullptr) *out_len = kSignatureSize;
        return err::kOk;
    }
    return container_key_op(p, c, ins::kRsaSign, 0x01, 0x00, kSignatureRoom, data, len, out, out_len);
}

err::Code ext_key_operation(Process& p, const HandleRecord& c, std::uint8_t mode, std::uint8_t key_selector,
                            std::uint8_t operation, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                            ULONG* out_len) {
    if (out == nullptr) {
        if (out_len != nullptr) *out_len = kSignatureSize;
        return err::kOk;
    }
    const std::uint8_t ins = operation == 1 ? ins::kRsaPrivateOp : ins::kRsaSign;
    const std::uint8_t p2 = mode == 1 ? 0x00 : 0x01;
    return container_key_op(p, c, ins, key_selector, p2, kPrivateOpRoom, in, len, out, out_len);
}

err::Code rsa_export_session_key(Process& p, const HandleRecord& c, std::uint32_t alg, const RSAPUBLICKEYBLOB& pub,
                                 std::uint8_t* out, ULONG* out_len, void** session) {
    const std::size_t n = pub.BitLen / 8;
    CallerOut dest(out, out_len != nullptr ? *out_len : n);
    auto report_n = [&] {
        if (out_len != nullptr) *out_len = static_cast<std::uint32_t>(n);
    };
    if (out == nullptr) {
        report_n();
        return err::kOk;
    }
    // Refused before the key makes a session key the caller could not receive.
    if (!dest.fits(n)) {
        report_n();
        return err::kBufferTooSmall;
    }
    if (c.dev == nullptr) {
        p.debug_null("_SKF_ImportTmpRSAKey");
        return err::kInvalidParam;
    }
    err::Code rc = load_public(p, c.dev, pub);
    if (rc != err::kOk) return rc;

    Command cmd(kClaPlain, ins::kRsaExportSessionKey, 0, 0, static_cast<std::uint16_t>(n + 2));
    cmd.u16(c.parent_id).u16(c.object_id).u32(alg);
    Reply r;
    rc = exchange(p, c.dev, cmd, r);
    // The session key's identifier, then the key wrapped under pub.
    ReplyReader in(r);
    const std::uint16_t key_id = in.u16();
    const std::uint8_t* wrapped = in.bytes(n);
    if (rc == err::kOk && (!in.ok() || in.left() != 0)) rc = err::kTransport;
    if (rc != err::kOk) {
        report_n();
        return rc;
    }
    if (session != nullptr) {
        HandleRecord* key = p.handles.create(HandleKind::session_key);
        key->alg_id = alg;
        key->key_id = key_id;
        key->container_id = c.object_id;
        key->object_id = c.parent_id;
        key->dev = c.dev;
        *session = key;
    }
    (void)dest.put(wrapped, n);
    report_n();
    return err::kOk;
}

err::Code ext_rsa_public_op(Process& p, DevHandle dev, const RSAPUBLICKEYBLOB& pub, const std::uint8_t* in,
                            std::size_t len, std::uint8_t* out, ULONG* out_len) {
    const std::size_t n = pub.BitLen / 8;
    CallerOut dest(out, out_len != nullptr ? *out_len : n);
    if (out != nullptr && !dest.fits(n)) {
        *out_len = static_cast<std::uint32_t>(n);
        return err::kBufferTooSmall;
    }
    err::Code rc = load_public(p, dev, pub);
    if (rc != err::kOk) return rc;
    Reply r;
    rc = raw_op(p, dev, ins::kRsaRawPublic, n, in, len, r);
    if (rc != err::kOk) return rc;
    if (out != nullptr) (void)dest.put(r.data.data(), n);
    if (out_len != nullptr) *out_len = static_cast<std::uint32_t>(n);
    return err::kOk;
}

err::Code ext_rsa_private_op(Process& p, DevHandle dev, const RSAPRIVATEKEYBLOB& key, const std::uint8_t* in,
                             std::size_t len, std::uint8_t* out, ULONG* out_len) {
    const std::size_t n = key.BitLen / 8;
    CallerOut dest(out, out_len != nullptr ? *out_len : n);
    if (out == nullptr || !dest.fits(n)) {
        if (out_len != nullptr) *out_len = static_cast<std::uint32_t>(n);
        return out == nullptr ? err::kOk : err::kBufferTooSmall;
    }
    err::Code rc = import_tmp_rsa_key(p, dev, &key, kPartAll);
    if (rc != err::kOk) return rc;
    Reply r;
    rc = raw_op(p, dev, ins::kRsaRawPrivate, n, in, len, r);
    if (rc != err::kOk) return rc;
    (void)dest.put(r.data.data(), n);
    if (out_len != nullptr) *out_len = static_cast<std::uint32_t>(n);
    return err::kOk;
}

err::Code rsa_verify(Process& p, DevHandle dev, const RSAPUBLICKEYBLOB& pub, const std::uint8_t* data,
                     std::size_t len, const std::uint8_t* sig, std::size_t sig_len) {
    const std::size_t n = pub.BitLen / 8;
    err::Code rc = load_public(p, dev, pub);
    if (rc != err::kOk) return rc;
    Reply r;
    rc = raw_op(p, dev, ins::kRsaRawPublic, n, sig, sig_len, r);
    if (rc != err::kOk) return rc;

    // The whole block, padding included: an unchecked padding lets
    // low-exponent signatures be forged.
    const std::uint8_t* b = r.data.data();
    const std::size_t sep = n - len - 1;
    bool good = b[0] == 0x00 && b[1] == 0x01 && b[sep] == 0x00;
    for (std::size_t i = 2; i < sep; ++i) good = good && b[i] == 0xFF;
    good = good && std::memcmp(b + sep + 1, data, len) == 0;
    return good ? err::kOk : err::kFail;
}

}  // namespace zeph
