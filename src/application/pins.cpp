#include "application/pins.h"

#include <cstring>

#include "application/app_table.h"
#include "channel/exchange.h"
#include "channel/sha1.h"
#include "channel/sm4.h"

namespace zeph {
namespace {

constexpr std::size_t kPinInfoAnswer = 3;
constexpr std::uint32_t kRememberedMax = 10;

// Only the key's own refusals carry a status whose bits 8..11 are the tries left.
bool from_key(err::Code e) { return (e & 0xFFFF0000u) == err::kKeyStatusBase; }

void put(ULONG* out, std::uint32_t v) {
    if (out != nullptr) *out = v;
}

// Sends a new PIN under secure messaging keyed by the hash of the PIN just
// verified. That hash answers the key's challenge as well as the PIN does, so
// it lives only for this command: it never becomes the process's key.
err::Code send_new_pin(Process& p, const HandleRecord& app, std::uint8_t ins, std::uint8_t p2,
                       const char* verified_pin, const char* new_pin) {
    const Key16 key = pin_hash(verified_pin);
    const Key16 padded = padded_pin(new_pin);
    Command cmd(kClaSecure, ins, 0, p2, 0);
    cmd.u16(app.object_id).bytes(padded.data(), padded.size());
    return secure_exchange_under(p, app.dev, cmd, key);
}

}  // namespace

bool pin_fits(const char* pin) {
    std::size_t n = 0;
    while (n <= kMaxPin && pin[n] != '\0') ++n;
    return n <= kMaxPin;
}

Key16 padded_pin(const char* pin) {
    Key16 padded;
    for (std::size_t i = 0; i < kMaxPin && pin[i] != '\0'; ++i) padded[i] = static_cast<std::uint8_t>(pin[i]);
    return padded;
}

Key16 pin_hash(const char* pin) {
    const Key16 padded = padded_pin(pin);
    const sha1::Digest d = sha1::hash(padded.data(), padded.size());
    Key16 hash;
    std::memcpy(hash.data(), d.data(), hash.size());
    return hash;
}

namespace {

// The verification of an application record the caller has checked.
err::Code verify(Process& p, const HandleRecord& rec, std::uint32_t type, const char* pin, ULONG* retry) {
    Key16 block;
    const err::Code challenge = get_challenge(p, rec.dev, block.data());
    if (challenge != err::kOk) return challenge;
    {
        const Key16 hash = pin_hash(pin);
        const sm4::Schedule s(hash.data());
        s.encrypt_block(block.data(), block.data());
    }
    Command cmd(kClaPlain, ins::kVerifyPin, 0, static_cast<std::uint8_t>(type), 0);
    cmd.u16(rec.object_id).bytes(block.data(), block.size());
    const err::Code e = exchange(p, rec.dev, cmd);

    PinMemory& memory = pin_memory(p, type);
    if (e == err::kOk) {
        memory.failed = 0;
        return err::kOk;
    }
    const std::uint32_t tries = from_key(e) ? (e >> 8) & 0x0F : 0;
    memory.failed = 1;
    memory.retries = tries;
    put(retry, tries);
    // The status 0x0324 is "PIN incorrect, 3 tries left": keep the 0x24.
    return from_key(e) ? e & 0x0A0000FFu : e;
}

}  // namespace

err::Code SKF_VerifyPIN_NoMutex(Process& p, const void* app, std::uint32_t type, const char* pin,
                                ULONG* retry) {
    if (app == nullptr || pin == nullptr) {
        p.debug_null("SKF_VerifyPIN_NoMutex");
        return err::kInvalidParam;
    }
    if (!pin_fits(pin)) return err::kPinLength;
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    return verify(p, *rec, type, pin, retry);
}

// The record checked at the start serves the whole call: the verification may
// wait for the device lock with the call lock let go, and other threads'
// opens may push the handle out of the table meanwhile.
err::Code change_pin(Process& p, const void* app, std::uint32_t type, const char* old_pin, const char* new_pin,
                     ULONG* retry) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    const err::Code v = verify(p, *rec, type, old_pin, retry);
    if (v != err::kOk) return v;
    return send_new_pin(p, *rec, ins::kChangePin, static_cast<std::uint8_t>(type), old_pin, new_pin);
}

err::Code unblock_pin(Process& p, const void* app, const char* admin_pin, const char* new_user_pin,
                      ULONG* retry) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    // The verification writes *retry only when the key refused the PIN.
    const err::Code v = verify(p, *rec, kAdminPin, admin_pin, retry);
    if (v != err::kOk) return v;
    return send_new_pin(p, *rec, ins::kUnblockPin, 0, admin_pin, new_user_pin);
}

err::Code get_pin_info(Process& p, const void* app, std::uint32_t type, const PinInfoOut& out) {
    const HandleRecord* rec = find_open_application(p, app);
    if (rec == nullptr) return err::kAppNotOpen;
    Command cmd(kClaPlain, ins::kPinInfo, 0, static_cast<std::uint8_t>(type), kPinInfoAnswer);
    cmd.u16(rec->object_id);
    Reply r;
    err::Code rc = exchange(p, rec->dev, cmd, r);
    const std::uint8_t* info = nullptr;
    if (rc == err::kOk) {
        ReplyReader in(r);
        info = in.bytes(kPinInfoAnswer);
        if (info == nullptr) rc = err::kTransport;
    }
    if (rc == err::kOk) {
        put(out.max, info[0]);
        put(out.remaining, info[1]);
        if (out.is_default != nullptr) *out.is_default = info[2];
        return err::kOk;
    }
    if (rc == err::kNotLoggedIn) {
        // The key declined; a refusal remembered for this type answers instead.
        const PinMemory* m = type == 0 ? &p.pins[0] : type == 1 ? &p.pins[1] : nullptr;
        if (m == nullptr || m->failed != 1) return rc;
        put(out.max, kRememberedMax);
        put(out.remaining, m->retries);
        if (out.is_default != nullptr) *out.is_default = 0;
        return err::kOk;
    }
    put(out.max, kRememberedMax);
    put(out.remaining, 0);
    if (out.is_default != nullptr) *out.is_default = 0;
    return rc;
}

}  // namespace zeph
