// The status words the virtual key answers. A refusal with status s reaches the
// library's caller as the error code 0x0A000000 + s, so each status is chosen
// for the meaning that code has in the standard's error list.
#pragma once

#include <cstdint>

namespace vkey {

enum class Sw : std::uint16_t {
    ok = 0x0000,
    failed = 0x0001,            // the operation failed (also: a state file that could not be written)
    not_supported = 0x0004,     // unknown INS, or an algorithm or mode the key does not have
    bad_param = 0x0006,         // malformed command: Lc beyond the report, wrong block count, bad P1/P2,
                                // a secret command sent without secure messaging
    read_file = 0x0007,
    write_file = 0x0008,
    name_length = 0x0009,
    key_usage = 0x000A,
    modulus_length = 0x000B,
    no_challenge = 0x000C,      // no challenge outstanding (never fetched, or already used)
    object = 0x000D,
    memory = 0x000E,
    data_length = 0x0010,       // command data too short or too long for the command
    bad_mac = 0x0011,           // the secure-messaging MAC does not verify
    random = 0x0012,
    hash_object = 0x0013,       // no digest in progress
    rsa_generate = 0x0015,
    rsa_modulus_length = 0x0016,
    import_public_key = 0x0017,
    rsa_encrypt = 0x0018,
    rsa_decrypt = 0x0019,
    hash_mismatch = 0x001A,     // a signature or authentication cryptogram that does not verify
    key_not_found = 0x001B,
    cert_not_found = 0x001C,
    not_exported = 0x001D,
    padding = 0x001E,
    mac_length = 0x001F,
    buffer_too_small = 0x0020,
    key_type = 0x0021,
    pin_incorrect = 0x0024,     // the tries left travel in bits 8..11: see pin_incorrect_status()
    pin_locked = 0x0025,
    pin_invalid = 0x0026,
    pin_length = 0x0027,
    already_logged_in = 0x0028,
    pin_type = 0x002A,          // PIN type other than 0 (administrator) and 1 (user)
    app_name_invalid = 0x002B,
    app_exists = 0x002C,
    not_logged_in = 0x002D,     // also: device authentication required
    app_not_found = 0x002E,
    file_exists = 0x002F,       // a file or container of that name exists
    no_room = 0x0030,
    file_not_found = 0x0031,    // no such file or container; also ends a listing
    end_of_list = 0x0031,
};

constexpr std::uint16_t code(Sw s) { return static_cast<std::uint16_t>(s); }

// A refused PIN verification: 0x24 with the tries left (0..15) in bits 8..11.
constexpr std::uint16_t pin_incorrect_status(unsigned tries_left) {
    return static_cast<std::uint16_t>(code(Sw::pin_incorrect) | ((tries_left & 0x0Fu) << 8));
}

}  // namespace vkey
