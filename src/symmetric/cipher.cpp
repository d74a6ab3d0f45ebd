#include "symmetric/cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "channel/caller_memory.h"
#include "channel/exchange.h"
#include "frame/secret.h"

namespace zeph {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::uint8_t kStart = 0x00, kBlocks = 0x01, kLast = 0x02;

std::uint8_t ins_of(CipherDir dir) { return dir == CipherDir::encrypt ? ins::kEncrypt : ins::kDecrypt; }

void set_len(ULONG* cell, std::size_t v) {
    if (cell != nullptr) *cell = static_cast<ULONG>(v);
}

void reset(CipherContext& c) {
    wipe(c.held.data(), c.held.size());
    c.held_count = 0;
    c.padding = 0;
}

// A cell that is not given states no capacity.
std::size_t capacity_of(const ULONG* cell) {
    return cell != nullptr ? static_cast<std::size_t>(*cell) : std::numeric_limits<std::size_t>::max();
}

// One blocks command whose answer must be exactly as long as what was sent;
// the answer goes to dest at offset.
err::Code blocks(Process& p, DevHandle dev, std::uint8_t ins, const std::uint8_t* data, std::size_t n,
                 CallerOut& dest, std::size_t offset) {
    Command cmd(kClaPlain, ins, 0, kBlocks, static_cast<std::uint16_t>(n));
    cmd.bytes(data, n);
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    if (r.len != n) return err::kTransport;
    return dest.put(r.data.data(), n, offset);
}

}  // namespace

err::Code cipher_init(Process& p, CipherDir dir, const void* key, const std::uint8_t param[kCipherParamSize]) {
    const HandleRecord* k = p.handles.find(key, HandleKind::session_key);
    if (k == nullptr) return err::kInvalidHandle;
    CipherContext& c = p.cipher;
    reset(c);
    std::uint32_t padding;
    std::memcpy(&padding, param + offsetof(BLOCKCIPHERPARAM, PaddingType), sizeof padding);
    c.padding = padding;
    Command cmd(kClaPlain, ins_of(dir), 0, kStart, 0);
    cmd.u16(k->key_id).u32(k->alg_id).bytes(param, kCipherParamSize);
    return exchange(p, k->dev, cmd);
}

err::Code cipher_update(Process& p, CipherDir dir, const void* key, const std::uint8_t* in, std::size_t in_len,
                        std::uint8_t* out, ULONG* out_len) {
    const HandleRecord* k = p.handles.find(key, HandleKind::session_key);
    if (k == nullptr) return err::kInvalidHandle;
    CallerOut dest(out, capacity_of(out_len));
    CipherContext& c = p.cipher;
    const std::size_t held = c.held_count;
    const std::uint64_t total = static_cast<std::uint64_t>(held) + in_len;
    std::uint64_t keep;
    if (dir == CipherDir::encrypt && c.padding == 0) {
        if (in_len % kBlock != 0) return err::kFail;
        keep = kBlock;
    } else {
        // Only whole blocks go to the key. Decryption keeps the last whole
        // block for the final, which strips any padding.
        keep = total % kBlock;
        if (dir == CipherDir::decrypt && keep == 0) keep = kBlock;
    }
    // A stream shorter than what is to be held back is held back whole.
    keep = std::min(keep, total);
    const std::uint64_t send = total - keep;
    if (send > std::numeric_limits<ULONG>::max()) return err::kInvalidParam;
    set_len(out_len, static_cast<std::size_t>(send));
    if (out == nullptr) return err::kOk;
    // Refused before the context changes, so the caller can try again.
    if (!dest.fits(static_cast<std::size_t>(send))) return err::kBufferTooSmall;

    // The stream is the held bytes then the input; its tail becomes the new
    // held block before anything is sent.
    Secret<kBlock> old_held;
    std::memcpy(old_held.data(), c.held.data(), kBlock);
    auto stream_at = [&](std::uint64_t pos) -> std::uint8_t {
        return pos < held ? old_held[static_cast<std::size_t>(pos)] : in[pos - held];
    };
    std::array<std::uint8_t, kBlock> tail{};
    for (std::uint64_t i = 0; i < keep; ++i) tail[static_cast<std::size_t>(i)] = stream_at(send + i);
    wipe(c.held.data(), kBlock);
    std::memcpy(c.held.data(), tail.data(), static_cast<std::size_t>(keep));
    wipe(tail.data(), tail.size());
    c.held_count = static_cast<std::uint32_t>(keep);

    Secret<kCipherChunk> chunk;
    for (std::uint64_t x = 0; x < send; x += kCipherChunk) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kCipherChunk, send - x));
        std::size_t from_held = 0;
        if (x < held) {
            from_held = std::min<std::size_t>(held - static_cast<std::size_t>(x), n);
            std::memcpy(chunk.data(), old_held.data() + x, from_held);
        }
        if (n > from_held) std::memcpy(chunk.data() + from_held, in + (x + from_held - held), n - from_held);
        const err::Code rc = blocks(p, k->dev, ins_of(dir), chunk.data(), n, dest, static_cast<std::size_t>(x));
        if (rc != err::kOk) return rc;
    }
    return err::kOk;
}

err::Code encrypt_final(Process& p, const void* key, std::uint8_t* out, ULONG* out_len) {
    const HandleRecord* k = p.handles.find(key, HandleKind::session_key);
    if (k == nullptr) return err::kInvalidHandle;
    CallerOut dest(out, capacity_of(out_len));
    set_len(out_len, kBlock);
    if (out == nullptr) return err::kOk;
    CipherContext& c = p.cipher;
    if (c.padding == 0 && c.held_count == 0) {
        // Without padding, no data means no ciphertext, not a block of zeros.
        reset(c);
        set_len(out_len, 0);
        return err::kOk;
    }
    Secret<kBlock> last;
    std::memcpy(last.data(), c.held.data(), kBlock);
    if (c.padding != 0) {
        const std::size_t n = std::min<std::size_t>(c.held_count, kBlock);
        std::memset(last.data() + n, static_cast<int>(kBlock - n), kBlock - n);
    }
    // Refused before the last block goes, so the caller can try again.
    if (!dest.fits(kBlock)) return err::kBufferTooSmall;
    Command cmd(kClaPlain, ins::kEncrypt, 0, kLast, kBlock);
    cmd.bytes(last.data(), kBlock);
    Reply r;
    err::Code rc = exchange(p, k->dev, cmd, r);
    if (rc == err::kOk && r.len != kBlock) rc = err::kTransport;
    if (rc == err::kOk) rc = dest.put(r.data.data(), kBlock);
    reset(c);
    return rc;
}

err::Code decrypt_final(Process& p, const void* key, std::uint8_t* out, ULONG* out_len) {
    const HandleRecord* k = p.handles.find(key, HandleKind::session_key);
    if (k == nullptr) return err::kInvalidHandle;
    CallerOut dest(out, capacity_of(out_len));
    set_len(out_len, kBlock);
    if (out == nullptr) return err::kOk;
    CipherContext& c = p.cipher;
    if (c.held_count != kBlock) return err::kFail;
    Secret<kBlock> plain;
    CallerOut plain_out(plain.data(), kBlock);
    err::Code rc = blocks(p, k->dev, ins::kDecrypt, c.held.data(), kBlock, plain_out, 0);
    if (rc != err::kOk) return rc;
    std::size_t n = kBlock;
    if (c.padding != 0) {
        const std::uint8_t pad = plain[kBlock - 1];
        if (pad == 0 || pad > kBlock) return err::kFail;
        for (std::size_t i = kBlock - pad; i < kBlock; ++i) {
            if (plain[i] != pad) return err::kFail;
        }
        n = kBlock - pad;
    }
    set_len(out_len, n);
    // As after a bad padding, the context stays: the caller may try again.
    if (!dest.fits(n)) return err::kBufferTooSmall;
    (void)dest.put(plain.data(), n);
    const Command finish(kClaPlain, ins::kDecrypt, 0, kLast, kBlock);
    rc = exchange(p, k->dev, finish);
    reset(c);
    return rc;
}

}  // namespace zeph
