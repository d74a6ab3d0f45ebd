/*
 * Copies the caller's attribute arrays into owned maps and writes stored attributes back into the
 * caller's buffers. A template passes through parse once; the getters then read its map without
 * touching caller memory again, and matches compares it byte for byte with an object's
 * AttributeSet. Answers leave through fill, entry by entry, or through put_output for a single
 * value. CK_ULONG values are kept as raw host-order bytes on both sides, so equal bytes mean equal
 * values.
 */
#include "attributes.h"

#include <algorithm>
#include <cstring>

namespace zeph::p11 {

CK_RV Template::parse(const CK_ATTRIBUTE* attrs, CK_ULONG count, Template& out) {
    out.attrs_.clear();
    if (count == 0) return CKR_OK;
    if (attrs == nullptr) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
        // No attribute of a template the module takes comes near this.
        if (a.ulValueLen > (1u << 20)) return CKR_ATTRIBUTE_VALUE_INVALID;
        const auto* p = static_cast<const std::uint8_t*>(a.pValue);
        Bytes value(p, p + a.ulValueLen);
        // emplace leaves an existing entry alone, so a repeat is compared with the first value: 01
        // twice passes, 01 then 00 is inconsistent.
        auto [it, fresh] = out.attrs_.emplace(a.type, value);
        if (!fresh && it->second != value) return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

const Bytes* Template::find(CK_ATTRIBUTE_TYPE type) const {
    auto it = attrs_.find(type);
    return it == attrs_.end() ? nullptr : &it->second;
}

CK_RV Template::get_bool(CK_ATTRIBUTE_TYPE type, std::optional<bool>& out) const {
    // An absent attribute gives CKR_OK with out empty, so a caller must look at out as well as the
    // code.
    out.reset();
    const Bytes* v = find(type);
    if (v == nullptr) return CKR_OK;
    if (v->size() != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
    out = (*v)[0] != CK_FALSE;
    return CKR_OK;
}

CK_RV Template::get_ulong(CK_ATTRIBUTE_TYPE type, std::optional<CK_ULONG>& out) const {
    out.reset();
    const Bytes* v = find(type);
    if (v == nullptr) return CKR_OK;
    if (v->size() != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_ULONG x;
    std::memcpy(&x, v->data(), sizeof x);
    out = x;
    return CKR_OK;
}

std::optional<std::string> Template::get_string(CK_ATTRIBUTE_TYPE type) const {
    const Bytes* v = find(type);
    if (v == nullptr) return std::nullopt;
    return std::string(v->begin(), v->end());
}

void AttributeSet::set_ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    set(type, std::move(b));
}

const Bytes* AttributeSet::find(CK_ATTRIBUTE_TYPE type) const {
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : &it->second;
}

// An empty template matches every object. Only values_ is searched, so a type marked sensitive
// with no stored value never matches.
bool AttributeSet::matches(const Template& t) const {
    for (const auto& [type, value] : t.all()) {
        const Bytes* mine = find(type);
        if (mine == nullptr || *mine != value) return false;
    }
    return true;
}

CK_RV AttributeSet::fill(CK_ATTRIBUTE* attrs, CK_ULONG count) const {
    if (attrs == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attrs[i];
        // Tested before the lookup, so a sensitive type is refused whether or not a value is
        // stored, even when only its length is asked.
        if (sensitive_.count(a.type) != 0) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        const Bytes* v = find(a.type);
        if (v == nullptr) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            // A failed entry does not stop the loop; when several fail, the last one's code is
            // returned.
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        if (a.pValue == nullptr) {
            a.ulValueLen = v->size();
        } else if (a.ulValueLen >= v->size()) {
            if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
            a.ulValueLen = v->size();
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        }
    }
    return rv;
}

CK_RV put_output(const std::uint8_t* data, std::size_t n, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (out_len == nullptr) return CKR_ARGUMENTS_BAD;
    if (out == nullptr) {
        *out_len = n;
        return CKR_OK;
    }
    if (*out_len < n) {
        *out_len = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n != 0) std::memcpy(out, data, n);
    *out_len = n;
    return CKR_OK;
}

void pad_copy(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    // Longer text is cut at size, shorter text keeps the spaces behind it, and no terminator is
    // written.
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace zeph::p11
