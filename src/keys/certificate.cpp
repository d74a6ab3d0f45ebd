/*
 * Moves a container's certificate to and from the key in chunks, each command naming the
 * container, the key pair (sign_flag) and a 16-bit offset. Writing announces the total length
 * first; reading asks for it first, then checks the caller's buffer before fetching any data.
 * Either transfer stops at the first failed exchange.
 */
#include "keys/certificate.h"

#include <algorithm>
#include <cstring>

#include "channel/caller_memory.h"
#include "channel/exchange.h"

namespace zeph {

err::Code import_certificate(Process& p, const HandleRecord& c, std::uint8_t sign_flag, const std::uint8_t* cert,
                             std::size_t len) {
    Command start(kClaPlain, ins::kCertWriteStart, sign_flag, 0, 0);
    // The cast keeps the full length only because the caller has limited len to 0xFFFF.
    start.u16(c.parent_id).u16(c.object_id).u16(static_cast<std::uint16_t>(len));
    err::Code rc = exchange(p, c.dev, start);
    // 5000 bytes go out as 2031, 2031 and 938 at offsets 0, 2031 and 4062. A length of 0 sends the
    // start command alone.
    for (std::size_t off = 0; rc == err::kOk && off < len; off += kCertWriteChunk) {
        const std::size_t n = std::min(kCertWriteChunk, len - off);
        Command chunk(kClaPlain, ins::kCertWriteChunk, sign_flag, 0, 0);
        chunk.u16(c.parent_id).u16(c.object_id).u16(static_cast<std::uint16_t>(off)).bytes(cert + off, n);
        rc = exchange(p, c.dev, chunk);
    }
    return rc;
}

err::Code export_certificate(Process& p, const HandleRecord& c, std::uint8_t sign_flag, std::uint8_t* cert,
                             ULONG* len) {
    Command query(kClaPlain, ins::kCertLength, sign_flag, 0, 0);
    query.u16(c.parent_id).u16(c.object_id);
    Reply r;
    const err::Code rc = exchange(p, c.dev, query, r);
    ReplyReader in(r);
    std::size_t total = rc == err::kOk ? in.u16() : 0;
    // An answer without the two length bytes is no empty certificate.
    if (rc == err::kOk && !in.ok()) {
        if (len != nullptr) *len = 0;
        return err::kTransport;
    }
    // Without a cell the export refuses a buffer, so one is here only with its size.
    CallerOut dest(cert, len != nullptr ? *len : 0);
    // Must follow the construction of dest, which takes the buffer size from this same cell. A
    // failed query stores 0.
    if (len != nullptr) *len = static_cast<std::uint32_t>(total);
    if (cert == nullptr || rc != err::kOk) return rc;
    if (!dest.fits(total)) return err::kBufferTooSmall;

    for (std::size_t off = 0; off < total; off += kCertReadChunk) {
        const std::size_t n = std::min(kCertReadChunk, total - off);
        Command read(kClaPlain, ins::kCertReadChunk, sign_flag, 0, static_cast<std::uint16_t>(n));
        read.u16(c.parent_id).u16(c.object_id).u16(static_cast<std::uint16_t>(off));
        Reply chunk;
        chunk.len = 0;
        const err::Code crc = exchange(p, c.dev, read, chunk);
        if (crc != err::kOk) return crc;
        // Offsets advance by the requested size, so a short chunk would leave a gap in the
        // certificate.
        if (chunk.len != n) return err::kReadFile;
        if (const err::Code put = dest.put(chunk.data.data(), n, off); put != err::kOk) return put;
    }
    return err::kOk;
}

}  // namespace zeph
