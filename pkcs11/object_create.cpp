// Objects made and destroyed: certificates and data objects written to the
// key, SM4 session keys taken in, and the containers that new objects go in.
#include <algorithm>

#include "der.h"
#include "objects.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

// Creating an object checks the PKCS#11 template, writes to the key through SKF calls, then
// rereads just the container or file it touched, so that the slot's cached objects follow the key.
// SM4 keys are the exception: they become session objects in the module and nothing is written to
// the key. Destroying a token object runs in the same order, deletion first and cache update
// after. Open container handles are shared through s.containers, and a handle is closed and taken
// out of that map before its container is deleted.
constexpr std::size_t kMaxFileName = 32;  // what the key's create command keeps
// fresh_container cuts a label to 8 bytes less than this, 248, which leaves room for a dash and a
// counter of up to seven digits.
constexpr std::size_t kMaxContainerName = 256;

}  // namespace

// The session flag is tested before the login, so a read-only session gets CKR_SESSION_READ_ONLY
// whoever is logged in. Only the user's login passes, not the security officer's.
CK_RV require_user_rw(const Slot& s, const Session& session) {
    if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (s.user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

std::string fresh_container(Module& m, Slot& s, const std::string& label) {
    // The names as the cache has them: listing the key costs a command per name.
    std::vector<std::string> taken;
    CK_RV rv = load_objects(m, s);
    // When the objects cannot be loaded, the names are asked of the key directly. The second
    // result is not looked at: naming goes ahead with whatever names were listed.
    taken = rv == CKR_OK ? s.container_names : containers_of(s, rv);
    std::string base = label.empty() ? "key" : label.substr(0, kMaxContainerName - 8);
    if (!label.empty() && std::find(taken.begin(), taken.end(), base) == taken.end()) return base;
    // An empty label comes here at once, so plain "key" is not handed out. The counter belongs to
    // the module and rises with each try: with "mail" taken and the counter at 4, the next name
    // tried is "mail-5".
    for (;;) {
        std::string name = base + "-" + std::to_string(++m.container_counter);
        if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
    }
}

CK_RV create_container(Slot& s, const std::string& name, HCONTAINER& hc) {
    std::vector<char> n = c_name(name);
    const ULONG rc = SKF_CreateContainer(s.app, n.data(), &hc);
    if (rc != SAR_OK) return from_sar(rc);
    // Kept under its name so that open_container finds this handle instead of opening the
    // container again.
    s.containers[name] = hc;
    return CKR_OK;
}

// Lets create_certificate undo its new container. The SKF results are dropped because the caller
// already has an error to report.
void delete_container(Slot& s, const std::string& name) {
    std::vector<char> n = c_name(name);
    auto it = s.containers.find(name);
    if (it != s.containers.end()) {
        SKF_CloseContainer(it->second);
        s.containers.erase(it);
    }
    SKF_DeleteContainer(s.app, n.data());
}

CK_OBJECT_HANDLE loaded_handle(Module& m, Slot& s, Kind kind, const std::string& container, bool sign) {
    // object_handle gives a new handle to an id it has not seen, so the search below must confirm
    // that the object is loaded. The kind words have to match those load_container builds its ids
    // from.
    const CK_OBJECT_HANDLE h = object_handle(
        m, id_string(s.id, kind == Kind::private_key ? "priv" : kind == Kind::public_key ? "pub" : "cert", container, sign));
    for (const auto& o : s.objects)
        if (o->handle == h) return h;
    return 0;
}

namespace {

CK_RV create_certificate(Module& m, Slot& s, const Template& t, CK_OBJECT_HANDLE& out) {
    std::optional<CK_ULONG> type;
    if (CK_RV rv = t.get_ulong(CKA_CERTIFICATE_TYPE, type); rv != CKR_OK) return rv;
    if (!type) return CKR_TEMPLATE_INCOMPLETE;
    if (*type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes* value = t.find(CKA_VALUE);
    if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const auto cert = der::parse_certificate(*value);
    // The longest value allowed, 0xFFFF bytes, fits the 0x10000 byte buffer that read_certificate
    // exports into.
    if (!cert || value->size() > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes id = digest(HashKind::sha1, cert->public_key.data(), cert->public_key.size());

    if (CK_RV rv = load_objects(m, s); rv != CKR_OK) return rv;
    // Beside the key pair it certifies, when the token holds it.
    std::string container;
    // Without a matching key pair the certificate takes the signature place of a new container.
    bool sign = true;
    for (const auto& o : s.objects) {
        const Bytes* oid = o->attrs.find(CKA_ID);
        if (o->kind == Kind::public_key && oid != nullptr && *oid == id) {
            container = o->container;
            // A container can hold a signature pair and an encryption pair, each with its own
            // certificate. The pair that matched decides where this one goes and which existing
            // certificate blocks it.
            sign = o->sign_pair;
            break;
        }
    }
    // Importing over a certificate would replace it without a word.
    for (const auto& o : s.objects)
        if (!container.empty() && o->kind == Kind::certificate && o->container == container && o->sign_pair == sign)
            return CKR_ACTION_PROHIBITED;
    HCONTAINER hc;
    bool created = false;
    if (container.empty()) {
        container = fresh_container(m, s, t.get_string(CKA_LABEL).value_or(""));
        if (CK_RV rv = create_container(s, container, hc); rv != CKR_OK) return rv;
        created = true;
    } else if (CK_RV rv = open_container(s, container, hc); rv != CKR_OK) {
        return rv;
    }
    const ULONG rc = SKF_ImportCertificate(hc, sign ? TRUE : FALSE, const_cast<BYTE*>(value->data()),
                                           static_cast<ULONG>(value->size()));
    if (rc != SAR_OK) {
        // Only a container made by this call is removed; one that was there before holds a key
        // pair.
        if (created) delete_container(s, container);
        return from_sar(rc);
    }
    // The reread comes before the lookup because loaded_handle finds only cached objects. It gives
    // 0 when the certificate did not turn up in the reread.
    reload_container(m, s, container);
    out = loaded_handle(m, s, Kind::certificate, container, sign);
    return out != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV create_data(Module& m, Slot& s, const Template& t, CK_OBJECT_HANDLE& out) {
    std::optional<bool> is_private;
    if (CK_RV rv = t.get_bool(CKA_PRIVATE, is_private); rv != CKR_OK) return rv;
    const std::string label = t.get_string(CKA_LABEL).value_or("");
    // The label becomes the file name. A zero byte inside it would end the name early in the SKF
    // calls, so it is refused like a name that is too long.
    if (label.empty() || label.size() > kMaxFileName || label.find('\0') != std::string::npos)
        return label.empty() ? CKR_TEMPLATE_INCOMPLETE : CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes* value = t.find(CKA_VALUE);
    const Bytes empty;
    if (value == nullptr) value = &empty;
    // The file is given only a name, rights and contents, so a non-empty value here is refused
    // rather than silently lost.
    for (CK_ATTRIBUTE_TYPE a : {CKA_APPLICATION, CKA_OBJECT_ID})
        if (const Bytes* v = t.find(a); v != nullptr && !v->empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<char> n = c_name(label);
    // load_file tells a private object by this right: anything but SECURE_ANYONE_ACCOUNT counts as
    // private. Writing takes the user in both cases.
    const ULONG read = is_private.value_or(false) ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
    ULONG rc = SKF_CreateFile(s.app, n.data(), static_cast<ULONG>(value->size()), read, SECURE_USER_ACCOUNT);
    if (rc != SAR_OK) return from_sar(rc);
    if (!value->empty()) {
        rc = SKF_WriteFile(s.app, n.data(), 0, const_cast<BYTE*>(value->data()), static_cast<ULONG>(value->size()));
        if (rc != SAR_OK) {
            // Otherwise a file without its proper contents would appear as a data object.
            SKF_DeleteFile(s.app, n.data());
            return from_sar(rc);
        }
    }
    reload_file(m, s, label);
    // reload_file does nothing while files are not loaded, so the handle comes from the id and not
    // from the cache. load_file builds the same id later and gets the same handle.
    out = object_handle(m, id_string(s.id, "data", label));
    return CKR_OK;
}

}  // namespace

CK_OBJECT_HANDLE add_session_secret(Module& m, const Session& session, const Slot& s, const std::uint8_t* value,
                                    std::size_t len, const Template& t) {
    auto o = std::make_unique<Object>();
    // The counter is the one object_handle draws on, so session and token objects cannot share a
    // handle.
    o->handle = m.next_object++;
    o->slot = s.id;
    o->kind = Kind::secret_key;
    // A non-zero owner marks a session object for destroy_object, and drop_session_objects removes
    // by it.
    o->owner = session.handle;
    o->is_private = true;
    o->secret = Secret(value, len);
    secret_attributes(*o, t.get_string(CKA_LABEL).value_or(""), t.find(CKA_ID) ? *t.find(CKA_ID) : Bytes{});
    const CK_OBJECT_HANDLE h = o->handle;
    m.session_objects.emplace(h, std::move(o));
    return h;
}

CK_RV create_object(Module& m, Session& session, const Template& t, CK_OBJECT_HANDLE& out) {
    Slot* s = slot_of(m, session);
    if (s == nullptr) return CKR_DEVICE_REMOVED;
    std::optional<CK_ULONG> cls;
    if (CK_RV rv = t.get_ulong(CKA_CLASS, cls); rv != CKR_OK) return rv;
    if (!cls) return CKR_TEMPLATE_INCOMPLETE;
    std::optional<bool> token;
    if (CK_RV rv = t.get_bool(CKA_TOKEN, token); rv != CKR_OK) return rv;

    if (*cls == CKO_SECRET_KEY) {
        std::optional<CK_ULONG> type;
        if (CK_RV rv = t.get_ulong(CKA_KEY_TYPE, type); rv != CKR_OK) return rv;
        if (!type) return CKR_TEMPLATE_INCOMPLETE;
        if (*type != CKK_ZEPH_SM4) return CKR_ATTRIBUTE_VALUE_INVALID;
        if (token.value_or(false)) return CKR_TEMPLATE_INCONSISTENT;  // the key keeps no secret keys
        const Bytes* value = t.find(CKA_VALUE);
        if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
        if (value->size() != kSm4KeyBytes) return CKR_ATTRIBUTE_VALUE_INVALID;
        // A read-only session will do here, since nothing is written to the key.
        if (s->user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
        out = add_session_secret(m, session, *s, value->data(), value->size(), t);
        return CKR_OK;
    }
    // Certificates and data objects live only on the key: an explicit false is refused, a missing
    // CKA_TOKEN is taken as true.
    if (token.has_value() && !*token) return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rv = require_user_rw(*s, session); rv != CKR_OK) return rv;
    if (*cls == CKO_CERTIFICATE) return create_certificate(m, *s, t, out);
    if (*cls == CKO_DATA) return create_data(m, *s, t, out);
    // Keys reach a container only by being generated there.
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV destroy_object(Module& m, Session& session, Object& target) {
    if (target.owner != 0) {
        // This frees target, so nothing may touch it afterwards.
        m.session_objects.erase(target.handle);
        return CKR_OK;
    }
    Slot* s = slot_of(m, session);
    if (s == nullptr) return CKR_DEVICE_REMOVED;
    if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (s->user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    // Whether it may go depends on the whole container: its keys and
    // certificates read. The object is looked up again after the reading.
    const CK_OBJECT_HANDLE h = target.handle;
    if (CK_RV rv = load_objects(m, *s); rv != CKR_OK) return rv;
    auto found = std::find_if(s->objects.begin(), s->objects.end(), [&](const auto& p) { return p->handle == h; });
    if (found == s->objects.end()) return CKR_OBJECT_HANDLE_INVALID;
    Object& o = **found;
    // load_container sets this to false on a certificate or public key while its container holds a
    // private key. A missing or empty value does not block.
    if (const Bytes* d = o.attrs.find(CKA_DESTROYABLE); d != nullptr && !d->empty() && (*d)[0] == CK_FALSE)
        return CKR_ACTION_PROHIBITED;
    if (o.kind == Kind::data) {
        const std::string name = o.file;  // o goes with the reload
        std::vector<char> n = c_name(name);
        const ULONG rc = SKF_DeleteFile(s->app, n.data());
        if (rc != SAR_OK) return from_sar(rc);
        reload_file(m, *s, name, false);
    } else {
        // The key cannot remove a key pair or certificate alone: the
        // container goes, with everything in it. Only a private key, or a
        // certificate with no key beside it, gets here.
        const std::string name = o.container;
        std::vector<char> n = c_name(name);
        auto it = s->containers.find(name);
        // The handle is dropped before the deletion. If that fails, open_container opens the
        // container afresh at its next use.
        if (it != s->containers.end()) {
            SKF_CloseContainer(it->second);
            s->containers.erase(it);
        }
        const ULONG rc = SKF_DeleteContainer(s->app, n.data());
        if (rc != SAR_OK) return from_sar(rc);
        reload_container(m, *s, name, false);
    }
    return CKR_OK;
}

}  // namespace zeph::p11
