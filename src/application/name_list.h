// Name lists gathered from the enumerate commands, one name per answer.
#pragma once

#include <cstdint>
#include <string>

#include "channel/command.h"
#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

// Sends the enumerate command `ins` (P2 0x00 first, 0x02 after) with the
// given data until the key answers that the list is over, and appends each
// name and a zero byte to *list. The key's "end of list" ends the list, and
// so does an empty name where `empty_name_ends`; any other error is
// returned. Lists grow past any fixed buffer, but not without end: a key
// whose list would pass kNameListCap bytes (final zero included), or that
// never says the list is over, gets err::kMemory.
inline constexpr std::size_t kNameListCap = 64 * 1024;
err::Code gather_names(Process& p, DevHandle dev, std::uint8_t ins, const std::uint8_t* data, std::size_t len,
                       std::string* list, bool empty_name_ends = true);

// Hands a finished list (terminator included) to the caller: out null asks
// for the size; otherwise *size must hold the list, else kBufferTooSmall
// and the size needed. size null: nothing is written.
err::Code deliver_list(const std::string& list, char* out, ULONG* size);

}  // namespace zeph
