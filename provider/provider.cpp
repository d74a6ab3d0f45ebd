// The provider's entry point: what it offers, and how it raises errors.
#include <cstdarg>
#include <cstdint>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "provider.h"

namespace zeph::prov {
namespace {

// The core's callbacks, null until OSSL_provider_init fills them in. They are file-wide because
// raise_error gets no provider context from its callers.
OSSL_FUNC_core_new_error_fn* core_new_error = nullptr;
OSSL_FUNC_core_set_error_debug_fn* core_set_error_debug = nullptr;
OSSL_FUNC_core_vset_error_fn* core_vset_error = nullptr;
OSSL_FUNC_core_get_libctx_fn* core_get_libctx = nullptr;
const OSSL_CORE_HANDLE* core_handle = nullptr;

// Ours alone, so that fetches with "provider=zephskf" reach them.
constexpr const char* kProps = "provider=zephskf";

// Each table of algorithms ends with an entry of nulls, by which the core finds its end; a new row
// must go before it.
const OSSL_ALGORITHM kStores[] = {
    {"skf", kProps, kStoreFunctions, "keys and certificates on the keys (skf:app=...;container=...)"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kKeymgmt[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProps, kRsaKeymgmtFunctions, "RSA keys on the keys"},
    {"SM2:1.2.156.10197.1.301", kProps, kSm2KeymgmtFunctions, "SM2 keys on the keys"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", kProps, kEcKeymgmtFunctions, "192-bit curve keys on the keys"},
    {nullptr, nullptr, nullptr, nullptr}};
// Three rows share one set of functions, which look at the kind of the key they are given and not
// at the name they were fetched under.
const OSSL_ALGORITHM kSignatures[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProps, kSignatureFunctions, "RSA signatures on the keys"},
    {"SM2:1.2.156.10197.1.301", kProps, kSignatureFunctions, "SM2 signatures on the keys"},
    {"ECDSA", kProps, kSignatureFunctions, "ECDSA on the keys' 192-bit curve"},
    {nullptr, nullptr, nullptr, nullptr}};
const OSSL_ALGORITHM kCiphers[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", kProps, kRsaCipherFunctions, "RSA decryption on the keys"},
    {nullptr, nullptr, nullptr, nullptr}};

// The zero entry ends the list, so no reason may have the value 0. The casts are needed because
// OSSL_ITEM holds a plain void pointer; the texts are still read-only.
const OSSL_ITEM kReasons[] = {
    {kErrKeyNotFound, const_cast<char*>("no such key")},
    {kErrAmbiguous, const_cast<char*>("the URI names several keys")},
    {kErrPin, const_cast<char*>("PIN refused")},
    {kErrToken, const_cast<char*>("the key refused")},
    {kErrUnsupported, const_cast<char*>("not supported by the key")},
    {kErrBadUri, const_cast<char*>("bad skf: URI")},
    {kErrCheckFailed, const_cast<char*>("the key's result failed its check")},
    {kErrInternal, const_cast<char*>("internal error")},
    {0, nullptr}};

// Zero in no_cache lets the core keep the answer, which fits since the tables are constant. Null
// for other operations tells the core that nothing is offered there.
const OSSL_ALGORITHM* query(void*, int id, int* no_cache) {
    *no_cache = 0;
    switch (id) {
    case OSSL_OP_STORE: return kStores;
    case OSSL_OP_KEYMGMT: return kKeymgmt;
    case OSSL_OP_SIGNATURE: return kSignatures;
    case OSSL_OP_ASYM_CIPHER: return kCiphers;
    default: return nullptr;
    }
}

const OSSL_ITEM* reasons(void*) { return kReasons; }

const OSSL_PARAM* gettable(void*) {
    static const OSSL_PARAM p[] = {OSSL_PARAM_DEFN(OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0),
                                   OSSL_PARAM_DEFN(OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0),
                                   OSSL_PARAM_DEFN(OSSL_PROV_PARAM_STATUS, OSSL_PARAM_INTEGER, nullptr, 0),
                                   OSSL_PARAM_END};
    return p;
}

// Answers just the parameters the caller's array holds; a missing one is skipped, and a failure to
// store one ends the call with 0.
int get_params(void*, OSSL_PARAM params[]) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    // set_utf8_ptr stores the pointer and copies nothing, so the text must outlive the call, as a
    // literal does.
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "zephskf: keys and operations on the keys")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, ZEPH_PROVIDER_VERSION)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

void teardown(void* ctx) { delete static_cast<ProvCtx*>(ctx); }

// The table holds functions of one generic type and the core casts each back by its id, so an id
// paired with the wrong function would not be caught when compiling.
const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)()>(query)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, reinterpret_cast<void (*)()>(reasons)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, reinterpret_cast<void (*)()>(gettable)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, reinterpret_cast<void (*)()>(get_params)},
    {0, nullptr}};

}  // namespace

void raise_error(int reason, const char* fmt, ...) {
    // Before OSSL_provider_init has run there is nowhere to report to, so the call does nothing.
    // After that the order matters: new_error opens a record, and the two calls that follow fill
    // it in.
    if (core_new_error == nullptr) return;
    core_new_error(core_handle);
    core_set_error_debug(core_handle, nullptr, 0, nullptr);
    va_list ap;
    va_start(ap, fmt);
    core_vset_error(core_handle, static_cast<std::uint32_t>(reason), fmt, ap);
    va_end(ap);
}

}  // namespace zeph::prov

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE* handle,
                                                                         const OSSL_DISPATCH* in,
                                                                         const OSSL_DISPATCH** out, void** provctx) {
    using namespace zeph::prov;
    // The core's list ends with id 0 and may come in any order; ids not used here are passed over,
    // so a core that offers more still works.
    for (; in->function_id != 0; ++in) {
        switch (in->function_id) {
        case OSSL_FUNC_CORE_NEW_ERROR: core_new_error = OSSL_FUNC_core_new_error(in); break;
        case OSSL_FUNC_CORE_SET_ERROR_DEBUG: core_set_error_debug = OSSL_FUNC_core_set_error_debug(in); break;
        case OSSL_FUNC_CORE_VSET_ERROR: core_vset_error = OSSL_FUNC_core_vset_error(in); break;
        case OSSL_FUNC_CORE_GET_LIBCTX: core_get_libctx = OSSL_FUNC_core_get_libctx(in); break;
        default: break;
        }
    }
    auto* ctx = new ProvCtx;
    ctx->handle = handle;
    core_handle = handle;
    // Has to follow the loop, which sets core_get_libctx. Without that callback libctx stays null,
    // which OpenSSL functions take as the default library context.
    ctx->libctx = core_get_libctx ? reinterpret_cast<OSSL_LIB_CTX*>(core_get_libctx(handle)) : nullptr;
    *provctx = ctx;
    *out = kProviderFunctions;
    return 1;
}
