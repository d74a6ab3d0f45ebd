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

// The container of data bytes 0..3 (application, container) and its
// application, or the refusal: data_length, app_not_found, file_not_found,
// and with `needs_pin` not_logged_in while the user PIN is not verified.
struct Target {
    Application* app = nullptr;
    Container* container = nullptr;
    Sw refusal = Sw::ok;
};
Target target_of(Key& key, const Command& cmd, bool needs_pin = false);

}  // namespace vkey
