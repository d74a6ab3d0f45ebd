// Device authentication: proving knowledge of the key's device-authentication
// key, changing it, and clearing an application's access state.
#pragma once

#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kDevAuth = 0x10;
inline constexpr std::uint8_t kChangeDevAuthKey = 0x12;
inline constexpr std::uint8_t kClearSecureState = 0x1C;
}  // namespace ins

inline constexpr std::uint8_t kDevAuthP2 = 0x02;
inline constexpr std::uint32_t kDevAuthKeyLen = 16;

// Answers a fresh challenge with SM4 under key (16 bytes), or under the
// default device-authentication key when key is null. Takes the call lock
// itself (re-entrantly for a caller holding it); false on every failure.
bool exter_auth(Process& p, DevHandle dev, const std::uint8_t* key);

// The device authentication command for a caller holding the call lock.
ULONG SKF_DevAuth_NoMutex(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);

// SKF_DevAuth's work: every failure of the key or the wire is 0x0A000001.
err::Code dev_auth(Process& p, DevHandle dev, const std::uint8_t* cryptogram, std::uint32_t len);

// Sends the new 16-byte key under the default device-authentication key,
// which stays the process's secure-messaging key afterwards.
err::Code change_dev_auth_key(Process& p, DevHandle dev, const std::uint8_t key[16]);

err::Code clear_secure_state(Process& p, const void* app);

}  // namespace zeph
