// skftool errstr: what an error code means.
#include <memory>

#include "tool.h"

namespace skftool {

namespace {

// Turns what the user typed into a 32-bit code and prints its hex form, name and text. parse_code
// tries names first, by asking sar_name for each code from 0x0A000000 to 0x0A0000FF, and numbers
// last.
ULONG parse_code(const std::string& text) {
    for (ULONG c = 0; c <= 0xFF; ++c)
        if (sar_name(0x0A000000 + c) == text) return 0x0A000000 + c;
    if (text == "SAR_OK") return SAR_OK;
    if (text == "ZEPH_LOCK_ERR") return ZEPH_LOCK_ERR;
    std::string t = text;
    // Eight digits are how codes are written; read them as hex without 0x too.
    if (t.size() == 8 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) t = "0x" + t;
    // Eight hex digits have their 0x by now, so 0A000024 and even 12345678 are read as hex. Other
    // lengths pass unchanged: 167772196 is decimal for 0x0A000024.
    const unsigned long long v = parse_number(t, "CODE");
    if (v > 0xFFFFFFFFull) throw UsageError("CODE is a 32-bit value");
    return static_cast<ULONG>(v);
}

}  // namespace

void register_errstr(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand("errstr", "Explain an error code: its value, the standard's name and the key's text");
    add_common(sub, ctx, false);
    auto code = std::make_shared<std::string>();
    sub->add_option("CODE", *code, "0x0A000024, 0A000024, a SAR_ name, or a decimal number")->required();
    sub->callback([&ctx, code] {
        const ULONG c = parse_code(*code);
        const std::string name = sar_name(c), text = error_text(c);
        ctx.result["code"] = code_hex(c);
        ctx.result["name"] = name;
        ctx.result["text"] = text;
        // sar_name gives an empty string for a code it has no name for.
        ctx.line(code_hex(c) + "  " + (name.empty() ? "(no SAR_ name)" : name) + "  " + text);
    });
}

}  // namespace skftool
