// Key generation: key pairs in a new container on the key, SM2 session
// pairs and SM4 session keys held in the module.
#include <algorithm>

#include "der.h"
#include "objects.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

// Attributes that every class accepts in a template, whatever their value.
bool harmless(CK_ATTRIBUTE_TYPE t) { return t == CKA_CLASS || t == CKA_LABEL || t == CKA_ID || t == CKA_KEY_TYPE; }

// Refuses a template that holds any attribute outside the shared harmless set and the caller's
// list, so a request this code would ignore fails instead of being dropped. Values are not looked
// at here; generate_key_pair reads the ones that matter afterwards. An empty template passes.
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
    // The check on the login comes before the key is asked for anything, so a session without the
    // user logged in never causes a pair to be generated.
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
    // One pass per half of the pair. Both objects carry the same label, slot and owning session,
    // and they differ in kind, in is_private and in who gets the secret blob.
    for (Kind kind : {Kind::public_key, Kind::private_key}) {
        auto o = std::make_unique<Object>();
        o->handle = m.next_object++;
        o->slot = s.id;
        o->kind = kind;
        o->owner = session.handle;
        o->container = label;
        o->container_type = kContainerSm2;
        // The private object gets the public point too. op_init hashes k->ecc into the signer's Z
        // for SM2 with SM3, so a private key without it would sign under a wrong Z.
        o->ecc = pub;
        o->is_private = kind == Kind::private_key;
        if (kind == Kind::private_key) o->secret = Secret(reinterpret_cast<const std::uint8_t*>(&priv), sizeof priv);
        key_attributes(*o);
        (kind == Kind::private_key ? priv_out : pub_out) = o->handle;
        // The output handle is set before this line because o is empty once the map has taken it.
        m.session_objects.emplace(o->handle, std::move(o));
    }
    // This has to stay after the loop, since the private-key pass still reads priv.
    wipe(&priv, sizeof priv);
    return CKR_OK;
}

}  // namespace

// Checks both templates completely before the key is touched, so a refused request leaves no
// container behind. After that the work splits: an SM2 session pair goes to generate_session_sm2,
// and the other pairs are made in a fresh container, whose objects are then loaded and looked up
// for the two handles.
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
    // Absent and false must stay apart here: a missing CKA_TOKEN means a pair on the key, and only
    // an explicit false on the private template asks for a session pair.
    std::optional<bool> pub_token, priv_token;
    if (CK_RV rv = pub.get_bool(CKA_TOKEN, pub_token); rv != CKR_OK) return rv;
    if (CK_RV rv = priv.get_bool(CKA_TOKEN, priv_token); rv != CKR_OK) return rv;
    // Key pairs live in containers on the key, but for SM2 session pairs.
    const bool session_pair = priv_token == false;
    // Both halves must live in the same place, and an absent public CKA_TOKEN follows the private
    // one. With the private value false and the public one absent, false is compared with true and
    // the request passes; with the private one absent and the public one false, both sides are
    // false and it is refused.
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

    // Exactly one of these is nonzero after the branches below: bits for RSA, alg for an elliptic
    // curve. The later steps tell the two cases apart by that.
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
        // The SM2 mechanism implies its curve, so its parameters may be left out, whereas
        // CKM_EC_KEY_PAIR_GEN must name one. The P-192 parameters are accepted under the general
        // mechanism alone; the SM2 ones are accepted under both.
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
    // Takes an explicit CKA_SIGN false together with CKA_DECRYPT true to get the encryption pair.
    // If CKA_SIGN is merely absent, the comparison with false fails and a signature pair is made,
    // even when decrypting was asked for.
    const bool sign_pair = !(mech == CKM_RSA_PKCS_KEY_PAIR_GEN && sign == false && decrypt == true);
    if (alg != 0 && sign == false) return CKR_TEMPLATE_INCONSISTENT;  // a container's EC pair is its signature pair
    // The private template's label wins, then the public one's, then an empty label. The NUL check
    // follows because such a byte would cut the name short wherever it is read as a C string.
    std::string label = priv.get_string(CKA_LABEL).value_or(pub.get_string(CKA_LABEL).value_or(""));
    if (label.find('\0') != std::string::npos) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Session pairs branch off before require_user_rw, so they do not go through that check;
    // generate_session_sm2 tests the login itself. RSA arrives here with alg 0 and is refused
    // along with P-192.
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
    // The container was created for this pair alone, so it is removed when generation fails. The
    // error returned is the one from generation, whatever the removal gives.
    if (rc != SAR_OK) {
        delete_container(*s, name);
        return from_sar(rc);
    }
    // The reload has to come before the lookups, which find the new objects by container name and
    // by signature or encryption pair. A handle of 0 means that the object was not found, and
    // either one being 0 turns the result into CKR_DEVICE_ERROR.
    reload_container(m, *s, name);
    pub_out = loaded_handle(m, *s, Kind::public_key, name, sign_pair);
    priv_out = loaded_handle(m, *s, Kind::private_key, name, sign_pair);
    return pub_out != 0 && priv_out != 0 ? CKR_OK : CKR_DEVICE_ERROR;
}

// Makes an SM4 key from the device's random numbers and registers it as a session object.
// CKA_TOKEN true is refused, a length may be omitted but must otherwise equal kSm4KeyBytes, and
// CKA_VALUE is refused because the value is produced here.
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
    out = add_session_secret(m, session, *s, value, sizeof value, t);
    // Clears the stack buffer, which has to wait until add_session_secret has read it.
    wipe(value, sizeof value);
    return CKR_OK;
}

}  // namespace zeph::p11
