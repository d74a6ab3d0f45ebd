// skf: key references: `skf:` then `;`-separated name=value fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeph::prov {

enum class Usage { any, sign, exchange };

struct KeyUri {
    std::optional<std::string> serial, app, container;
    Usage usage = Usage::any;  // unset: the signature pair when one key is wanted
    std::optional<std::string> pin_source;  // "file:PATH"

    // Whether the URI picks anything at all, or asks for everything.
    bool selects() const { return serial || app || container; }
    // The fields given, as the user wrote them (without the PIN source).
    std::string describe() const;
};

// Parses the reference; on a malformed one returns nothing and says why.
// Values are taken as written, with %XX escapes for ';', '=' and '%'.
std::optional<KeyUri> parse_uri(std::string_view text, std::string& why);

}  // namespace zeph::prov
