// The attributes of each kind of object: key pairs with their public values
// and IDs, certificates with the fields read from them, data objects, and
// SM4 session keys.
#include "der.h"
#include "objects.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

// Builds the attribute sets that searches and attribute reads work from, one function per kind of
// object, each writing into the object's own attrs. common() lays down what the kinds share, and
// the kind's function adds the rest. Key objects first go through material(), which cuts the
// fixed-size key blobs down to plain byte strings, so both halves of a pair derive their ID and
// public key info by the same path. The object's kind, owner, names and key blob must be filled in
// before the call, because the attributes are computed from them once.
Bytes bytes_of(const BYTE* p, std::size_t n) { return Bytes(p, p + n); }

}  // namespace

// The last byte is kept even when it is zero, so 00 01 00 01 becomes 01 00 01 and 00 00 becomes a
// single 00. An empty input comes back empty.
Bytes strip_zeros(Bytes v) {
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i));
    return v;
}

namespace {

// Every object is marked unmodifiable and uncopyable, which agrees with C_SetAttributeValue and
// C_CopyObject turning such requests down.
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
    // Only public values are hashed, so the private and the public object of one pair get the same
    // ID and an application can match them. For EC the leading 04 is part of the hashed bytes.
    Bytes id() const { return digest(HashKind::sha1, type == CKK_RSA ? modulus.data() : point.data(),
                                     type == CKK_RSA ? modulus.size() : point.size()); }
};

KeyMaterial material(const Object& o) {
    KeyMaterial k;
    if (o.is_rsa()) {
        k.type = CKK_RSA;
        const std::size_t n = o.rsa.BitLen / 8;
        // The modulus sits at the end of its fixed array, so the last n bytes are taken: for a
        // BitLen of 2048 that is the final 256. Bytes before them are padding.
        k.modulus = bytes_of(o.rsa.Modulus + sizeof o.rsa.Modulus - n, n);
        k.exponent = strip_zeros(bytes_of(o.rsa.PublicExponent, sizeof o.rsa.PublicExponent));
    } else {
        k.type = CKK_EC;
        const std::size_t n = o.key_bytes();
        k.params = o.is_sm2() ? der::kSm2Params : der::kP192Params;
        // Each coordinate is right-aligned in a 64-byte field. With 32-byte coordinates, bytes 32
        // to 63 of X and then of Y are appended, which makes a point of 65 bytes with the 04.
        k.point = {0x04};
        for (const BYTE* f : {o.ecc.XCoordinate, o.ecc.YCoordinate})
            k.point.insert(k.point.end(), f + 64 - n, f + 64);
    }
    return k;
}

}  // namespace

void key_attributes(Object& o) {
    const KeyMaterial k = material(o);
    const bool priv = o.kind == Kind::private_key;
    AttributeSet& a = o.attrs;
    // A key with an owner belongs to a session and is reported with CKA_TOKEN false; owner 0 means
    // it lives in a container on the token.
    const bool session = o.owner != 0;
    common(a, priv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY, !session, priv, o.container);
    a.set_ulong(CKA_KEY_TYPE, k.type);
    a.set(CKA_ID, k.id());
    a.set(CKA_START_DATE, {});
    a.set(CKA_END_DATE, {});
    a.set(CKA_SUBJECT, {});
    a.set_bool(CKA_DERIVE, false);
    a.set_bool(CKA_LOCAL, true);
    // The session test comes first: a session pair reports the SM2 mechanism without its curve
    // being looked at.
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
        // These are marked sensitive instead of being given a value. RSA gets all seven types, an
        // EC key just CKA_VALUE, since the others have no meaning for it.
        for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                    CKA_COEFFICIENT, CKA_VALUE})
            if (rsa || t == CKA_VALUE) a.set_sensitive(t);
    } else {
        a.set_bool(CKA_VERIFY, true);
        // Among the EC keys only SM2 ones offer encryption; a key on the other curve can just
        // verify.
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
        // The point is split back into X and Y by skipping the 04: with 32-byte coordinates, bytes
        // 1 to 32 and 33 to 64. Only the public object carries CKA_EC_POINT, while
        // CKA_PUBLIC_KEY_INFO below goes on both.
        if (!priv) a.set(CKA_EC_POINT, der::ec_point(Bytes(k.point.begin() + 1, k.point.begin() + 1 + static_cast<std::ptrdiff_t>(o.key_bytes())),
                                                     Bytes(k.point.begin() + 1 + static_cast<std::ptrdiff_t>(o.key_bytes()), k.point.end())));
        a.set(CKA_PUBLIC_KEY_INFO, der::ec_spki(k.params, k.point));
    }
}

// Returns whether the value parsed as a certificate. The object is usable either way: an unparsed
// one keeps its raw CKA_VALUE and gets empty subject, issuer and serial number, but no
// CKA_PUBLIC_KEY_INFO.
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
        // Hashing the public key, not the certificate, is what lets this ID equal the one
        // KeyMaterial::id gives the key pair.
        a.set(CKA_ID, digest(HashKind::sha1, c->public_key.data(), c->public_key.size()));
    } else {
        a.set(CKA_SUBJECT, {});
        a.set(CKA_ISSUER, {});
        a.set(CKA_SERIAL_NUMBER, {});
        // With no public key to hash, the whole value stands in, so the ID is still tied to the
        // content but does not lead to a key.
        a.set(CKA_ID, digest(HashKind::sha1, value.data(), value.size()));
    }
    return c.has_value();
}

// The file name serves as the label. CKA_VALUE is not set here, so the content has to come from
// elsewhere.
void data_attributes(Object& o) {
    common(o.attrs, CKO_DATA, true, o.is_private, o.file);
    o.attrs.set_string(CKA_APPLICATION, "");
    o.attrs.set(CKA_OBJECT_ID, {});
}

// Always a private session object; label and ID are the caller's choice, as there is no public
// value to derive an ID from.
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
    // The key bytes are never placed in the set, only the mark that the value is sensitive.
    a.set_sensitive(CKA_VALUE);
}

}  // namespace zeph::p11
