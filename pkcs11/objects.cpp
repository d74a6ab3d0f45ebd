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

}  // namespace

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

namespace {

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

// A key pair the module can size: an RSA modulus of a size the key makes,
// or a curve it knows. Operations size their blocks by it.
bool known_key(ULONG type, const BYTE* blob) {
    if (type == kContainerSm2 || type == kContainerP192) return true;
    if (type != kContainerRsa) return false;
    ULONG bits = 0;
    std::memcpy(&bits, blob + offsetof(RSAPUBLICKEYBLOB, BitLen), sizeof bits);
    return bits == 1024 || bits == 2048;
}

// The key pair and certificate objects of one container.
void load_container(Module& m, Slot& s, const std::string& name) {
    HCONTAINER hc;
    if (open_container(s, name, hc) != CKR_OK) return;
    ULONG type = 0;
    if (SKF_GetContainerType(hc, &type) != SAR_OK) return;
    const std::size_t first = s.objects.size();
    bool has_private = false;
    for (bool sign : {true, false}) {
        BYTE blob[sizeof(RSAPUBLICKEYBLOB)] = {};
        ULONG len = sizeof blob;
        if (SKF_ExportPublicKey(hc, sign ? TRUE : FALSE, blob, &len) == SAR_OK && known_key(type, blob)) {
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
            has_private = true;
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
    // The key deletes a whole container: destroying a certificate or public
    // key would take the private key with it, which nothing can bring back.
    if (has_private)
        for (std::size_t i = first; i < s.objects.size(); ++i)
            if (s.objects[i]->kind != Kind::private_key) s.objects[i]->attrs.set_bool(CKA_DESTROYABLE, false);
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

void drop_private_session_objects(Module& m, CK_SLOT_ID slot) {
    for (auto it = m.session_objects.begin(); it != m.session_objects.end();)
        it = it->second->slot == slot && it->second->is_private ? m.session_objects.erase(it) : std::next(it);
}

}  // namespace zeph::p11
