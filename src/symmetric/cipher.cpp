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
    wipe(c.last_plain.data(), c.last_plain.size());
    c.held_count = 0;
    c.padding = 0;
    c.last_ready = false;
    if (!c.kept_out.empty()) wipe(c.kept_out.data(), c.kept_out.size());
    c.kept_out.clear();
    c.kept_in.clear();
    c.kept_key = nullptr;
}

// How an update of in_len bytes splits the stream: what goes to the key now
// and what is held back for later.
struct UpdatePlan {
    std::uint64_t send = 0;
    std::uint64_t keep = 0;
};

err::Code plan_update(const CipherContext& c, CipherDir dir, std::size_t in_len, UpdatePlan* plan) {
    const std::uint64_t total = static_cast<std::uint64_t>(c.held_count) + in_len;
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
    plan->keep = keep;
    plan->send = total - keep;
    if (plan->send > std::numeric_limits<ULONG>::max()) return err::kInvalidParam;
    return err::kOk;
}

// What a final writes when `held` bytes are held back (at most that, for a
// decryption with padding); false when that final fails.
bool final_size(CipherDir dir, std::uint32_t padding, std::size_t held, std::size_t* n) {
    // Without padding, no data is no ciphertext, and no ciphertext no data.
    if (padding == 0 && held == 0) {
        *n = 0;
        return true;
    }
    *n = kBlock;
    return dir == CipherDir::encrypt || held == kBlock;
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
    UpdatePlan plan;
    if (const err::Code rc = plan_update(c, dir, in_len, &plan); rc != err::kOk) return rc;
    const std::uint64_t send = plan.send, keep = plan.keep;
    const std::size_t held = c.held_count;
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

    std::uint64_t x = 0;
    if (c.last_ready && send != 0) {
        // The key decrypted the held block already (a final refused for its
        // buffer): its plaintext starts the output, and it is not sent again.
        (void)dest.put(c.last_plain.data(), kBlock);
        wipe(c.last_plain.data(), kBlock);
        c.last_ready = false;
        x = kBlock;
    }
    Secret<kCipherChunk> chunk;
    for (; x < send; x += kCipherChunk) {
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
    CipherContext& c = p.cipher;
    std::size_t n = 0;
    (void)final_size(CipherDir::encrypt, c.padding, c.held_count, &n);
    set_len(out_len, n);
    if (out == nullptr) return err::kOk;
    if (n == 0) {
        reset(c);
        return err::kOk;
    }
    Secret<kBlock> last;
    std::memcpy(last.data(), c.held.data(), kBlock);
    if (c.padding != 0) {
        const std::size_t held = std::min<std::size_t>(c.held_count, kBlock);
        std::memset(last.data() + held, static_cast<int>(kBlock - held), kBlock - held);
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
    CipherContext& c = p.cipher;
    std::size_t n = kBlock;
    const bool can_end = c.last_ready || final_size(CipherDir::decrypt, c.padding, c.held_count, &n);
    set_len(out_len, n);
    if (out == nullptr) return err::kOk;
    if (!can_end) return err::kFail;
    // Read before any wait: another thread's init may reset the context then.
    const std::uint32_t padding = c.padding;
    if (n != 0) {
        if (!c.last_ready) {
            CallerOut plain_out(c.last_plain.data(), kBlock);
            const err::Code rc = blocks(p, k->dev, ins::kDecrypt, c.held.data(), kBlock, plain_out, 0);
            if (rc != err::kOk) return rc;
            c.last_ready = true;
        }
        const std::array<std::uint8_t, kBlock>& plain = c.last_plain;
        if (padding != 0) {
            const std::uint8_t pad = plain[kBlock - 1];
            if (pad == 0 || pad > kBlock) return err::kFail;
            for (std::size_t i = kBlock - pad; i < kBlock; ++i) {
                if (plain[i] != pad) return err::kFail;
            }
            n = kBlock - pad;
        }
        set_len(out_len, n);
        // As after a bad padding, the context stays, the block decrypted: the
        // caller may call again and gets the same answer.
        if (!dest.fits(n)) return err::kBufferTooSmall;
        (void)dest.put(plain.data(), n);
    }
    const Command finish(kClaPlain, ins::kDecrypt, 0, kLast, kBlock);
    const err::Code rc = exchange(p, k->dev, finish);
    reset(c);
    return rc;
}

err::Code cipher_one_call(Process& p, CipherDir dir, const void* key, const std::uint8_t* in, std::size_t in_len,
                          std::uint8_t* out, ULONG* out_len) {
    const HandleRecord* k = p.handles.find(key, HandleKind::session_key);
    if (k == nullptr) return err::kInvalidHandle;
    CipherContext& c = p.cipher;
    const std::size_t cap = capacity_of(out_len);
    if (dir == CipherDir::decrypt && c.kept_key == key && c.kept_in.size() == in_len &&
        (in_len == 0 || std::memcmp(c.kept_in.data(), in, in_len) == 0)) {
        // The same call again, after a refusal for its buffer: the key is
        // done with it, the answer is kept.
        set_len(out_len, c.kept_out.size());
        if (out == nullptr) return err::kOk;
        if (c.kept_out.size() > cap) return err::kBufferTooSmall;
        if (!c.kept_out.empty()) std::memcpy(out, c.kept_out.data(), c.kept_out.size());
        reset(c);
        return err::kOk;
    }
    UpdatePlan plan;
    if (const err::Code rc = plan_update(c, dir, in_len, &plan); rc != err::kOk) return rc;
    std::size_t last = 0;
    const bool ends = final_size(dir, c.padding, static_cast<std::size_t>(plan.keep), &last);
    const std::uint64_t whole = plan.send + (ends ? last : kBlock);
    if (whole > std::numeric_limits<ULONG>::max()) return err::kInvalidParam;
    if (out == nullptr) {
        set_len(out_len, static_cast<std::size_t>(whole));
        return err::kOk;
    }
    // Checked before anything goes: once the update has sent the stream, or
    // the final has moved the key's chain on, the call made again would not
    // give the same answer. Only the length of a padded last block is known
    // to the key alone.
    if (!ends) return err::kFail;
    const bool exact = dir == CipherDir::encrypt || c.padding == 0;
    if ((exact ? whole : plan.send) > cap) {
        set_len(out_len, static_cast<std::size_t>(whole));
        return err::kBufferTooSmall;
    }
    ULONG a = static_cast<ULONG>(std::min<std::size_t>(cap, std::numeric_limits<ULONG>::max()));
    err::Code rc = cipher_update(p, dir, key, in, in_len, out, &a);
    if (rc != err::kOk) return rc;
    if (exact) {
        ULONG b = static_cast<ULONG>(std::min<std::size_t>(cap - a, std::numeric_limits<ULONG>::max()));
        rc = dir == CipherDir::encrypt ? encrypt_final(p, key, out + a, &b) : decrypt_final(p, key, out + a, &b);
        set_len(out_len, static_cast<std::size_t>(a) + b);
        return rc;
    }
    Secret<kBlock> tail;
    ULONG b = kBlock;
    rc = decrypt_final(p, key, tail.data(), &b);
    if (rc != err::kOk) {
        // A bad padding: the stream is spent, so the decryption ends here.
        if (c.last_ready) {
            const Command finish(kClaPlain, ins::kDecrypt, 0, kLast, kBlock);
            (void)exchange(p, k->dev, finish);
            reset(c);
        }
        return rc;
    }
    set_len(out_len, static_cast<std::size_t>(a) + b);
    if (b <= cap - a) {
        if (b != 0) std::memcpy(out + a, tail.data(), b);
        return err::kOk;
    }
    reset(c);
    c.kept_key = key;
    c.kept_in.assign(in, in + in_len);
    c.kept_out.reserve(static_cast<std::size_t>(a) + b);  // grown in place, no stray copy is freed
    c.kept_out.assign(out, out + a);
    c.kept_out.insert(c.kept_out.end(), tail.data(), tail.data() + b);
    return err::kBufferTooSmall;
}

}  // namespace zeph
