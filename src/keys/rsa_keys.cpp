/*
 * Generates RSA key pairs on the key and imports them, either component by component or as an
 * encrypted envelope. The key addresses a private key as one packed image, while callers use a
 * blob of fixed-width fields; the layout table links the two and drives both the reading and the
 * writing of components. Container functions send the parent and object identifiers, whereas the
 * temporary slot is chosen by P1 alone and holds its key for later commands. Multi-step imports
 * open with a start command, then send pieces at 16-bit offsets, and stop at the first error.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "channel/exchange.h"
#include "frame/secret.h"
#include "keys/rsa.h"
#include "keys/rsa_image.h"

namespace zeph {

namespace rsa_image {

// Offsets are a running sum of the lengths, so the image has no gaps. With n = 256 and h = 128 the
// components start at 0, 256, 260, 516, 644, 772, 900 and 1028 and end at 1156; with n = 128 and h
// = 64 the private exponent starts at 132 and the first prime at 260. The order of the three
// arrays must stay in step, and part_range relies on it too.
std::array<Component, kComponents> layout(std::size_t n, std::size_t h) {
    const std::size_t fields[kComponents] = {offsetof(RSAPRIVATEKEYBLOB, Modulus),
                                             offsetof(RSAPRIVATEKEYBLOB, PublicExponent),
                                             offsetof(RSAPRIVATEKEYBLOB, PrivateExponent),
                                             offsetof(RSAPRIVATEKEYBLOB, Prime1),
                                             offsetof(RSAPRIVATEKEYBLOB, Prime2),
                                             offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent),
                                             offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent),
                                             offsetof(RSAPRIVATEKEYBLOB, Coefficient)};
    // Widths are those of the blob fields and do not change with the key size. source and target
    // use width less length to find the right-aligned bytes: a 64-byte prime starts 64 bytes into
    // its 128-byte field.
    const std::size_t widths[kComponents] = {MAX_RSA_MODULUS_LEN,     MAX_RSA_EXPONENT_LEN,    MAX_RSA_MODULUS_LEN,
                                             MAX_RSA_MODULUS_LEN / 2, MAX_RSA_MODULUS_LEN / 2, MAX_RSA_MODULUS_LEN / 2,
                                             MAX_RSA_MODULUS_LEN / 2, MAX_RSA_MODULUS_LEN / 2};
    const std::size_t lengths[kComponents] = {n, MAX_RSA_EXPONENT_LEN, n, h, h, h, h, h};
    std::array<Component, kComponents> out{};
    std::size_t off = 0;
    for (std::size_t i = 0; i < kComponents; ++i) {
        out[i] = Component{fields[i], widths[i], off, lengths[i]};
        off += lengths[i];
    }
    return out;
}

// The indexes follow the order in layout: modulus and public exponent, then the private exponent,
// then the five CRT values. A selector that is not listed is not refused but selects all eight, as
// kPartAll does.
Range part_range(std::uint8_t part) {
    switch (part) {
        case kPartPublic: return {0, 2};
        case kPartPrivateExponent: return {2, 3};
        case kPartCrt: return {3, kComponents};
        default: return {0, kComponents};
    }
}

}  // namespace rsa_image

namespace {

// Wipes the key material a call held, whatever way it leaves.
struct Scrub {
    // Borrowed, not owned: the memory must outlive this object.
    void* p;
    std::size_t n;
    ~Scrub() { wipe(p, n); }
};

// The record is destroyed whatever the key answers, so rec must not be used after this call. The
// command comes first because it needs the identifier and device stored there.
err::Code release_session_key(Process& p, HandleRecord* rec) {
    Command cmd(kClaPlain, ins::kRelease, 0, 0, 0);
    cmd.u16(rec->key_id);
    const err::Code rc = exchange(p, rec->dev, cmd);
    p.handles.destroy(rec);
    return rc;
}

}  // namespace

// Generation returns no key material, so a second command reads the public key back. If that read
// fails, the blob is untouched but the pair has already been generated; nothing here undoes it.
err::Code gen_rsa_key_pair(Process& p, const HandleRecord& c, std::uint32_t bits, std::uint8_t sign_flag,
                           RSAPUBLICKEYBLOB* blob) {
    const std::size_t n = bits / 8;
    Command gen(kClaPlain, ins::kRsaGenerate, sign_flag, 0, 0);
    gen.u16(c.parent_id).u16(c.object_id).u16(static_cast<std::uint16_t>(bits));
    err::Code rc = exchange(p, c.dev, gen);
    if (rc != err::kOk) return rc;

    // Two bytes of bit length, n of modulus and four of exponent: 262 in all for a 2048-bit key.
    Command read(kClaPlain, ins::kReadPublicKey, sign_flag, 0, static_cast<std::uint16_t>(n + 6));
    read.u16(c.parent_id).u16(c.object_id);
    Reply r;
    rc = exchange(p, c.dev, read, r);
    if (rc != err::kOk) return rc;
    // The bit length, the modulus, the exponent.
    ReplyReader in(r);
    // The key's own bit length is passed over; the blob records the size the caller asked for.
    in.skip(2);
    const std::uint8_t* modulus = in.bytes(n);
    const std::uint8_t* exponent = in.bytes(MAX_RSA_EXPONENT_LEN);
    if (!in.ok()) return err::kTransport;
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = bits;
    // Right-aligned in the 256-byte field. This relies on the caller's limit on bits, since a
    // larger n would make the offset wrap.
    std::memcpy(blob->Modulus + MAX_RSA_MODULUS_LEN - n, modulus, n);
    std::memcpy(blob->PublicExponent, exponent, MAX_RSA_EXPONENT_LEN);
    return err::kOk;
}

// The key is made in the temporary slot, replacing what a caller may have loaded there, then read
// out one component per command.
err::Code gen_ext_rsa_key(Process& p, DevHandle dev, std::uint32_t bits, RSAPRIVATEKEYBLOB* blob) {
    Command gen(kClaPlain, ins::kRsaGenerate, kTmpSlot, 0, 0);
    gen.u16(static_cast<std::uint16_t>(bits));
    err::Code rc = exchange(p, dev, gen);
    if (rc != err::kOk) return rc;

    const auto parts = rsa_image::layout(bits / 8, bits / 16);
    // Used as plain storage in image order, not by its fields. The 1156 bytes of a 2048-bit image
    // fit because the blob's eight component fields add up to the same size.
    RSAPRIVATEKEYBLOB image{};  // the key image, gathered before the blob is touched
    // Declared after image, so it is destroyed first and wipes memory that is still alive.
    Scrub scrub{&image, sizeof image};
    auto* img = reinterpret_cast<std::uint8_t*>(&image);
    for (const auto& part : parts) {
        Command read(kClaPlain, ins::kRsaReadTmp, kTmpSlot, 0x01, static_cast<std::uint16_t>(part.length));
        read.u16(static_cast<std::uint16_t>(part.offset));
        Reply r;
        rc = exchange(p, dev, read, r);
        if (rc != err::kOk) return rc;
        // An exact match is required, or a short component would leave zeros inside the key.
        if (r.len != part.length) return err::kTransport;
        std::memcpy(img + part.offset, r.data.data(), part.length);
    }
    // Reached only when all eight components have arrived, so the caller never gets a partly
    // filled key.
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = bits;
    for (const auto& part : parts) std::memcpy(rsa_image::target(*blob, part), img + part.offset, part.length);
    return err::kOk;
}

err::Code import_rsa_key_separate(Process& p, const HandleRecord& c, const RSAPRIVATEKEYBLOB& blob,
                                  std::uint8_t sign_flag, std::uint8_t part) {
    Command start(kClaPlain, ins::kRsaImport, sign_flag, 0x00, 0);
    start.u16(c.parent_id).u16(c.object_id).u16(static_cast<std::uint16_t>(blob.BitLen));
    err::Code rc = exchange(p, c.dev, start);
    if (rc != err::kOk) return rc;

    const std::size_t n = rsa_image::import_n(blob.BitLen);
    // The layout covers the whole image even when one part is imported, since offsets count from
    // the image's start: a CRT-only import of a 2048-bit key begins at 516.
    const auto parts = rsa_image::layout(n, n / 2);
    const auto range = rsa_image::part_range(part);
    for (std::size_t i = range.first; i < range.last; ++i) {
        Command write(kClaPlain, ins::kRsaImport, sign_flag, 0x01, 0);
        write.u16(c.parent_id).u16(c.object_id).u16(static_cast<std::uint16_t>(parts[i].offset));
        write.bytes(rsa_image::source(blob, parts[i]), parts[i].length);
        rc = exchange(p, c.dev, write);
        // Components already written are not withdrawn when a later one fails.
        if (rc != err::kOk) return rc;
    }
    return err::kOk;
}

// Only the fields that part selects need to be filled besides BitLen; a public key can thus be
// passed in a private-key blob with kPartPublic. The loaded key serves the raw operations that
// follow, so no other use of the slot may come between.
err::Code import_tmp_rsa_key(Process& p, DevHandle dev, const RSAPRIVATEKEYBLOB* blob, std::uint8_t part) {
    if (blob == nullptr) {
        p.debug_null("_SKF_ImportTmpRSAKey");
        return err::kInvalidParam;
    }
    Command start(kClaPlain, ins::kRsaImport, kTmpSlot, 0x00, 0);
    start.u16(static_cast<std::uint16_t>(blob->BitLen));
    err::Code rc = exchange(p, dev, start);
    if (rc != err::kOk) return rc;

    const std::size_t n = rsa_image::import_n(blob->BitLen);
    const auto parts = rsa_image::layout(n, n / 2);
    const auto range = rsa_image::part_range(part);
    for (std::size_t i = range.first; i < range.last; ++i) {
        Command write(kClaPlain, ins::kRsaImport, kTmpSlot, 0x01, 0);
        write.u16(static_cast<std::uint16_t>(parts[i].offset)).bytes(rsa_image::source(*blob, parts[i]), parts[i].length);
        rc = exchange(p, dev, write);
        if (rc != err::kOk) return rc;
    }
    return err::kOk;
}

// Four stages: unwrap the session key, announce the data length, send the encrypted data in
// chunks, then have the key finish the import into the container.
err::Code import_rsa_key_pair(Process& p, const HandleRecord& c, std::uint32_t sym_alg, const std::uint8_t* wrapped,
                              std::size_t wrapped_len, const std::uint8_t* data, std::size_t data_len) {
    Command unwrap(kClaPlain, ins::kUnwrapSessionKey, 0x01, 0, 2);
    unwrap.u16(c.parent_id).u16(c.object_id).u32(sym_alg).bytes(wrapped, wrapped_len);
    Reply r;
    err::Code rc = exchange(p, c.dev, unwrap, r);
    if (rc != err::kOk) return rc;
    std::uint16_t key_id = 0;
    if (!answer_id(r, &key_id)) return err::kTransport;

    // From here on errors are carried in rc instead of returned, so that each path reaches the
    // release at the end.
    HandleRecord* key = p.handles.create(HandleKind::session_key);
    key->alg_id = sym_alg;
    key->key_id = key_id;
    key->container_id = c.object_id;
    key->object_id = c.parent_id;
    key->dev = c.dev;

    Command start(kClaPlain, ins::kRsaEnvelopedImport, 0, 0x00, 0);
    start.u16(static_cast<std::uint16_t>(data_len));
    rc = exchange(p, c.dev, start);
    // For 600 bytes the chunks are 256, 256 and 88, at offsets 0, 256 and 512. With no data the
    // loop is skipped, yet start and finish are still sent.
    for (std::size_t off = 0; rc == err::kOk && off < data_len; off += kEnvelopedChunk) {
        const std::size_t n = std::min(kEnvelopedChunk, data_len - off);
        Command chunk(kClaPlain, ins::kRsaEnvelopedImport, 0, 0x01, 0);
        chunk.u16(static_cast<std::uint16_t>(off)).bytes(data + off, n);
        rc = exchange(p, c.dev, chunk);
    }
    if (rc == err::kOk) {
        Command finish(kClaPlain, ins::kRsaEnvelopedImport, 0, 0x02, 0);
        // Only this last command names the container and the session key; the chunks before it
        // carry just offsets and data.
        finish.u16(c.parent_id).u16(c.object_id).u16(key->key_id).u32(sym_alg);
        rc = exchange(p, c.dev, finish);
    }
    // The unwrapped key is of no further use, whatever happened.
    (void)release_session_key(p, key);
    return rc;
}

}  // namespace zeph
