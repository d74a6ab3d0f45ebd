// What the elliptic-curve commands lend to other families.
#pragma once

#include "vkey/dispatch.h"
#include "vkey/key.h"

namespace vkey {

// The unwrap step (INS 0xA0, P1 0x01) of an enveloped import into an SM2 or
// P-192 container: the session key decrypted with the container's signature
// pair. SM2: X (32), Y (32), HASH (32), C2; P-192: R (48), C (48), whose
// 48-byte plaintext is the key followed by 32 zero bytes.
Response unwrap_ecc_envelope(Key& key, const Command& cmd);

}  // namespace vkey
