// Message texts for error codes, in GBK.
#pragma once

#include <cstdint>

namespace zeph {

// Never null; a code without a text of its own gets the default text.
const char* error_text(std::uint32_t code);

}  // namespace zeph
