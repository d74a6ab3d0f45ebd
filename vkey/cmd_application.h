// Pieces the application, PIN and file commands share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vkey/dispatch.h"
#include "vkey/key.h"

namespace vkey {

// A zero-padded text field: characters, then only zero bytes. The text is
// stored in *out (when given); false when a non-zero byte follows a zero.
bool padded_text(const std::uint8_t* p, std::size_t n, std::string* out = nullptr);

// The application named by data bytes 0..1 (nullptr when the data is
// shorter or no application has that identifier).
Application* app_of(Key& key, const Command& cmd);

}  // namespace vkey
