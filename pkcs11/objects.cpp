// Objects over the key's contents: each container's key pairs (a private
// and a public key object each) and certificates, each file of the
// application as a data object, and SM4 session keys held in the module.
#include <algorithm>
#include <cstring>

#include "der.h"
#include "state.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

constexpr std::size_t kMaxFileName = 32;  // what the key's create command keeps
constexpr std::size_t kMaxContainerName = 256;
constexpr std::size_t kSm4KeyBytes = 16;

std::vector<char> c_name(const std::string& s) {
    std::vector<char> v(s.begin(), s.end());
    v.push_back('\0');
    return v;
}

Bytes bytes_of(const BYTE* p, std::size_t n) { return Bytes(p, p + n); }

Bytes strip_zeros(Bytes v) {
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
}

std::string id_string(CK_SLOT_ID slot, const char* kind, const std::string& a, bool flag = false) {
    return std::to_string(slot) + '\0' + kind + '\0' + a + '\0' + (flag ? '1' : '0');
}

void common(AttributeSet& a, CK_OBJECT_CLASS cls, bool token, bool is_private, const std::string& label) {
    a.set_ulong(CKA_CLASS, cls);
    a.set_bool(CKA_TOKEN, token);
    a.set_bool(CKA_PRIVATE, is_private);
    a.set_bool(CKA_MODIFIABLE, false);
    a.set_bool(CKA_COPYABLE, false);
    a.set_bool(CKA_DESTROYABLE, true);
    a.set_string(CKA_LABEL, label);
}

// The key objects' shared attributes; the ID is the SHA-1 of the modulus or
// of the uncompressed point, as certificates of the same key give it.
struct KeyMaterial {
    CK_KEY_TYPE type;
    Bytes modulus, exponent;  // RSA
    Bytes params, point;      // EC: the curve's OID and 04 || X || Y
    Bytes id() const { return digest(HashKind::sha1, type == CKK_RSA ? modulus.data() : point.data(),
                                     type == CKK_RSA ? modulus.size() : point.size()); }
};

KeyMaterial material(const Object& o) {
    KeyMaterial k;
    if (o.is_rsa()) {
        k.type = CKK_RSA;
        const std::size_t n = o.rsa.BitLen / 8;
        k.modulus = bytes_of(o.rsa.Modulus + sizeof o.rsa.Modulus - n, n);
        k.exponent = strip_zeros(bytes_of(o.rsa.PublicExponent, sizeof o.rsa.PublicExponent));
    } else {
        k.type = CKK_EC;
        const std::size_t n = o.key_bytes();
        k.params = o.is_sm2() ? der::kSm2Params : der::kP192Params;
        k.point = {0x04};
        for (const BYTE* f : {o.ecc.XCoordinate, o.ecc.YCoordinate})
            k.point.insert(k.point.end(), f + 64 - n, f + 64);
    }
    return k;
}

void key_attributes(Object& o) {
    const KeyMaterial k = material(o);
    const bool priv = o.kind == Kind::private_key;
    AttributeSet& a = o.attrs;
    const bool session = o.owner != 0;
    common(a, priv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, !session, priv, o.container);
    a.set_ulong(CKA_KEY_TYPE, k.type);
    a.set(CKA_ID, k.id());
    a.set(CKA_START_DATE, {});
    a.set(CKA_END_DATE, {});
    a.set(CKA_SUBJECT, {});
    a.set_bool(CKA_DERIVE, false);
    a.set_bool(CKA_LOCAL, true);
    a.set_ulong(CKA_KEY_GEN_MECHANISM,
                session ? CKM_ZEPH_SM2_KEY_PAIR_GEN : k.type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : o.is_sm2() ? CKM_ZEPH_SM2_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN);
    const bool rsa = k.type == CKK_RSA;
    if (priv) {
        a.set_bool(CKA_SIGN, true);
        // The key decrypts SM2 only with a private key the caller holds: a
        // session pair's, not a container's.
        a.set_bool(CKA_DECRYPT, rsa || session);
        a.set_bool(CKA_SIGN_RECOVER, false);
        a.set_bool(CKA_UNWRAP, false);
        a.set_bool(CKA_SENSITIVE, true);
        a.set_bool(CKA_ALWAYS_SENSITIVE, true);
        a.set_bool(CKA_EXTRACTABLE, false);
        a.set_bool(CKA_NEVER_EXTRACTABLE, true);
        a.set_bool(CKA_ALWAYS_AUTHENTICATE, false);
        a.set_bool(CKA_WRAP_WITH_TRUSTED, false);
        for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                    CKA_COEFFICIENT, CKA_VALUE})
            if (rsa || t == CKA_VALUE) a.set_sensitive(t);
    } else {
        a.set_bool(CKA_VERIFY, true);
        a.set_bool(CKA_ENCRYPT, rsa || o.is_sm2());
        a.set_bool(CKA_VERIFY_RECOVER, false);
        a.set_bool(CKA_WRAP, false);
        a.set_bool(CKA_TRUSTED, false);
    }
    if (rsa) {
        a.set(CKA_MODULUS, k.modulus);
        a.set(CKA_PUBLIC_EXPONENT, k.exponent);
        a.set_ulong(CKA_MODULUS_BITS, o.rsa.BitLen);
        a.set(CKA_PUBLIC_KEY_INFO, der::rsa_spki(k.modulus, k.exponent));
    } else {
        a.set(CKA_EC_PARAMS, k.params);
        if (!priv) a.set(CKA_EC_POINT, der::ec_point(Bytes(k.point.begin() + 1, k.point.begin() + 1 + static_cast<std::ptrdiff_t>(o.key_bytes())),
                                                     Bytes(k.point.begin() + 1 + static_cast<std::ptrdiff_t>(o.key_bytes()), k.point.end())));
        a.set(CKA_PUBLIC_KEY_INFO, der::ec_spki(k.params, k.point));
    }
}

bool certificate_attributes(Object& o, const Bytes& value) {
    AttributeSet& a = o.attrs;
    common(a, CKO_CERTIFICATE, true, false, o.container);
    a.set_ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    a.set_bool(CKA_TRUSTED, false);
    a.set_ulong(CKA_CERTIFICATE_CATEGORY, 0);
    a.set(CKA_VALUE, value);
    a.set(CKA_START_DATE, {});
    a.set(CKA_END_DATE, {});
    a.set(CKA_URL, {});
    a.set(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {});
    a.set(CKA_HASH_OF_ISSUER_PUBLIC_KEY, {});
    a.set_ulong(CKA_JAVA_MIDP_SECURITY_DOMAIN, 0);
    const auto c = der::parse_certificate(value);
    if (c) {
        a.set(CKA_SUBJECT, c->subject);
        a.set(CKA_ISSUER, c->issuer);
        a.set(CKA_SERIAL_NUMBER, c->serial);
        a.set(CKA_PUBLIC_KEY_INFO, c->spki);
        a.set(CKA_ID, digest(HashKind::sha1, c->public_key.data(), c->public_key.size()));
    } else {
        a.set(CKA_SUBJECT, {});
        a.set(CKA_ISSUER, {});
        a.set(CKA_SERIAL_NUMBER, {});
        a.set(CKA_ID, digest(HashKind::sha1, value.data(), value.size()));
    }
    return c.has_value();
}

void data_attributes(Object& o) {
    common(o.attrs, CKO_DATA, true, o.is_private, o.file);
    o.attrs.set_string(CKA_APPLICATION, "");
    o.attrs.set(CKA_OBJECT_ID, {});
}

void secret_attributes(Object& o, const std::string& label, const Bytes& id) {
    AttributeSet& a = o.attrs;
    common(a, CKO_SECRET_KEY, false, true, label);
    a.set_ulong(CKA_KEY_TYPE, CKK_ZEPH_SM4);
    a.set(CKA_ID, id);
    a.set_ulong(CKA_VALUE_LEN, kSm4KeyBytes);
    for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY}) a.set_bool(t, true);
    for (CK_ATTRIBUTE_TYPE t : {CKA_WRAP, CKA_UNWRAP, CKA_DERIVE, CKA_EXTRACTABLE}) a.set_bool(t, false);
    a.set_bool(CKA_SENSITIVE, true);
    a.set_bool(CKA_ALWAYS_SENSITIVE, true);
    a.set_bool(CKA_NEVER_EXTRACTABLE, true);
    a.set_bool(CKA_LOCAL, true);
    a.set_ulong(CKA_KEY_GEN_MECHANISM, CKM_ZEPH_SM4_KEY_GEN);
    a.set_sensitive(CKA_VALUE);
}

CK_RV read_certificate(HCONTAINER hc, bool sign, Bytes& out) {
    ULONG len = 0;
    ULONG rc = SKF_ExportCertificate(hc, sign ? TRUE : FALSE, nullptr, &len);
    if (rc != SAR_OK || len == 0) return CKR_OBJECT_HANDLE_INVALID;
    out.assign(len, 0);
    rc = SKF_ExportCertificate(hc, sign ? TRUE : FALSE, out.data(), &len);
    if (rc != SAR_OK || len != out.size()) return from_sar(rc);
    return CKR_OK;
}

CK_RV read_file(Slot& s, const std::string& name, Bytes& out) {
    std::vector<char> n = c_name(name);
    FILEATTRIBUTE info{};
    ULONG rc = SKF_GetFileInfo(s.app, n.data(), &info);
    if (rc != SAR_OK) return from_sar(rc);
    out.assign(info.FileSize, 0);
    if (info.FileSize == 0) return CKR_OK;
    ULONG len = info.FileSize;
    rc = SKF_ReadFile(s.app, n.data(), 0, info.FileSize, out.data(), &len);
    if (rc != SAR_OK) return from_sar(rc);
    out.resize(std::min<std::size_t>(len, out.size()));
    return CKR_OK;
}

std::vector<std::string> containers_of(Slot& s, CK_RV& rv) {
    ULONG size = 0;
    ULONG rc = SKF_EnumContainer(s.app, nullptr, &size);
    rv = from_sar(rc);
    if (rc != SAR_OK) return {};
    std::vector<char> buf(size + 1, 0);
    rc = SKF_EnumContainer(s.app, buf.data(), &size);
    rv = from_sar(rc);
    return rc == SAR_OK ? split_list(buf.data(), std::min<std::size_t>(size, buf.size())) : std::vector<std::string>{};
}

std::vector<std::string> files_of(Slot& s) {
    ULONG size = 0;
    if (SKF_EnumFiles(s.app, nullptr, &size) != SAR_OK) return {};
    std::vector<char> buf(size + 1, 0);
    if (SKF_EnumFiles(s.app, buf.data(), &size) != SAR_OK) return {};
    return split_list(buf.data(), std::min<std::size_t>(size, buf.size()));
}

std::unique_ptr<Object> new_object(Module& m, Slot& s, Kind kind, const std::string& id) {
    auto o = std::make_unique<Object>();
    o->handle = object_handle(m, id);
    o->slot = s.id;
    o->kind = kind;
    return o;
}

// The key pair and certificate objects of one container.
void load_container(Module& m, Slot& s, const std::string& name) {
    HCONTAINER hc;
    if (open_container(s, name, hc) != CKR_OK) return;
    ULONG type = 0;
    if (SKF_GetContainerType(hc, &type) != SAR_OK) return;
    for (bool sign : {true, false}) {
        BYTE blob[sizeof(RSAPUBLICKEYBLOB)] = {};
        ULONG len = sizeof blob;
        if (SKF_ExportPublicKey(hc, sign ? TRUE : FALSE, blob, &len) == SAR_OK &&
            (type == kContainerRsa || type == kContainerSm2 || type == kContainerP192)) {
            for (Kind kind : {Kind::private_key, Kind::public_key}) {
                auto o = new_object(m, s, kind, id_string(s.id, kind == Kind::private_key ? "priv" : "pub", name, sign));
                o->container = name;
                o->sign_pair = sign;
                o->container_type = type;
                o->is_private = kind == Kind::private_key;
                if (type == kContainerRsa) std::memcpy(&o->rsa, blob, sizeof o->rsa);
                else std::memcpy(&o->ecc, blob, sizeof o->ecc);
                key_attributes(*o);
                s.objects.push_back(std::move(o));
            }
        }
        Bytes cert;
        if (read_certificate(hc, sign, cert) == CKR_OK) {
            auto o = new_object(m, s, Kind::certificate, id_string(s.id, "cert", name, sign));
            o->container = name;
            o->sign_pair = sign;
            o->container_type = type;
            certificate_attributes(*o, cert);
            s.objects.push_back(std::move(o));
        }
    }
}

Slot* slot_of(Module& m, const Session& session) { return m.slot(session.slot); }

CK_RV require_user_rw(const Slot& s, const Session& session) {
    if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (s.user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

// A container name not yet taken: the label, else the label with a number.
std::string fresh_container(Module& m, Slot& s, const std::string& label) {
    CK_RV rv;
    const std::vector<std::string> taken = containers_of(s, rv);
    std::string base = label.empty() ? "key" : label.substr(0, kMaxContainerName - 8);
    if (!label.empty() && std::find(taken.begin(), taken.end(), base) == taken.end()) return base;
    for (;;) {
        std::string name = base + "-" + std::to_string(++m.container_counter);
        if (std::find(taken.begin(), taken.end(), name) == taken.end()) return name;
    }
}

CK_RV create_container(Slot& s, const std::string& name, HCONTAINER& hc) {
    std::vector<char> n = c_name(name);
    const ULONG rc = SKF_CreateContainer(s.app, n.data(), &hc);
    if (rc != SAR_OK) return from_sar(rc);
    s.containers[name] = hc;
    return CKR_OK;
}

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
    const CK_OBJECT_HANDLE h = object_handle(
        m, id_string(s.id, kind == Kind::private_key ? "priv" : kind == Kind::public_key ? "pub" : "cert", container, sign));
    for (const auto& o : s.objects)
        if (o->handle == h) return h;
    return 0;
}

CK_RV create_certificate(Module& m, Slot& s, const Template& t, CK_OBJECT_HANDLE& out) {
    std::optional<CK_ULONG> type;
    if (CK_RV rv = t.get_ulong(CKA_CERTIFICATE_TYPE, type); rv != CKR_OK) return rv;
    if (!type) return CKR_TEMPLATE_INCOMPLETE;
    if (*type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes* value = t.find(CKA_VALUE);
    if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const auto cert = der::parse_certificate(*value);
    if (!cert || value->size() > 0xFFFF) return CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes id = digest(HashKind::sha1, cert->public_key.data(), cert->public_key.size());

    if (CK_RV rv = load_objects(m, s); rv != CKR_OK) return rv;
    // Beside the key pair it certifies, when the token holds it.
    std::string container;
    bool sign = true;
    for (const auto& o : s.objects) {
        const Bytes* oid = o->attrs.find(CKA_ID);
        if (o->kind == Kind::public_key && oid != nullptr && *oid == id) {
            container = o->container;
            sign = o->sign_pair;
            break;
        }
    }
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
        if (created) delete_container(s, container);
        return from_sar(rc);
    }
    if (CK_RV rv = load_objects(m, s); rv != CKR_OK) return rv;
    out = loaded_handle(m, s, Kind::certificate, container, sign);
    return out != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV create_data(Module& m, Slot& s, const Template& t, CK_OBJECT_HANDLE& out) {
    std::optional<bool> is_private;
    if (CK_RV rv = t.get_bool(CKA_PRIVATE, is_private); rv != CKR_OK) return rv;
    const std::string label = t.get_string(CKA_LABEL).value_or("");
    if (label.empty() || label.size() > kMaxFileName || label.find('\0') != std::string::npos)
        return label.empty() ? CKR_TEMPLATE_INCOMPLETE : CKR_ATTRIBUTE_VALUE_INVALID;
    const Bytes* value = t.find(CKA_VALUE);
    const Bytes empty;
    if (value == nullptr) value = &empty;
    for (CK_ATTRIBUTE_TYPE a : {CKA_APPLICATION, CKA_OBJECT_ID})
        if (const Bytes* v = t.find(a); v != nullptr && !v->empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::vector<char> n = c_name(label);
    const ULONG read = is_private.value_or(false) ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
    ULONG rc = SKF_CreateFile(s.app, n.data(), static_cast<ULONG>(value->size()), read, SECURE_USER_ACCOUNT);
    if (rc != SAR_OK) return from_sar(rc);
    if (!value->empty()) {
        rc = SKF_WriteFile(s.app, n.data(), 0, const_cast<BYTE*>(value->data()), static_cast<ULONG>(value->size()));
        if (rc != SAR_OK) {
            SKF_DeleteFile(s.app, n.data());
            return from_sar(rc);
        }
    }
    if (CK_RV rv = load_objects(m, s); rv != CKR_OK) return rv;
    out = object_handle(m, id_string(s.id, "data", label));
    return CKR_OK;
}

// Attributes that every class accepts in a template, whatever their value.
bool harmless(CK_ATTRIBUTE_TYPE t) { return t == CKA_CLASS || t == CKA_LABEL || t == CKA_ID || t == CKA_KEY_TYPE; }

CK_RV check_key_template(const Template& t, const std::vector<CK_ATTRIBUTE_TYPE>& known) {
    for (const auto& [type, value] : t.all()) {
        if (harmless(type) || std::find(known.begin(), known.end(), type) != known.end()) continue;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return CKR_OK;
}

// An SM2 pair the key makes outside any container, held by the module for
// the session: the only SM2 private key the key decrypts with for the host.
CK_RV generate_session_sm2(Module& m, Session& session, Slot& s, const std::string& label, CK_OBJECT_HANDLE& pub_out,
                           CK_OBJECT_HANDLE& priv_out) {
    if (s.user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    Key* k = m.key_of(s);
    if (k == nullptr) return CKR_DEVICE_REMOVED;
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB priv{};
    const ULONG rc = SKF_GenExtECCKeyPair(k->dev, SGD_SM2_1, &pub, &priv);
    if (rc != SAR_OK) {
        wipe(&priv, sizeof priv);
        return from_sar(rc);
    }
    for (Kind kind : {Kind::public_key, Kind::private_key}) {
        auto o = std::make_unique<Object>();
        o->handle = m.next_object++;
        o->slot = s.id;
        o->kind = kind;
        o->owner = session.handle;
        o->container = label;
        o->container_type = kContainerSm2;
        o->ecc = pub;
        o->is_private = kind == Kind::private_key;
        if (kind == Kind::private_key) o->secret = Secret(reinterpret_cast<const std::uint8_t*>(&priv), sizeof priv);
        key_attributes(*o);
        (kind == Kind::private_key ? priv_out : pub_out) = o->handle;
        m.session_objects.emplace(o->handle, std::move(o));
    }
    wipe(&priv, sizeof priv);
    return CKR_OK;
}

}  // namespace

CK_OBJECT_HANDLE object_handle(Module& m, const std::string& id) {
    auto it = m.object_ids.find(id);
    if (it != m.object_ids.end()) return it->second;
    const CK_OBJECT_HANDLE h = m.next_object++;
    m.object_ids.emplace(id, h);
    return h;
}

CK_RV open_container(Slot& s, const std::string& name, HCONTAINER& out) {
    auto it = s.containers.find(name);
    if (it != s.containers.end()) {
        out = it->second;
        return CKR_OK;
    }
    std::vector<char> n = c_name(name);
    HCONTAINER hc = nullptr;
    const ULONG rc = SKF_OpenContainer(s.app, n.data(), &hc);
    if (rc != SAR_OK) {
        // The record comes back even when the open fails.
        if (hc != nullptr) SKF_CloseContainer(hc);
        return from_sar(rc);
    }
    s.containers[name] = hc;
    out = hc;
    return CKR_OK;
}

CK_RV load_objects(Module& m, Slot& s) {
    CK_RV rv;
    const std::vector<std::string> names = containers_of(s, rv);
    if (rv != CKR_OK) return rv;
    s.objects.clear();
    for (auto it = s.containers.begin(); it != s.containers.end();) {
        if (std::find(names.begin(), names.end(), it->first) == names.end()) {
            SKF_CloseContainer(it->second);
            it = s.containers.erase(it);
        } else {
            ++it;
        }
    }
    for (const std::string& name : names) load_container(m, s, name);
    for (const std::string& name : files_of(s)) {
        std::vector<char> n = c_name(name);
        FILEATTRIBUTE info{};
        if (SKF_GetFileInfo(s.app, n.data(), &info) != SAR_OK) continue;
        auto o = new_object(m, s, Kind::data, id_string(s.id, "data", name));
        o->file = name;
        o->is_private = info.ReadRights != SECURE_ANYONE_ACCOUNT;
        data_attributes(*o);
        s.objects.push_back(std::move(o));
    }
    return CKR_OK;
}

bool visible(const Slot& s, const Object& o) { return !o.is_private || s.user == CKU_USER; }

Object* find_object(Module& m, const Session& session, CK_OBJECT_HANDLE h) {
    Slot* s = slot_of(m, session);
    if (s == nullptr) return nullptr;
    for (const auto& o : s->objects)
        if (o->handle == h) return visible(*s, *o) ? o.get() : nullptr;
    auto it = m.session_objects.find(h);
    if (it != m.session_objects.end() && it->second->slot == s->id && visible(*s, *it->second)) return it->second.get();
    return nullptr;
}

CK_RV get_attributes(Module& m, Session& session, Object& o, CK_ATTRIBUTE* attrs, CK_ULONG count) {
    if (attrs == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
    bool wanted = false;
    for (CK_ULONG i = 0; i < count; ++i) wanted = wanted || attrs[i].type == CKA_VALUE;
    // A file's contents are read when asked for, not at every listing.
    if (wanted && o.kind == Kind::data && o.attrs.find(CKA_VALUE) == nullptr) {
        Slot* s = slot_of(m, session);
        if (s == nullptr) return CKR_DEVICE_REMOVED;
        Bytes value;
        if (CK_RV rv = read_file(*s, o.file, value); rv != CKR_OK) return rv;
        o.attrs.set(CKA_VALUE, std::move(value));
    }
    return o.attrs.fill(attrs, count);
}

void drop_session_objects(Module& m, CK_SESSION_HANDLE owner) {
    for (auto it = m.session_objects.begin(); it != m.session_objects.end();)
        it = it->second->owner == owner ? m.session_objects.erase(it) : std::next(it);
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
        auto o = std::make_unique<Object>();
        o->handle = m.next_object++;
        o->slot = s->id;
        o->kind = Kind::secret_key;
        o->owner = session.handle;
        o->is_private = true;
        o->secret = Secret(value->data(), value->size());
        if (s->user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
        secret_attributes(*o, t.get_string(CKA_LABEL).value_or(""), t.find(CKA_ID) ? *t.find(CKA_ID) : Bytes{});
        out = o->handle;
        m.session_objects.emplace(out, std::move(o));
        return CKR_OK;
    }
    if (token.has_value() && !*token) return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rv = require_user_rw(*s, session); rv != CKR_OK) return rv;
    if (*cls == CKO_CERTIFICATE) return create_certificate(m, *s, t, out);
    if (*cls == CKO_DATA) return create_data(m, *s, t, out);
    // Keys reach a container only by being generated there.
    return CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV destroy_object(Module& m, Session& session, Object& o) {
    if (o.owner != 0) {
        m.session_objects.erase(o.handle);
        return CKR_OK;
    }
    Slot* s = slot_of(m, session);
    if (s == nullptr) return CKR_DEVICE_REMOVED;
    if (!(session.flags & CKF_RW_SESSION)) return CKR_SESSION_READ_ONLY;
    if (s->user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    if (o.kind == Kind::data) {
        std::vector<char> n = c_name(o.file);
        const ULONG rc = SKF_DeleteFile(s->app, n.data());
        if (rc != SAR_OK) return from_sar(rc);
    } else {
        // The key cannot remove a key pair or certificate alone: the
        // container goes, with everything in it.
        const std::string name = o.container;
        std::vector<char> n = c_name(name);
        auto it = s->containers.find(name);
        if (it != s->containers.end()) {
            SKF_CloseContainer(it->second);
            s->containers.erase(it);
        }
        const ULONG rc = SKF_DeleteContainer(s->app, n.data());
        if (rc != SAR_OK) return from_sar(rc);
    }
    return load_objects(m, *s);
}

CK_RV generate_key_pair(Module& m, Session& session, CK_MECHANISM_TYPE mech, const Template& pub,
                        const Template& priv, CK_OBJECT_HANDLE& pub_out, CK_OBJECT_HANDLE& priv_out) {
    if (mech != CKM_RSA_PKCS_KEY_PAIR_GEN && mech != CKM_EC_KEY_PAIR_GEN && mech != CKM_ZEPH_SM2_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    Slot* s = slot_of(m, session);
    if (s == nullptr) return CKR_DEVICE_REMOVED;
    const std::vector<CK_ATTRIBUTE_TYPE> pub_known = {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_VERIFY, CKA_ENCRYPT,
                                                      CKA_WRAP, CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_MODULUS_BITS,
                                                      CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_SUBJECT, CKA_START_DATE,
                                                      CKA_END_DATE, CKA_TRUSTED};
    const std::vector<CK_ATTRIBUTE_TYPE> priv_known = {CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_SIGN, CKA_DECRYPT,
                                                       CKA_UNWRAP, CKA_SIGN_RECOVER, CKA_DERIVE, CKA_SENSITIVE,
                                                       CKA_EXTRACTABLE, CKA_SUBJECT, CKA_START_DATE, CKA_END_DATE,
                                                       CKA_ALWAYS_AUTHENTICATE};
    if (CK_RV rv = check_key_template(pub, pub_known); rv != CKR_OK) return rv;
    if (CK_RV rv = check_key_template(priv, priv_known); rv != CKR_OK) return rv;
    std::optional<bool> pub_token, priv_token;
    if (CK_RV rv = pub.get_bool(CKA_TOKEN, pub_token); rv != CKR_OK) return rv;
    if (CK_RV rv = priv.get_bool(CKA_TOKEN, priv_token); rv != CKR_OK) return rv;
    // Key pairs live in containers on the key, but for SM2 session pairs.
    const bool session_pair = priv_token == false;
    if (pub_token.value_or(!session_pair) == session_pair) return CKR_TEMPLATE_INCONSISTENT;
    for (const Template* t : {&pub, &priv}) {
        std::optional<CK_ULONG> cls, type;
        if (CK_RV rv = t->get_ulong(CKA_CLASS, cls); rv != CKR_OK) return rv;
        if (CK_RV rv = t->get_ulong(CKA_KEY_TYPE, type); rv != CKR_OK) return rv;
        if (cls && *cls != (t == &pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY)) return CKR_TEMPLATE_INCONSISTENT;
        if (type && *type != (mech == CKM_RSA_PKCS_KEY_PAIR_GEN ? CKK_RSA : CKK_EC)) return CKR_TEMPLATE_INCONSISTENT;
    }
    std::optional<bool> extractable;
    if (CK_RV rv = priv.get_bool(CKA_EXTRACTABLE, extractable); rv != CKR_OK) return rv;
    if (extractable.value_or(false)) return CKR_TEMPLATE_INCONSISTENT;  // private keys never leave the key

    ULONG bits = 0, alg = 0;
    if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) {
        std::optional<CK_ULONG> b;
        if (CK_RV rv = pub.get_ulong(CKA_MODULUS_BITS, b); rv != CKR_OK) return rv;
        if (!b) return CKR_TEMPLATE_INCOMPLETE;
        if (*b != 1024 && *b != 2048) return CKR_ATTRIBUTE_VALUE_INVALID;
        bits = static_cast<ULONG>(*b);
        if (const Bytes* e = pub.find(CKA_PUBLIC_EXPONENT); e != nullptr && strip_zeros(*e) != Bytes{0x01, 0x00, 0x01})
            return CKR_ATTRIBUTE_VALUE_INVALID;  // the key makes e = 65537
        if (pub.has(CKA_EC_PARAMS)) return CKR_TEMPLATE_INCONSISTENT;
    } else {
        const Bytes* params = pub.find(CKA_EC_PARAMS);
        if (mech == CKM_ZEPH_SM2_KEY_PAIR_GEN && params == nullptr) params = &der::kSm2Params;
        if (params == nullptr) return CKR_TEMPLATE_INCOMPLETE;
        if (*params == der::kP192Params && mech == CKM_EC_KEY_PAIR_GEN) alg = ZEPH_ECC192;
        else if (*params == der::kSm2Params) alg = SGD_SM2_1;
        else return CKR_CURVE_NOT_SUPPORTED;
        if (pub.has(CKA_MODULUS_BITS) || pub.has(CKA_PUBLIC_EXPONENT)) return CKR_TEMPLATE_INCONSISTENT;
    }
    // RSA: the encryption pair when the private key is to decrypt and not to sign.
    std::optional<bool> sign, decrypt;
    if (CK_RV rv = priv.get_bool(CKA_SIGN, sign); rv != CKR_OK) return rv;
    if (CK_RV rv = priv.get_bool(CKA_DECRYPT, decrypt); rv != CKR_OK) return rv;
    const bool sign_pair = !(mech == CKM_RSA_PKCS_KEY_PAIR_GEN && sign == false && decrypt == true);
    if (alg != 0 && sign == false) return CKR_TEMPLATE_INCONSISTENT;  // a container's EC pair is its signature pair
    std::string label = priv.get_string(CKA_LABEL).value_or(pub.get_string(CKA_LABEL).value_or(""));
    if (label.find('\0') != std::string::npos) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (session_pair) {
        if (alg != SGD_SM2_1) return CKR_TEMPLATE_INCONSISTENT;
        return generate_session_sm2(m, session, *s, label, pub_out, priv_out);
    }
    if (CK_RV rv = require_user_rw(*s, session); rv != CKR_OK) return rv;

    const std::string name = fresh_container(m, *s, label);
    HCONTAINER hc;
    if (CK_RV rv = create_container(*s, name, hc); rv != CKR_OK) return rv;
    ULONG rc;
    if (bits != 0) {
        RSAPUBLICKEYBLOB blob{};
        rc = SKF_GenRSAKeyPairMORV(hc, bits, sign_pair ? TRUE : FALSE, &blob);
    } else {
        ECCPUBLICKEYBLOB blob{};
        rc = SKF_GenECCKeyPair(hc, alg, &blob);
    }
    if (rc != SAR_OK) {
        delete_container(*s, name);
        return from_sar(rc);
    }
    if (CK_RV rv = load_objects(m, *s); rv != CKR_OK) return rv;
    pub_out = loaded_handle(m, *s, Kind::public_key, name, sign_pair);
    priv_out = loaded_handle(m, *s, Kind::private_key, name, sign_pair);
    return pub_out != 0 && priv_out != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV generate_secret_key(Module& m, Session& session, const Template& t, CK_OBJECT_HANDLE& out) {
    Slot* s = slot_of(m, session);
    if (s == nullptr) return CKR_DEVICE_REMOVED;
    std::optional<bool> token;
    if (CK_RV rv = t.get_bool(CKA_TOKEN, token); rv != CKR_OK) return rv;
    if (token.value_or(false)) return CKR_TEMPLATE_INCONSISTENT;
    std::optional<CK_ULONG> len;
    if (CK_RV rv = t.get_ulong(CKA_VALUE_LEN, len); rv != CKR_OK) return rv;
    if (len && *len != kSm4KeyBytes) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (t.has(CKA_VALUE)) return CKR_TEMPLATE_INCONSISTENT;
    if (s->user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    Key* k = m.key_of(*s);
    if (k == nullptr) return CKR_DEVICE_REMOVED;
    std::uint8_t value[kSm4KeyBytes];
    const ULONG rc = SKF_GenRandom(k->dev, value, sizeof value);
    if (rc != SAR_OK) return from_sar(rc);
    auto o = std::make_unique<Object>();
    o->handle = m.next_object++;
    o->slot = s->id;
    o->kind = Kind::secret_key;
    o->owner = session.handle;
    o->is_private = true;
    o->secret = Secret(value, sizeof value);
    wipe(value, sizeof value);
    secret_attributes(*o, t.get_string(CKA_LABEL).value_or(""), t.find(CKA_ID) ? *t.find(CKA_ID) : Bytes{});
    out = o->handle;
    m.session_objects.emplace(out, std::move(o));
    return CKR_OK;
}

}  // namespace zeph::p11
