// Key management: the public half lives in a default-provider key, so that
// it exports, matches and prints as any other; the private half is the
// container on the key, never exported.
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "provider.h"
#include "token.h"

namespace zeph::prov {
namespace {

// Gives OpenSSL key objects whose public half is an ordinary EVP_PKEY and whose private half
// cannot be exported. A Key arrives either from the store through key_load, or empty from key_new
// and then filled by key_import with a public half. Comparison, export and parameter queries all
// go to that EVP_PKEY, so they fail while it is null. The templates fix the key kind at compile
// time, and one dispatch table per kind ties them to the shared functions.
const char* type_name(Kind k) {
    switch (k) {
    case Kind::rsa: return "RSA";
    case Kind::sm2: return "SM2";
    case Kind::ec192: return "EC";
    }
    return "RSA";
}

// OpenSSL's call carries no key type, so the kind comes from the table through which it was made.
// The new key has no public half until key_import sets one.
template <Kind K>
void* key_new(void*) {
    auto* k = new Key;
    k->kind = K;
    return k;
}

void key_free(void* kd) { delete static_cast<Key*>(kd); }

// The store hands over the key it found; the reference is ours to empty.
void* key_load(const void* reference, size_t size) {
    // The reference is the bytes of a Key pointer, not the key itself, hence the exact size test.
    if (reference == nullptr || size != sizeof(Key*)) return nullptr;
    Key* k = nullptr;
    // Copied bytewise, as the reference need not be aligned for a pointer. Zeroing it afterwards
    // leaves the returned pointer as the one copy, so ownership passes to the caller and ends in
    // key_free.
    std::memcpy(&k, reference, sizeof k);
    std::memset(const_cast<void*>(reference), 0, sizeof k);
    return k;
}

int key_has(const void* kd, int selection) {
    const auto* k = static_cast<const Key*>(kd);
    if (k == nullptr) return 0;
    // Each requested part is tested separately, and all must be there: asking for a key pair fails
    // on an imported public key. A selection of 0 succeeds for any non-null key.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !k->has_private()) return 0;
    // Domain parameters have no field of their own; they are part of the public EVP_PKEY.
    if ((selection & (OSSL_KEYMGMT_SELECT_PUBLIC_KEY | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS)) != 0 && k->pub == nullptr)
        return 0;
    return 1;
}

int key_match(const void* a, const void* b, int) {
    const auto* ka = static_cast<const Key*>(a);
    const auto* kb = static_cast<const Key*>(b);
    if (ka == nullptr || kb == nullptr || ka->pub == nullptr || kb->pub == nullptr) return 0;
    // EVP_PKEY_eq gives negative values for differing key types or unsupported comparisons, which
    // would count as true if passed on, so only 1 is a match.
    return EVP_PKEY_eq(ka->pub, kb->pub) == 1 ? 1 : 0;
}

// Public halves only: a certificate's key, to be compared with one of ours.
template <Kind K>
int key_import(void* kd, int selection, const OSSL_PARAM params[]) {
    auto* k = static_cast<Key*>(kd);
    if (k == nullptr || (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return 0;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type_name(K), kHostProps);
    EVP_PKEY* pkey = nullptr;
    // The parameters are not changed; the cast is there because EVP_PKEY_fromdata takes a
    // non-const array.
    int ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
             EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return 0;
    // The old public half is released only after the new one has been built, so a failed import
    // leaves the key as it was. Freeing null does nothing, which covers a key fresh from key_new.
    EVP_PKEY_free(k->pub);
    k->pub = pkey;
    return 1;
}

// Serves as both the import and the export list in the tables below, so a change here alters both.
// SM2 and EC share the form of group name plus encoded point. Without the public key in the
// selection there is nothing to list.
template <Kind K>
const OSSL_PARAM* key_import_types(int selection) {
    static const OSSL_PARAM rsa[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                     OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0), OSSL_PARAM_END};
    static const OSSL_PARAM ec[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0), OSSL_PARAM_END};
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return nullptr;
    return K == Kind::rsa ? rsa : ec;
}

int key_export(void* kd, int selection, OSSL_CALLBACK* cb, void* cbarg) {
    auto* k = static_cast<Key*>(kd);
    if (k == nullptr || k->pub == nullptr) return 0;
    // Asked for the private half (as when another provider would take the
    // key over to sign with it), there is nothing to give: the operation
    // then stays with us.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && k->has_private()) return 0;
    // A request for parameters alone is accepted too and gets the whole public key, as
    // EVP_PKEY_todata is always called for the public selection.
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0 && (selection & OSSL_KEYMGMT_SELECT_ALL_PARAMETERS) == 0)
        return 0;
    OSSL_PARAM* params = nullptr;
    if (EVP_PKEY_todata(k->pub, EVP_PKEY_PUBLIC_KEY, &params) != 1) return 0;
    // The array lives only until the callback returns, so the receiver must copy what it keeps.
    // The callback's result becomes that of the export.
    const int ok = cb(params, cbarg);
    OSSL_PARAM_free(params);
    return ok;
}

int key_get_params(void* kd, OSSL_PARAM params[]) {
    auto* k = static_cast<Key*>(kd);
    if (k == nullptr || k->pub == nullptr) return 0;
    // The host key answers in its own terms, sizes and default digest included.
    // key_gettable_params tells callers what to ask for and should list what that key can answer.
    return EVP_PKEY_get_params(k->pub, params);
}

template <Kind K>
const OSSL_PARAM* key_gettable_params(void*) {
    static const OSSL_PARAM rsa[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr), OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0), OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
        OSSL_PARAM_END};
    static const OSSL_PARAM ec[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr), OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_END};
    return K == Kind::rsa ? rsa : ec;
}

template <Kind K>
const char* key_operation_name(int op) {
    switch (op) {
    // For Kind::ec192 the signature algorithm has another name than the key type: type_name says
    // EC, while OpenSSL knows the signature as ECDSA.
    case OSSL_OP_SIGNATURE: return K == Kind::rsa ? "RSA" : K == Kind::sm2 ? "SM2" : "ECDSA";
    // SM2 and EC keys name no cipher, in line with ciph_decrypt_init, which refuses kinds other
    // than RSA.
    case OSSL_OP_ASYM_CIPHER: return K == Kind::rsa ? "RSA" : nullptr;
    default: return nullptr;
    }
}

#define ZEPH_FN(id, f) {id, reinterpret_cast<void (*)()>(f)}

}  // namespace

// One table per key type, the same functions over its kind.
#define ZEPH_KEYMGMT(K)                                                              \
    {ZEPH_FN(OSSL_FUNC_KEYMGMT_NEW, key_new<K>),                                     \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_FREE, key_free),                                      \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_LOAD, key_load),                                      \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_HAS, key_has),                                        \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_MATCH, key_match),                                    \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_IMPORT, key_import<K>),                               \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, key_import_types<K>),                   \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_EXPORT, key_export),                                  \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, key_import_types<K>),                   \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, key_get_params),                          \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, key_gettable_params<K>),             \
     ZEPH_FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, key_operation_name<K>),         \
     {0, nullptr}}

// The macro instantiates the templates for the given kind, while key_free, key_load, key_has,
// key_match, key_export and key_get_params are the same functions in all three tables. Those must
// therefore work for every kind without knowing K.
const OSSL_DISPATCH kRsaKeymgmtFunctions[] = ZEPH_KEYMGMT(Kind::rsa);
const OSSL_DISPATCH kSm2KeymgmtFunctions[] = ZEPH_KEYMGMT(Kind::sm2);
// Registered under the general EC functions, but keys made through it are marked Kind::ec192. The
// curve itself comes with the imported group name and is not compared with the kind here.
const OSSL_DISPATCH kEcKeymgmtFunctions[] = ZEPH_KEYMGMT(Kind::ec192);

}  // namespace zeph::prov
