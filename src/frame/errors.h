// The error codes the library itself produces. The key's status word s
// becomes kKeyStatusBase + s.
#pragma once

#include <cstdint>

namespace zeph::err {

using Code = std::uint32_t;

inline constexpr Code kOk = 0x00000000;
inline constexpr Code kFail = 0x0A000001;            // no key, refused authentication, cancelled wait
inline constexpr Code kNoSuchKey = 0x0A000002;     // no attached key has that name
inline constexpr Code kTransport = 0x0A000003;       // the command or its answer did not get through
inline constexpr Code kInvalidHandle = 0x0A000005;
inline constexpr Code kInvalidParam = 0x0A000006;
inline constexpr Code kReadFile = 0x0A000007;
inline constexpr Code kNameLength = 0x0A000009;
inline constexpr Code kMemory = 0x0A00000E;
inline constexpr Code kBufferTooSmall = 0x0A000020;
inline constexpr Code kPinLength = 0x0A000027;
inline constexpr Code kAppNotOpen = 0x0A00002B;    // handle not in the open-application table
inline constexpr Code kNotLoggedIn = 0x0A00002D;
inline constexpr Code kEndOfList = 0x0A000031;     // the key's "no further name"
inline constexpr Code kLockUnavailable = 0x0C00000A;

inline constexpr Code kKeyStatusBase = 0x0A000000;

inline constexpr Code from_status(std::uint16_t sw) { return kKeyStatusBase + sw; }

}  // namespace zeph::err
