// What the module keeps between calls: the keys it has connected, one slot
// per (key, application), sessions, objects and the operations under way.
// All of it is touched only under the module lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "attributes.h"
#include "hostcrypto.h"
#include "p11.h"
#include "zephskf/skf.h"

namespace zeph::p11 {

// A PIN or key value that wipes itself.
class Secret {
public:
    Secret() = default;
    Secret(const std::uint8_t* p, std::size_t n) : v_(p, p + n) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& o) noexcept : v_(std::move(o.v_)) {}
    Secret& operator=(Secret&& o) noexcept {
        clear();
        v_ = std::move(o.v_);
        return *this;
    }
    ~Secret() { clear(); }
    void clear() {
        if (!v_.empty()) wipe(v_.data(), v_.size());
        v_.clear();
    }
    bool empty() const { return v_.empty(); }
    std::size_t size() const { return v_.size(); }
    const std::uint8_t* data() const { return v_.data(); }
    // A zero-terminated copy for the SKF calls, which take C strings.
    std::vector<char> c_str() const {
        std::vector<char> s(v_.begin(), v_.end());
        s.push_back('\0');
        return s;
    }

private:
    std::vector<std::uint8_t> v_;
};

// Wipes a C-string copy of a secret when it goes.
struct CStrGuard {
    std::vector<char>& s;
    ~CStrGuard() { wipe(s.data(), s.size()); }
};

enum class Kind { private_key, public_key, certificate, data, secret_key };

// Container types as the key reports them.
constexpr ULONG kContainerRsa = 1;
constexpr ULONG kContainerSm2 = 2;
constexpr ULONG kContainerP192 = 3;

struct Object {
    CK_OBJECT_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    Kind kind = Kind::data;
    std::string container;  // key pairs and certificates
    bool sign_pair = true;
    ULONG container_type = 0;
    RSAPUBLICKEYBLOB rsa{};
    ECCPUBLICKEYBLOB ecc{};
    std::string file;  // data objects
    Secret secret;     // session SM4 keys
    CK_SESSION_HANDLE owner = 0;  // session objects; 0 for token objects
    bool is_private = false;
    AttributeSet attrs;

    bool is_rsa() const { return container_type == kContainerRsa; }
    bool is_sm2() const { return container_type == kContainerSm2; }
    bool is_p192() const { return container_type == kContainerP192; }
    // Signature or modulus bytes of the key.
    std::size_t key_bytes() const;
};

struct Key {
    std::string serial;
    DEVHANDLE dev = nullptr;
    DEVINFO info{};
    std::vector<std::string> apps;  // as the last look found them
    bool apps_read = false;
};

constexpr CK_USER_TYPE kNobody = ~CK_USER_TYPE{0};

struct Slot {
    CK_SLOT_ID id = 0;
    std::string serial;
    std::string app_name;
    HAPPLICATION app = nullptr;
    bool present = false;
    CK_USER_TYPE user = kNobody;
    // Kept while the SO is logged in, since C_InitPIN needs it for the unblock.
    Secret so_pin;
    std::map<std::string, HCONTAINER> containers;
    // Token objects, read from the key once and kept: every listing of the
    // key costs a command per name, every container several.
    std::vector<std::unique_ptr<Object>> objects;
    unsigned loaded_parts = 0;  // which kinds of them (kKeyParts, ...) are read
    // Set when the slot's first session opens and at a login: the container
    // and file names are listed again then, for what other programs changed.
    bool check_due = false;
    std::vector<std::string> container_names, file_names;  // as last listed
    // The PIN flags of the token information, as last asked; forgotten by
    // whatever can change them here (a login, a PIN change or unblock).
    std::optional<CK_FLAGS> pin_flags;
};

struct Operation {
    bool active = false;
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    Bytes parameter;
    Bytes data;  // gathered input of mechanisms that work on the whole message
    std::unique_ptr<Hash> hash;
    std::optional<Bytes> result;  // computed, waiting for a buffer large enough
    bool fed = false;             // a one-part call has given its input
    void reset() {
        active = false;
        fed = false;
        data.clear();
        hash.reset();
        result.reset();
        parameter.clear();
    }
};

struct Session {
    CK_SESSION_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t found_pos = 0;
    Operation sign, verify, encrypt, decrypt, digest;
};

// The module's lock: the application's callbacks when it gave them without
// CKF_OS_LOCKING_OK, else the system's.
class Lock {
public:
    virtual ~Lock() = default;
    virtual CK_RV lock() = 0;
    virtual void unlock() = 0;
};

struct Module {
    std::unique_ptr<Lock> lock;
    bool finalized = false;
    std::map<std::string, Key> keys;       // by serial
    std::vector<std::string> key_order;    // as SKF_EnumDev lists them
    std::map<CK_SLOT_ID, Slot> slots;
    std::map<std::string, CK_SLOT_ID> slot_ids;  // serial NUL application, kept for the module's life
    CK_SLOT_ID next_slot = 0;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE next_session = 1;
    std::map<std::string, CK_OBJECT_HANDLE> object_ids;
    CK_OBJECT_HANDLE next_object = 1;
    std::map<CK_OBJECT_HANDLE, std::unique_ptr<Object>> session_objects;
    std::deque<CK_SLOT_ID> events;
    bool scanned = false;
    unsigned container_counter = 0;
    // Key pairs whose raw operation gave a result that failed its check:
    // PSS and OAEP are declined for them from then on.
    std::set<std::string> raw_refused;

    Slot* slot(CK_SLOT_ID id);
    // The present slots, in key order and then application order.
    std::vector<CK_SLOT_ID> slot_list();
    Key* key_of(const Slot& s);
};

// Every SKF result as the PKCS#11 code it means.
CK_RV from_sar(ULONG sar);
// Whether from_sar saw "not logged in" in this thread since the last ask.
bool key_logged_out();
// The names of an SKF name list (each zero-terminated, the list ended by an
// empty one), read within size bytes.
std::vector<std::string> split_list(const char* list, std::size_t size);
// The names of an SKF listing call (SKF_EnumApplication, SKF_EnumContainer,
// SKF_EnumFiles) in one call when they fit the room first offered, as they
// nearly always do: the library lists the key anew at every call, one
// command per name, whether it is asked for the size or for the list.
template <class Handle, class List>
ULONG list_names(List list, Handle h, std::vector<std::string>& out) {
    std::vector<char> buf(4096, 0);
    ULONG size = static_cast<ULONG>(buf.size());
    ULONG rc = list(h, buf.data(), &size);
    if (rc != SAR_OK && size > buf.size()) {
        buf.assign(size + 1, 0);
        size = static_cast<ULONG>(buf.size());
        rc = list(h, buf.data(), &size);
    }
    if (rc == SAR_OK) out = split_list(buf.data(), std::min<std::size_t>(size, buf.size()));
    return rc;
}

// Slots and keys (slots.cpp).
// How far a look at the keys goes: full reads every key's applications (and
// finds a key pulled and plugged in again by its handle's silence); listing
// trusts the handles of the keys still listed, which a failing operation
// later sends to a full look. New keys are read whole in both.
enum class Look { full, listing };
void refresh_slots(Module& m, Look look = Look::full);
void close_slot(Module& m, Slot& s);
// The slot of a call that needs its token there.
CK_RV present_slot(Module& m, CK_SLOT_ID id, Slot*& s);
// The slot's application opened on the key, if it is not yet; a token whose
// application has gone is no longer present.
CK_RV open_application(Module& m, Slot& s);

// Sessions and logins (sessions.cpp).
constexpr CK_ULONG kMaxPin = 16;  // the padded PIN of the key is 16 bytes
constexpr CK_ULONG kMinPin = 1;
// Ends the slot's login in the module: the SO PIN and the private session
// objects go, wiped. clear_key also ends it on the key, for every program
// using it; not when the key has already ended it, since another program
// may have logged in again since.
void logout(Module& m, Slot& s, bool clear_key = true);
std::size_t sessions_of(const Module& m, CK_SLOT_ID id, bool read_only_only = false);
void close_session(Module& m, CK_SESSION_HANDLE h);

// Objects (objects.cpp; made and destroyed in object_create.cpp, generated
// in keygen.cpp).
// The slot's objects, read by kind when first needed (a search for keys
// reads no certificate or file), and checked when a check is due.
constexpr unsigned kKeyParts = 1, kCertParts = 2, kFileParts = 4, kAllParts = 7;
CK_RV load_objects(Module& m, Slot& s, unsigned parts = kAllParts);
// The kinds of token object a template can match.
unsigned parts_for(const Template& t);
// After this module changed a container or file: its objects read again
// (or dropped, when it is gone), nothing else.
void reload_container(Module& m, Slot& s, const std::string& name, bool exists = true);
void reload_file(Module& m, Slot& s, const std::string& name, bool exists = true);
void forget_objects(Slot& s);
Object* find_object(Module& m, const Session& session, CK_OBJECT_HANDLE h);
bool visible(const Slot& s, const Object& o);
CK_OBJECT_HANDLE object_handle(Module& m, const std::string& id);
CK_RV open_container(Slot& s, const std::string& name, HCONTAINER& out);
CK_RV create_object(Module& m, Session& session, const Template& t, CK_OBJECT_HANDLE& out);
CK_RV destroy_object(Module& m, Session& session, Object& o);
CK_RV get_attributes(Module& m, Session& session, Object& o, CK_ATTRIBUTE* attrs, CK_ULONG count);
// Key pairs in a new container: the handles of the public and private key.
CK_RV generate_key_pair(Module& m, Session& session, CK_MECHANISM_TYPE mech, const Template& pub,
                        const Template& priv, CK_OBJECT_HANDLE& pub_out, CK_OBJECT_HANDLE& priv_out);
CK_RV generate_secret_key(Module& m, Session& session, const Template& t, CK_OBJECT_HANDLE& out);
void drop_session_objects(Module& m, CK_SESSION_HANDLE owner);
void drop_private_session_objects(Module& m, CK_SLOT_ID slot);

// Mechanisms (mechanisms.cpp).
struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;
};
const std::vector<MechanismEntry>& mechanisms();
enum class Use { sign, verify, encrypt, decrypt, digest };
CK_RV op_init(Module& m, Session& s, Operation& op, Use use, const CK_MECHANISM* mech, CK_OBJECT_HANDLE key);
CK_RV op_update(Module& m, Session& s, Operation& op, Use use, const std::uint8_t* data, std::size_t n,
                CK_BYTE_PTR out, CK_ULONG_PTR out_len);
// The final step of sign, encrypt, decrypt and digest, with the length convention.
CK_RV op_final(Module& m, Session& s, Operation& op, Use use, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
CK_RV op_verify_final(Module& m, Session& s, Operation& op, const std::uint8_t* sig, std::size_t n);
CK_RV random_bytes(Module& m, Session& s, std::uint8_t* out, std::size_t n);

}  // namespace zeph::p11
