// The PKCS#11 module's template and attribute parsing and its length rules:
// a caller's template as the input lays it out, read in; an object's
// attributes written back into caller buffers of stated sizes; certificates
// and EC points parsed. Every buffer is exactly as large as it claims, so a
// write past a stated length shows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "attributes.h"
#include "der.h"

using namespace zeph::p11;

namespace {

struct Cursor {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    CK_ULONG type() {
        CK_ULONG t = 0;
        for (int i = 0; i < 3; ++i) t = (t << 8) | byte();
        // Now and then a vendor-defined type.
        return (t & 0x800000) ? (t | CKA_VENDOR_DEFINED) : t;
    }
};

// A caller's array: each entry a type, a declared length and that many bytes
// (a length of 0xFF: a null pointer that claims eight).
struct CallerTemplate {
    std::vector<CK_ATTRIBUTE> attrs;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
    void build(Cursor& c, bool with_values) {
        const std::size_t count = c.byte() % 12;
        for (std::size_t i = 0; i < count; ++i) {
            CK_ATTRIBUTE a{};
            a.type = c.type();
            const std::uint8_t len = c.byte();
            if (len == 0xFF) {
                a.pValue = nullptr;
                a.ulValueLen = 8;
            } else {
                buffers.emplace_back(new std::uint8_t[len ? len : 1]);
                a.pValue = len ? buffers.back().get() : nullptr;
                a.ulValueLen = len;
                for (std::size_t k = 0; k < len; ++k) buffers.back()[k] = with_values ? c.byte() : 0xEE;
            }
            attrs.push_back(a);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Cursor c{data, size};
    switch (c.byte() % 3) {
    case 0: {
        CallerTemplate in;
        in.build(c, true);
        Template t;
        if (Template::parse(in.attrs.empty() ? nullptr : in.attrs.data(), in.attrs.size(), t) != CKR_OK) break;
        std::optional<bool> b;
        std::optional<CK_ULONG> u;
        t.get_bool(CKA_TOKEN, b);
        t.get_ulong(CKA_CLASS, u);
        t.get_string(CKA_LABEL);
        // The template's values become an object's; the rest of the input asks for them.
        AttributeSet set;
        for (const auto& [type, value] : t.all()) {
            if (value.size() == 1 && value[0] == 0xA5) set.set_sensitive(type);
            else set.set(type, value);
        }
        set.matches(t);
        CallerTemplate out;
        out.build(c, false);
        const CK_RV rv = set.fill(out.attrs.empty() ? nullptr : out.attrs.data(), out.attrs.size());
        for (const CK_ATTRIBUTE& a : out.attrs) {
            const Bytes* v = set.find(a.type);
            if (rv == CKR_OK && a.ulValueLen == CK_UNAVAILABLE_INFORMATION) __builtin_trap();
            if (a.pValue != nullptr && a.ulValueLen != CK_UNAVAILABLE_INFORMATION && v && a.ulValueLen != v->size())
                __builtin_trap();
        }
        break;
    }
    case 1: {
        const Bytes der(c.p, c.p + c.n);
        der::parse_certificate(der);
        der::ec_point_xy(der, 24);
        der::ec_point_xy(der, 32);
        break;
    }
    default: {
        // The length convention: a result of n bytes into a buffer that says it holds cap.
        const std::size_t n = c.byte();
        const std::size_t cap = c.byte();
        const bool null_buffer = c.byte() & 1;
        std::vector<std::uint8_t> result(n, 0x5A);
        std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[cap ? cap : 1]);
        CK_ULONG len = cap;
        const CK_RV rv = put_output(result.data(), n, null_buffer ? nullptr : buf.get(), &len);
        if (len != n) __builtin_trap();
        if (!null_buffer && (rv == CKR_OK) != (cap >= n)) __builtin_trap();
        break;
    }
    }
    return 0;
}
