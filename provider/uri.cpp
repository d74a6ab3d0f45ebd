/*
 * Turns the text of an skf: URI into a KeyUri and back into a short description. parse_uri cuts
 * the text into fields at each semicolon, decodes each value through unescape and stores it in the
 * matching member. The first fault stops the parse and leaves its reason in why. describe joins
 * the selecting fields again for use in messages.
 */
#include "uri.h"

namespace zeph::prov {
namespace {

constexpr std::string_view kScheme = "skf:";
// Names on the key are at most this long; anything longer matches nothing.
constexpr std::size_t kMaxValue = 256;

// The value of one hex digit in either case, or -1 for any other character.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            if (in[i] == '\0') return false;  // names on the key are C strings
            out.push_back(in[i]);
            continue;
        }
        // Both digits must lie inside the text. "%41" has size 3, so index 2 exists; "%4" has size
        // 2 and is refused.
        if (i + 2 >= in.size()) return false;
        const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // "%3B" gives 3 * 16 + 11 = 59, a semicolon.
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return false;
        out.push_back(c);
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
    }
    return true;
}

}  // namespace

// The order is fixed whatever order the URI used, and a URI without these fields gives an empty
// string.
std::string KeyUri::describe() const {
    std::string s;
    const auto add = [&s](const char* name, const std::string& v) {
        if (!s.empty()) s += ';';
        s += name;
        s += '=';
        s += v;
    };
    if (serial) add("serial", *serial);
    if (app) add("app", *app);
    if (container) add("container", *container);
    if (usage != Usage::any) add("usage", usage == Usage::sign ? "sign" : "exchange");
    return s;
}

std::optional<KeyUri> parse_uri(std::string_view text, std::string& why) {
    if (text.size() < kScheme.size() || text.substr(0, kScheme.size()) != kScheme) {
        why = "not an skf: URI";
        return std::nullopt;
    }
    text.remove_prefix(kScheme.size());
    KeyUri uri;
    bool usage_seen = false;
    while (!text.empty()) {
        // Fields are cut before any escape is decoded, so an escaped semicolon stays inside its
        // value. Without a further semicolon the rest of the text is the last field.
        const std::size_t end = text.find(';');
        const std::string_view field = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (field.empty()) continue;  // "skf:app=A;" and "skf:;" are harmless
        // Only the first equals sign separates, so "app=a=b" gives the value "a=b".
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos) {
            why = "field \"" + std::string(field) + "\" has no value (name=value)";
            return std::nullopt;
        }
        const std::string_view name = field.substr(0, eq);
        std::string value;
        if (!unescape(field.substr(eq + 1), value)) {
            why = "bad %-escape or zero byte in field " + std::string(name);
            return std::nullopt;
        }
        // The length is measured after decoding, so an escape counts as one character. The limit
        // holds for each field, pin-source included.
        if (value.empty() || value.size() > kMaxValue) {
            why = "field " + std::string(name) + " needs a value of 1 to 256 characters";
            return std::nullopt;
        }
        std::optional<std::string>* slot = nullptr;
        if (name == "serial") slot = &uri.serial;
        else if (name == "app") slot = &uri.app;
        else if (name == "container") slot = &uri.container;
        else if (name == "pin-source") slot = &uri.pin_source;
        if (slot != nullptr) {
            // An engaged slot means the field was already seen. This works because empty values
            // are refused above.
            if (slot->has_value()) {
                why = "field " + std::string(name) + " given twice";
                return std::nullopt;
            }
            *slot = std::move(value);
            continue;
        }
        if (name == "usage") {
            // usage has no optional member to show that it was set, so a separate flag catches a
            // repeat.
            if (usage_seen) {
                why = "field usage given twice";
                return std::nullopt;
            }
            usage_seen = true;
            if (value == "sign") uri.usage = Usage::sign;
            else if (value == "exchange") uri.usage = Usage::exchange;
            else {
                why = "usage must be sign or exchange, not \"" + value + "\"";
                return std::nullopt;
            }
            continue;
        }
        why = "unknown field \"" + std::string(name) + "\" (serial, app, container, usage, pin-source)";
        return std::nullopt;
    }
    // Checked after the loop, once all fields are in. log_in relies on this prefix when it cuts
    // the path out.
    if (uri.pin_source && uri.pin_source->rfind("file:", 0) != 0) {
        why = "pin-source must be file:PATH";
        return std::nullopt;
    }
    return uri;
}

}  // namespace zeph::prov
