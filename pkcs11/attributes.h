// Templates in and attributes out: the caller's CK_ATTRIBUTE arrays are read
// and written only here, each through its stated length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p11.h"

namespace zeph::p11 {

using Bytes = std::vector<std::uint8_t>;

// A caller's template, copied in. Each type appears once.
class Template {
public:
    // CKR_ARGUMENTS_BAD for a null array with a count; CKR_ATTRIBUTE_VALUE_INVALID
    // for a null value with a length; CKR_TEMPLATE_INCONSISTENT for a type
    // given twice with different values.
    static CK_RV parse(const CK_ATTRIBUTE* attrs, CK_ULONG count, Template& out);

    const Bytes* find(CK_ATTRIBUTE_TYPE type) const;
    bool has(CK_ATTRIBUTE_TYPE type) const { return find(type) != nullptr; }
    // CKR_ATTRIBUTE_VALUE_INVALID when present with the wrong size.
    CK_RV get_bool(CK_ATTRIBUTE_TYPE type, std::optional<bool>& out) const;
    CK_RV get_ulong(CK_ATTRIBUTE_TYPE type, std::optional<CK_ULONG>& out) const;
    std::optional<std::string> get_string(CK_ATTRIBUTE_TYPE type) const;
    const std::map<CK_ATTRIBUTE_TYPE, Bytes>& all() const { return attrs_; }

private:
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs_;
};

// An object's attributes as the module answers them.
class AttributeSet {
public:
    void set(CK_ATTRIBUTE_TYPE type, Bytes value) { values_[type] = std::move(value); }
    void set_bool(CK_ATTRIBUTE_TYPE type, bool v) { set(type, Bytes{static_cast<std::uint8_t>(v ? CK_TRUE : CK_FALSE)}); }
    void set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v);
    void set_string(CK_ATTRIBUTE_TYPE type, const std::string& s) { set(type, Bytes(s.begin(), s.end())); }
    // Present, but never given out (CKR_ATTRIBUTE_SENSITIVE).
    void set_sensitive(CK_ATTRIBUTE_TYPE type) { sensitive_[type] = true; }

    const Bytes* find(CK_ATTRIBUTE_TYPE type) const;
    // Whether every attribute of the template is present with the same value.
    bool matches(const Template& t) const;
    // C_GetAttributeValue over the caller's template: every entry gets its
    // length (or CK_UNAVAILABLE_INFORMATION) and, where it fits, its value.
    CK_RV fill(CK_ATTRIBUTE* attrs, CK_ULONG count) const;

private:
    std::map<CK_ATTRIBUTE_TYPE, Bytes> values_;
    std::map<CK_ATTRIBUTE_TYPE, bool> sensitive_;
};

// The length convention of every output: a null buffer asks for the length,
// a short one gets CKR_BUFFER_TOO_SMALL with it.
CK_RV put_output(const std::uint8_t* data, std::size_t n, CK_BYTE_PTR out, CK_ULONG_PTR out_len);

// Space-padded fixed fields of the info structures.
void pad_copy(CK_UTF8CHAR* field, std::size_t size, const std::string& text);

}  // namespace zeph::p11
