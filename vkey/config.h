// What a virtual key is made with: its identity and capabilities, its factory
// keys, and the fault switches tests flip at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vkey/bytes.h"
#include "zephskf_settings.h"

namespace vkey {

// Algorithm identifiers of the standard that the key's capabilities name.
namespace alg {
inline constexpr std::uint32_t kSm4Ecb = 0x00000401;
inline constexpr std::uint32_t kSm4Cbc = 0x00000402;
inline constexpr std::uint32_t kSm4Cfb = 0x00000404;
inline constexpr std::uint32_t kSm4Ofb = 0x00000408;
inline constexpr std::uint32_t kSm4Mac = 0x00000410;
inline constexpr std::uint32_t kRsa = 0x00010000;
inline constexpr std::uint32_t kSm2_1 = 0x00020100;  // signature
inline constexpr std::uint32_t kSm2_2 = 0x00020200;  // key exchange
inline constexpr std::uint32_t kSm2_3 = 0x00020400;  // encryption
inline constexpr std::uint32_t kEcc192 = 0x00040000;
inline constexpr std::uint32_t kSm3 = 0x00000001;
inline constexpr std::uint32_t kSha1 = 0x00000002;
inline constexpr std::uint32_t kSha256 = 0x00000004;
}  // namespace alg

// Fault switches. Each applies from the moment it is set; the one-shot
// counters count down as they fire.
struct Faults {
    // Answer this status to every command with that INS, without running it
    // (no effect at all, the challenge included).
    std::map<std::uint8_t, std::uint16_t> forced_status;
    // The next N reads of the answer report say "not ready yet".
    unsigned not_ready_reads = 0;
    // Answers cut short by -k bytes (k < 0) or made longer by k bytes (k > 0):
    // the answer report's N says so, and a longer answer carries 0xEE filler.
    // N may then exceed what the 2048-byte report holds.
    int answer_delta = 0;
    std::optional<std::uint8_t> answer_delta_ins;  // only for this INS; every INS when empty
    // The next N writes (set-feature) or reads (get-feature) fail at the transport.
    unsigned failing_writes = 0;
    unsigned failing_reads = 0;
    // Everything fails, as for a key pulled out.
    bool unplugged = false;
};

struct Config {
    // Identity of a fresh key (a state file keeps the key's current one).
    std::string serial = "VKEY0001";
    std::string label = "VKEY";
    std::string manufacturer = "zephskf virtual key";
    std::string issuer = "zephskf";
    std::uint8_t hw_major = 1, hw_minor = 0;
    std::uint8_t fw_major = 1, fw_minor = 0;

    // Capabilities, as DEVINFO reports them.
    std::uint32_t alg_sym_cap = alg::kSm4Ecb | alg::kSm4Cbc | alg::kSm4Cfb | alg::kSm4Ofb | alg::kSm4Mac;
    std::uint32_t alg_asym_cap = alg::kRsa | alg::kSm2_1 | alg::kSm2_2 | alg::kSm2_3 | alg::kEcc192;
    std::uint32_t alg_hash_cap = alg::kSm3 | alg::kSha1 | alg::kSha256;
    std::uint32_t dev_auth_alg_id = alg::kSm4Ecb;
    std::uint32_t total_space = 128 * 1024;
    std::uint32_t max_ecc_buffer_size = 1943;  // SM2 plaintext whose cipher still fits one answer
    std::uint32_t max_buffer_size = 2032;

    // Factory keys, written into a fresh state and by a reset to factory state.
    Block16 sm_key = zeph::settings::kSecureMessagingKey;
    Block16 dev_auth_key = zeph::settings::kDefaultDevAuthKey;

    Faults faults;
};

}  // namespace vkey
