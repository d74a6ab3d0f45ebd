// PINs: verification against the key's challenge, change, unblock, and the
// retry information, with the outcome of the last refusal remembered.
#pragma once

#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"
#include "frame/secret.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kPinInfo = 0x14;
inline constexpr std::uint8_t kChangePin = 0x16;
inline constexpr std::uint8_t kVerifyPin = 0x18;
inline constexpr std::uint8_t kUnblockPin = 0x1A;
}  // namespace ins

inline constexpr std::size_t kMaxPin = 16;
inline constexpr std::uint32_t kAdminPin = 0;

// True when pin has at most kMaxPin characters.
bool pin_fits(const char* pin);

// The PIN's characters followed by zero bytes; pin must fit.
Key16 padded_pin(const char* pin);
// The first 16 bytes of SHA-1 of the padded PIN; pin must fit.
Key16 pin_hash(const char* pin);

// The remembered outcome that a PIN type reads and writes.
inline PinMemory& pin_memory(Process& p, std::uint32_t type) { return p.pins[type == kAdminPin ? 0 : 1]; }

// Verification for a caller holding the call lock. A refusal by the key
// writes the tries left to *retry (when given) and remembers them.
err::Code SKF_VerifyPIN_NoMutex(Process& p, const void* app, std::uint32_t type, const char* pin,
                                ULONG* retry);

// Verifies old_pin, then sets new_pin under secure messaging keyed by the
// old PIN's hash, for that command alone.
err::Code change_pin(Process& p, const void* app, std::uint32_t type, const char* old_pin, const char* new_pin,
                     ULONG* retry);

// Verifies the administrator PIN, then sets a new user PIN under secure
// messaging keyed by the administrator PIN's hash.
err::Code unblock_pin(Process& p, const void* app, const char* admin_pin, const char* new_user_pin,
                      ULONG* retry);

struct PinInfoOut {
    ULONG* max = nullptr;
    ULONG* remaining = nullptr;
    BOOL* is_default = nullptr;
};
err::Code get_pin_info(Process& p, const void* app, std::uint32_t type, const PinInfoOut& out);

}  // namespace zeph
