// Objects over the key's contents: each container's key pairs (a private
// and a public key object each) and certificates, each file of the
// application as a data object, and SM4 session keys held in the module.
// Here they are read from the key, found by handle and asked for their
// attributes.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "objects.h"

namespace zeph::p11 {

std::vector<char> c_name(const std::string& s) {
    std::vector<char> v(s.begin(), s.end());
    v.push_back('\0');
    return v;
}

std::string id_string(CK_SLOT_ID slot, const char* kind, const std::string& a, bool flag) {
    return std::to_string(slot) + '\0' + kind + '\0' + a + '\0' + (flag ? '1' : '0');
}

namespace {

// One call with room for the longest certificate: its length and its
// chunks, without a separate length query.
CK_RV read_certificate(HCONTAINER hc, bool sign, Bytes& out) {
    out.assign(0x10000, 0);
    ULONG len = static_cast<ULONG>(out.size());
    const ULONG rc = SKF_ExportCertificate(hc, sign ? TRUE : FALSE, out.data(), &len);
    if (rc != SAR_OK || len == 0 || len > out.size()) return CKR_OBJECT_HANDLE_INVALID;
    out.resize(len);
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

}  // namespace

std::vector<std::string> containers_of(Slot& s, CK_RV& rv) {
    std::vector<std::string> names;
    rv = from_sar(list_names(SKF_EnumContainer, s.app, names));
    return names;
}

namespace {

std::vector<std::string> files_of(Slot& s) {
    std::vector<std::string> names;
    list_names(SKF_EnumFiles, s.app, names);
    return names;
}

std::unique_ptr<Object> new_object(Module& m, Slot& s, Kind kind, const std::string& id) {
    auto o = std::make_unique<Object>();
    o->handle = object_handle(m, id);
    o->slot = s.id;
    o->kind = kind;
    return o;
}

// The container type of an exported public key: the export asks the key for
// it and answers an RSA blob for RSA containers, an ECC blob otherwise,
// whose size tells the curve. 0 for a key the module cannot size (an RSA
// modulus of a size the key does not make, an unknown curve): operations
// size their blocks by it.
ULONG key_type(const BYTE* blob, ULONG len) {
    ULONG bits = 0;
    if (len == sizeof(RSAPUBLICKEYBLOB)) {
        std::memcpy(&bits, blob + offsetof(RSAPUBLICKEYBLOB, BitLen), sizeof bits);
        return bits == 1024 || bits == 2048 ? kContainerRsa : 0;
    }
    if (len != sizeof(ECCPUBLICKEYBLOB)) return 0;
    std::memcpy(&bits, blob + offsetof(ECCPUBLICKEYBLOB, BitLen), sizeof bits);
    return bits == 256 ? kContainerSm2 : bits == 192 ? kContainerP192 : 0;
}

// The key pair objects (kKeyParts) and certificate objects (kCertParts) of
// one container, as parts asks.
void load_container(Module& m, Slot& s, const std::string& name, unsigned parts) {
    HCONTAINER hc;
    if (open_container(s, name, hc) != CKR_OK) return;
    for (bool sign : {true, false}) {
        if (!(parts & kKeyParts)) break;
        BYTE blob[sizeof(RSAPUBLICKEYBLOB)] = {};
        ULONG len = sizeof blob;
        ULONG pair_type = 0;
        if (SKF_ExportPublicKey(hc, sign ? TRUE : FALSE, blob, &len) == SAR_OK && (pair_type = key_type(blob, len)) != 0) {
            for (Kind kind : {Kind::private_key, Kind::public_key}) {
                auto o = new_object(m, s, kind, id_string(s.id, kind == Kind::private_key ? "priv" : "pub", name, sign));
                o->container = name;
                o->sign_pair = sign;
                o->container_type = pair_type;
                o->is_private = kind == Kind::private_key;
                if (pair_type == kContainerRsa) std::memcpy(&o->rsa, blob, sizeof o->rsa);
                else std::memcpy(&o->ecc, blob, sizeof o->ecc);
                key_attributes(*o);
                s.objects.push_back(std::move(o));
            }
        }
    }
    for (bool sign : {true, false}) {
        if (!(parts & kCertParts)) break;
        Bytes cert;
        if (read_certificate(hc, sign, cert) == CKR_OK) {
            auto o = new_object(m, s, Kind::certificate, id_string(s.id, "cert", name, sign));
            o->container = name;
            o->sign_pair = sign;
            certificate_attributes(*o, cert);
            s.objects.push_back(std::move(o));
        }
    }
    // The key deletes a whole container: destroying a certificate or public
    // key would take the private key with it, which nothing can bring back.
    bool has_private = false;
    for (const auto& o : s.objects) has_private = has_private || (o->kind == Kind::private_key && o->container == name);
    for (const auto& o : s.objects)
        if (o->kind != Kind::private_key && o->kind != Kind::data && o->container == name)
            o->attrs.set_bool(CKA_DESTROYABLE, !has_private);
}

}  // namespace

Slot* slot_of(Module& m, const Session& session) { return m.slot(session.slot); }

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

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void drop_container_objects(Slot& s, const std::string& name) {
    std::erase_if(s.objects, [&](const auto& o) { return o->kind != Kind::data && o->container == name; });
}

void drop_file_object(Slot& s, const std::string& name) {
    std::erase_if(s.objects, [&](const auto& o) { return o->kind == Kind::data && o->file == name; });
}

void close_container(Slot& s, const std::string& name) {
    auto it = s.containers.find(name);
    if (it == s.containers.end()) return;
    SKF_CloseContainer(it->second);
    s.containers.erase(it);
}

void load_file(Module& m, Slot& s, const std::string& name) {
    std::vector<char> n = c_name(name);
    FILEATTRIBUTE info{};
    if (SKF_GetFileInfo(s.app, n.data(), &info) != SAR_OK) return;
    auto o = new_object(m, s, Kind::data, id_string(s.id, "data", name));
    o->file = name;
    o->is_private = info.ReadRights != SECURE_ANYONE_ACCOUNT;
    data_attributes(*o);
    s.objects.push_back(std::move(o));
}

}  // namespace

CK_RV load_objects(Module& m, Slot& s, unsigned parts) {
    const unsigned want = s.loaded_parts | parts;
    if ((parts & ~s.loaded_parts) == 0 && !s.check_due) return CKR_OK;
    const bool had_containers = s.loaded_parts & (kKeyParts | kCertParts);
    const bool had_files = s.loaded_parts & kFileParts;
    std::vector<std::string> names = s.container_names, files = s.file_names;
    if ((want & (kKeyParts | kCertParts)) && (s.check_due || !had_containers)) {
        CK_RV rv;
        names = containers_of(s, rv);
        if (rv != CKR_OK) return rv;
    }
    if ((want & kFileParts) && (s.check_due || !had_files)) files = files_of(s);
    // Names are the check: a container or file of the same name is taken to
    // be the one read before.
    for (const std::string& name : s.container_names)
        if (!listed(names, name)) drop_container_objects(s, name);
    for (auto it = s.containers.begin(); it != s.containers.end();)
        if (!listed(names, it->first)) {
            SKF_CloseContainer(it->second);
            it = s.containers.erase(it);
        } else {
            ++it;
        }
    for (const std::string& name : names) {
        const bool known = had_containers && listed(s.container_names, name);
        const unsigned p = (known ? parts & ~s.loaded_parts : want) & (kKeyParts | kCertParts);
        if (p != 0) load_container(m, s, name, p);
    }
    for (const std::string& name : s.file_names)
        if (!listed(files, name)) drop_file_object(s, name);
    if (want & kFileParts)
        for (const std::string& name : files)
            if (!(had_files && listed(s.file_names, name))) load_file(m, s, name);
    s.container_names = names;
    s.file_names = files;
    s.loaded_parts = want;
    s.check_due = false;
    return CKR_OK;
}

void forget_objects(Slot& s) {
    s.objects.clear();
    s.container_names.clear();
    s.file_names.clear();
    s.loaded_parts = 0;
}

void reload_container(Module& m, Slot& s, const std::string& name, bool exists) {
    const unsigned parts = s.loaded_parts & (kKeyParts | kCertParts);
    if (parts == 0) return;  // the first use reads them
    drop_container_objects(s, name);
    std::erase(s.container_names, name);
    if (!exists) {
        close_container(s, name);
        return;
    }
    s.container_names.push_back(name);
    load_container(m, s, name, parts);
}

void reload_file(Module& m, Slot& s, const std::string& name, bool exists) {
    if (!(s.loaded_parts & kFileParts)) return;
    drop_file_object(s, name);
    std::erase(s.file_names, name);
    if (!exists) return;
    s.file_names.push_back(name);
    load_file(m, s, name);
}

unsigned parts_for(const Template& t) {
    std::optional<CK_ULONG> cls;
    if (t.get_ulong(CKA_CLASS, cls) != CKR_OK || !cls) return kAllParts;
    switch (*cls) {
    case CKO_PRIVATE_KEY:
    case CKO_PUBLIC_KEY: return kKeyParts;
    case CKO_CERTIFICATE: return kCertParts;
    case CKO_DATA: return kFileParts;
    case CKO_SECRET_KEY: return 0;  // session objects only
    default: return kAllParts;
    }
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
    bool wanted = false, destroyable = false;
    for (CK_ULONG i = 0; i < count; ++i) {
        wanted = wanted || attrs[i].type == CKA_VALUE;
        destroyable = destroyable || attrs[i].type == CKA_DESTROYABLE;
    }
    // A certificate read without its container's keys cannot yet tell
    // whether destroying it would take a private key.
    Slot* slot = slot_of(m, session);
    if (destroyable && o.kind == Kind::certificate && slot != nullptr && !(slot->loaded_parts & kKeyParts)) {
        const CK_OBJECT_HANDLE h = o.handle;
        if (CK_RV rv = load_objects(m, *slot, kKeyParts); rv != CKR_OK) return rv;
        Object* again = find_object(m, session, h);
        return again == nullptr ? CKR_OBJECT_HANDLE_INVALID : get_attributes(m, session, *again, attrs, count);
    }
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

void drop_private_session_objects(Module& m, CK_SLOT_ID slot) {
    for (auto it = m.session_objects.begin(); it != m.session_objects.end();)
        it = it->second->slot == slot && it->second->is_private ? m.session_objects.erase(it) : std::next(it);
}

}  // namespace zeph::p11
