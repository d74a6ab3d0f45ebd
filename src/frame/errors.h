// The error codes the library itself produces. The key's status word s
// becomes key_status_base + s.
#pragma once

#include <cstdint>

namespace zeph::err {

using Code = std::uint32_t;

inline constexpr Code ok = 0x00000000;
inline constexpr Code fail = 0x0A000001;            // no key, refused authentication, cancelled wait
inline constexpr Code no_such_key = 0x0A000002;     // no attached key has that name
inline constexpr Code transport = 0x0A000003;       // the command or its answer did not get through
inline constexpr Code invalid_handle = 0x0A000005;
inline constexpr Code invalid_param = 0x0A000006;
inline constexpr Code read_file = 0x0A000007;
inline constexpr Code name_length = 0x0A000009;
inline constexpr Code memory = 0x0A00000E;
inline constexpr Code buffer_too_small = 0x0A000020;
inline constexpr Code pin_length = 0x0A000027;
inline constexpr Code app_not_open = 0x0A00002B;    // handle not in the open-application table
inline constexpr Code not_logged_in = 0x0A00002D;
inline constexpr Code end_of_list = 0x0A000031;     // the key's "no further name"
inline constexpr Code lock_unavailable = 0x0C00000A;

inline constexpr Code key_status_base = 0x0A000000;

inline constexpr Code from_status(std::uint16_t sw) { return key_status_base + sw; }

}  // namespace zeph::err
