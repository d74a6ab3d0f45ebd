// Files inside an application: fixed-size, with read and write rights the
// key enforces; data moves in 256-byte chunks.
#pragma once

#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kCreateFile = 0x30;
inline constexpr std::uint8_t kDeleteFile = 0x32;
inline constexpr std::uint8_t kEnumFiles = 0x34;
inline constexpr std::uint8_t kFileInfo = 0x36;
inline constexpr std::uint8_t kReadFile = 0x38;
inline constexpr std::uint8_t kWriteFile = 0x3A;
}  // namespace ins

inline constexpr std::size_t kMaxFileName = 48;
inline constexpr std::size_t kFileChunk = 256;
inline constexpr std::uint64_t kFileOffsetRange = 0x10000;  // the commands' offset field is 16 bits

// True when name has at most kMaxFileName characters.
bool file_name_fits(const char* name);
// True when name fits the create command's 32-byte name field whole: a name
// it cut could never be reached again, as every other command carries it all.
bool create_name_fits(const char* name);
// True when every byte of [offset, offset + size) has an offset the commands can carry.
inline bool file_range_fits(std::uint32_t offset, std::uint32_t size) {
    return std::uint64_t{offset} + size <= kFileOffsetRange;
}

// Names are checked by the callers (file_name_fits, and create_name_fits for
// create_file) unless said otherwise.
err::Code create_file(Process& p, const void* app, const char* name, std::uint32_t size, std::uint32_t read_rights,
                      std::uint32_t write_rights);
err::Code delete_file(Process& p, const void* app, const char* name);

// The list convention of enum_applications; without files the list is one zero byte.
err::Code enum_files(Process& p, const void* app, char* out, ULONG* size);

// File information for a caller holding the call lock; checks its own
// arguments. FileName gets at most 31 characters and its terminator.
err::Code SKF_GetFileInfo_NoMutex(Process& p, const void* app, const char* name, FILEATTRIBUTE* info);

// The range must fit (file_range_fits). With out null only *out_len is
// written: the larger of size and 256, enough for the read. Otherwise *out_len
// states out's capacity; a read that needs more gives err::kBufferTooSmall
// and the needed count, with nothing written; on success *out_len is the
// count read, limited by the file's end.
err::Code read_file(Process& p, const void* app, const char* name, std::uint32_t offset, std::uint32_t size,
                    std::uint8_t* out, ULONG* out_len);
// The range must fit (file_range_fits); the key refuses writes beyond the file.
err::Code write_file(Process& p, const void* app, const char* name, std::uint32_t offset, const std::uint8_t* data,
                     std::uint32_t size);

}  // namespace zeph
