// The provider's skf: URI parser on any text: it accepts or refuses with a
// reason, never reads past the input, and what it accepts holds together:
// values of 1 to 256 characters without a zero byte, and a URI written back
// from the fields it found reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uri.h"

using zeph::prov::KeyUri;
using zeph::prov::parse_uri;

namespace {

void check_value(const std::optional<std::string>& v) {
    if (!v) return;
    if (v->empty() || v->size() > 256 || v->find('\0') != std::string::npos) std::abort();
}

bool plain(const std::optional<std::string>& v) { return !v || v->find_first_of(";=%") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const std::optional<KeyUri> uri = parse_uri(text, why);
    if (!uri) {
        if (why.empty()) std::abort();  // every refusal says why
        return 0;
    }
    check_value(uri->serial);
    check_value(uri->app);
    check_value(uri->container);
    check_value(uri->pin_source);
    if (plain(uri->serial) && plain(uri->app) && plain(uri->container)) {
        const std::optional<KeyUri> again = parse_uri("skf:" + uri->describe(), why);
        if (!again || again->serial != uri->serial || again->app != uri->app || again->container != uri->container ||
            again->usage != uri->usage)
            std::abort();
    }
    return 0;
}
