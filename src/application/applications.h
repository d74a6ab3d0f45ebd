// Applications on the key: create, open, delete, list, close.
#pragma once

#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kCreateApplication = 0x20;
inline constexpr std::uint8_t kEnumApplications = 0x22;
inline constexpr std::uint8_t kDeleteApplication = 0x24;
inline constexpr std::uint8_t kOpenApplication = 0x26;
}  // namespace ins

inline constexpr std::size_t kMaxAppName = 47;   // the create record's 48-byte field
inline constexpr std::size_t kMaxCreatePin = 15; // the create record's 16-byte fields

// Opens an application for a caller holding the call lock. On success the
// new handle is entered into the open-application table and stored in *out;
// on failure *out is untouched and nothing is allocated.
err::Code SKF_OpenApplication_NoMutex(Process& p, DevHandle dev, const char* name, void** out);

struct NewApplication {
    const char* name;
    const char* admin_pin;
    std::uint32_t admin_retries;
    const char* user_pin;
    std::uint32_t user_retries;
    std::uint32_t create_file_rights;
};

// Creates the application and opens it. Lengths are checked by the caller.
err::Code create_application(Process& p, DevHandle dev, const NewApplication& app, void** out);

err::Code delete_application(Process& p, DevHandle dev, const char* name);

// The names as a list of zero-terminated strings ended by one more zero.
// out null: *size := the list's length. Otherwise the list is copied when
// *size holds it, else kBufferTooSmall with the length needed in *size. A
// key without applications gives *size = 0. size null: nothing is written.
err::Code enum_applications(Process& p, DevHandle dev, char* out, ULONG* size);

// Forgets a live application handle and frees its record (kInvalidHandle
// for anything else).
err::Code close_application(Process& p, const void* h);

}  // namespace zeph
