// The object and key calls: create, destroy, search and attributes, and
// key generation, each handed to the object code with its template parsed.
#include "entry.h"
#include "p11.h"
#include "state.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

// Turns the C object and key-generation calls into calls on the object code. Each C_ function
// passes its arguments to a helper, which runs a lambda through with_session to get the module,
// session and slot for the handle. The lambda checks pointers, parses templates and looks up
// objects before it hands over, so bad arguments are refused before anything is created or
// changed. A search is the one operation that spans calls: its results and position stay in the
// session from find_init until find_final.
CK_RV create(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        if (out == nullptr) return CKR_ARGUMENTS_BAD;
        Template t;
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        return create_object(m, session, t, *out);
    });
}

// Copying is never done, but the handle is still looked up, so an unknown object gets
// CKR_OBJECT_HANDLE_INVALID and a known one CKR_FUNCTION_NOT_SUPPORTED.
CK_RV copy(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        if (find_object(m, session, o) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        return CKR_FUNCTION_NOT_SUPPORTED;
    });
}

CK_RV destroy(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        Object* obj = find_object(m, session, o);
        if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        // The object may be gone once this returns, so obj must not be used after it.
        return destroy_object(m, session, *obj);
    });
}

// Succeeds for every object that is found, with CK_UNAVAILABLE_INFORMATION as the size; callers
// must be ready for that value.
CK_RV object_size(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG_PTR size) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        if (size == nullptr) return CKR_ARGUMENTS_BAD;
        if (find_object(m, session, o) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        *size = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}

CK_RV get_attribute_value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        Object* obj = find_object(m, session, o);
        if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        // The array goes on unparsed, unlike in the other calls: its entries are the caller's
        // output buffers, to be filled in place, not a template to read.
        return get_attributes(m, session, *obj, attrs, count);
    });
}

CK_RV set_attribute_value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        if (find_object(m, session, o) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
        Template t;
        // The template is parsed although nothing will be set, so a malformed one gets its own
        // error. An empty template succeeds, and one with entries is read-only.
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        // Names on the key are those of containers and files, fixed at creation.
        return t.all().empty() ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    });
}

// Collects the handles of all matching objects at once, and find then deals them out. Objects
// created after this call do not show up in the running search.
CK_RV find_init(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return with_session(h, [&](Module& m, Session& session, Slot& slot) -> CK_RV {
        // One search per session at a time: a second would overwrite the results and position of
        // the first.
        if (session.finding) return CKR_OPERATION_ACTIVE;
        Template t;
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        // Token objects are loaded on demand, and parts_for picks from the template which parts
        // this search needs. It must come before the loop over slot.objects below, which sees only
        // what is loaded.
        if (CK_RV rv = load_objects(m, slot, parts_for(t)); rv != CKR_OK) return rv;
        session.found.clear();
        session.found_pos = 0;
        for (const auto& o : slot.objects)
            if (visible(slot, *o) && o->attrs.matches(t)) session.found.push_back(o->handle);
        // Session objects are held for the whole module, so they are filtered by slot here; the
        // token objects above already belong to this one.
        for (const auto& [handle, o] : m.session_objects)
            if (o->slot == slot.id && visible(slot, *o) && o->attrs.matches(t)) session.found.push_back(handle);
        // Set last, so a failed parse or load leaves no search active. A search without matches is
        // active too and must be ended with find_final.
        session.finding = true;
        return CKR_OK;
    });
}

// Hands out the next handles and moves found_pos past them. With 5 found and max 3, successive
// calls give 3, 2 and then 0; a count of 0 is how the caller learns that the search is exhausted.
CK_RV find(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    return with_session(h, [&](Module&, Session& session, Slot&) -> CK_RV {
        if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
        // A null out is accepted only with max 0, where the loop below writes nothing.
        if (count == nullptr || (out == nullptr && max != 0)) return CKR_ARGUMENTS_BAD;
        CK_ULONG n = 0;
        while (n < max && session.found_pos < session.found.size()) out[n++] = session.found[session.found_pos++];
        *count = n;
        return CKR_OK;
    });
}

// Ends the search and frees the session for another. found_pos is left as it is, because find_init
// resets it.
CK_RV find_final(CK_SESSION_HANDLE h) {
    return with_session(h, [&](Module&, Session& session, Slot&) -> CK_RV {
        if (!session.finding) return CKR_OPERATION_NOT_INITIALIZED;
        session.finding = false;
        session.found.clear();
        return CKR_OK;
    });
}

CK_RV generate_key(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR out) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        if (mech == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
        // SM4 is the only secret key made here. The mechanism's parameter is not looked at.
        if (mech->mechanism != CKM_ZEPH_SM4_KEY_GEN) return CKR_MECHANISM_INVALID;
        Template t;
        if (CK_RV rv = Template::parse(attrs, count, t); rv != CKR_OK) return rv;
        return generate_secret_key(m, session, t, *out);
    });
}

// The mechanism is not checked here but passed on for generate_key_pair to judge.
CK_RV generate_pair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pub, CK_ULONG pub_count,
                    CK_ATTRIBUTE_PTR priv, CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR pub_out,
                    CK_OBJECT_HANDLE_PTR priv_out) {
    return with_session(h, [&](Module& m, Session& session, Slot&) -> CK_RV {
        if (mech == nullptr || pub_out == nullptr || priv_out == nullptr) return CKR_ARGUMENTS_BAD;
        // Both templates are parsed before any key is made, so an error in the private one cannot
        // leave a half-finished pair behind.
        Template tp, tq;
        if (CK_RV rv = Template::parse(pub, pub_count, tp); rv != CKR_OK) return rv;
        if (CK_RV rv = Template::parse(priv, priv_count, tq); rv != CKR_OK) return rv;
        return generate_key_pair(m, session, mech->mechanism, tp, tq, *pub_out, *priv_out);
    });
}

}  // namespace
}  // namespace zeph::p11

using namespace zeph::p11;

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
    return create(h, attrs, count, out);
}
// The template and the output pointer are dropped, so neither is checked and no handle is written.
CK_RV C_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return copy(h, o);
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) { return destroy(h, o); }
CK_RV C_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG_PTR size) { return object_size(h, o, size); }
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return get_attribute_value(h, o, attrs, count);
}
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return set_attribute_value(h, o, attrs, count);
}
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    return find_init(h, attrs, count);
}
CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    return find(h, out, max, count);
}
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) { return find_final(h); }

CK_RV C_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR out) {
    return generate_key(h, mech, attrs, count, out);
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_ATTRIBUTE_PTR pub, CK_ULONG pub_count,
                        CK_ATTRIBUTE_PTR priv, CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR pub_out,
                        CK_OBJECT_HANDLE_PTR priv_out) {
    return generate_pair(h, mech, pub, pub_count, priv, priv_count, pub_out, priv_out);
}
// Wrapping, unwrapping and deriving all give one fixed answer through session_answer, which gets
// the session handle. The other arguments are never read, so no output is written. The key
// attributes say the same: CKA_WRAP, CKA_UNWRAP and CKA_DERIVE are false wherever they are set.
CK_RV C_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                  CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
    return session_answer(h, CKR_FUNCTION_NOT_SUPPORTED);
}

}  // extern "C"
