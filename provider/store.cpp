// The store loader for skf: URIs: the keys and certificates the URI names.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>
#include <openssl/store.h>

#include "provider.h"
#include "token.h"

namespace zeph::prov {
namespace {

// State of one open URI. The first load runs the search and fills found; next and cert_next then
// mark where the following load resumes. Once failed is set, no later load gives anything.
struct StoreCtx {
    KeyUri uri;
    // An OSSL_STORE_INFO_* value. 0 means no preference, so both keys and certificates are given.
    int expect = 0;
    bool searched = false, failed = false;
    std::vector<std::unique_ptr<Found>> found;
    std::size_t next = 0;
    bool cert_next = false;  // the pending half of found[next]
};

// Only the text is checked here; no token is touched until the first load. The context returned
// lives until store_close deletes it.
void* store_open(void*, const char* text) {
    std::string why;
    std::optional<KeyUri> uri = parse_uri(text ? text : "", why);
    if (!uri) {
        raise_error(kErrBadUri, "%s: %s", text ? text : "(null)", why.c_str());
        return nullptr;
    }
    auto* ctx = new StoreCtx;
    ctx->uri = std::move(*uri);
    return ctx;
}

const OSSL_PARAM* store_settable(void*) {
    static const OSSL_PARAM p[] = {OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr), OSSL_PARAM_END};
    return p;
}

int store_set_params(void* c, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<StoreCtx*>(c);
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
    // An absent parameter is no error and leaves expect as it was. Only one that is present but
    // cannot be read as an int fails.
    if (p != nullptr && !OSSL_PARAM_get_int(p, &ctx->expect)) return 0;
    return 1;
}

// The first line of the file, as the PIN.
bool pin_from_file(const std::string& path, std::string& pin) {
    std::ifstream in(path);
    if (!in) {
        raise_error(kErrPin, "cannot read the PIN file %s", path.c_str());
        return false;
    }
    std::getline(in, pin);
    // getline removes the line feed alone, so a file with CRLF line ends would otherwise leave a
    // carriage return in the PIN.
    if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    return true;
}

// Returns false only when the PIN was refused; a PIN not given leaves the
// key to say so when it is used.
bool log_in(StoreCtx& ctx, const Found& f, OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_arg) {
    AppSession& s = *f.where->session;
    // The session is shared by the containers of one application, so after one login its other
    // keys need no PIN.
    if (s.logged_in) return true;
    std::string pin;
    if (ctx.uri.pin_source) {
        // parse_uri accepts only a pin-source that starts with "file:", so dropping five
        // characters leaves the path. An unreadable file also returns false, which makes
        // store_load end the listing.
        if (!pin_from_file(ctx.uri.pin_source->substr(5), pin)) return false;
    } else if (pw_cb != nullptr) {
        char buf[64];
        size_t len = 0;
        std::string info = "PIN for skf:app=" + s.app + " on serial=" + s.serial;
        OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(OSSL_PASSPHRASE_PARAM_INFO, info.data(), 0), OSSL_PARAM_END};
        // A callback that fails, or reports more than the 64 bytes of buf, leaves pin empty, which
        // is then treated as no PIN given.
        if (pw_cb(buf, sizeof buf, &len, params, pw_arg) == 1 && len <= sizeof buf) pin.assign(buf, len);
        OPENSSL_cleanse(buf, sizeof buf);
    }
    if (pin.empty()) return true;  // an empty PIN would only cost a try
    const bool ok = login(s, pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    return ok;
}

// Wraps one pair in a new Key and offers it to cb. The public key moves out of f, so only one of
// the two owners frees it. Without with_private the Key gets no container and has_private() is
// false.
int give_key(StoreCtx& ctx, Found& f, bool with_private, OSSL_CALLBACK* cb, void* cbarg) {
    auto* k = new Key;
    k->kind = f.kind;
    k->pub = f.pub;
    f.pub = nullptr;
    if (with_private) {
        k->where = f.where;
        k->sign_pair = f.sign_pair;
    }
    std::string desc = k->where ? k->uri() : "public key of a key on the token";
    const char* type = f.kind == Kind::rsa ? "RSA" : f.kind == Kind::sm2 ? "SM2" : "EC";
    int object = OSSL_OBJECT_PKEY;
    // The reference holds the address of the local k, not of the Key itself, so a taker can null k
    // through it and turn the delete below into a no-op.
    OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &object),
                           OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE, const_cast<char*>(type), 0),
                           OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_REFERENCE, &k, sizeof k),
                           OSSL_PARAM_utf8_string(OSSL_OBJECT_PARAM_DESC, desc.data(), 0), OSSL_PARAM_END};
    const int ok = cb(params, cbarg);
    delete k;  // still ours unless the key management took it
    (void)ctx;
    return ok;
}

int give_cert(Found& f, OSSL_CALLBACK* cb, void* cbarg) {
    int object = OSSL_OBJECT_CERT;
    OSSL_PARAM params[] = {OSSL_PARAM_int(OSSL_OBJECT_PARAM_TYPE, &object),
                           OSSL_PARAM_octet_string(OSSL_OBJECT_PARAM_DATA, f.cert.data(), f.cert.size()),
                           OSSL_PARAM_END};
    return cb(params, cbarg);
}

// Gives at most one object per call. With expect 0 and two pairs, the first with a certificate and
// the second without, the calls give key 1, certificate 1, key 2, and then 0 with next at 2, where
// store_eof reports the end.
int store_load(void* c, OSSL_CALLBACK* cb, void* cbarg, OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_arg) {
    auto* ctx = static_cast<StoreCtx*>(c);
    if (ctx->failed) return 0;
    const bool keys = ctx->expect == 0 || ctx->expect == OSSL_STORE_INFO_PKEY || ctx->expect == OSSL_STORE_INFO_PUBKEY;
    const bool certs = ctx->expect == 0 || ctx->expect == OSSL_STORE_INFO_CERT;
    if (!ctx->searched) {
        // Set before the search, so find runs at most once whatever it answers.
        ctx->searched = true;
        if (!keys && !certs) return 0;  // nothing of that kind on a key
        if (!find(ctx->uri, Search{keys, certs}, ctx->found)) {
            ctx->failed = true;
            return 0;
        }
    }
    while (ctx->next < ctx->found.size()) {
        Found& f = *ctx->found[ctx->next];
        if (!ctx->cert_next) {
            ctx->cert_next = true;
            if (keys && f.pub != nullptr) {
                const bool priv = ctx->expect != OSSL_STORE_INFO_PUBKEY;
                if (priv && !log_in(*ctx, f, pw_cb, pw_arg)) {
                    // One refusal ends the search: nothing tries the PIN again.
                    ctx->failed = true;
                    return 0;
                }
                return give_key(*ctx, f, priv, cb, cbarg);
            }
        }
        // Moves on before the callback runs, so a callback that fails is not offered the same
        // certificate again.
        ctx->cert_next = false;
        ++ctx->next;
        if (certs && !f.cert.empty()) return give_cert(f, cb, cbarg);
    }
    return 0;
}

int store_eof(void* c) {
    auto* ctx = static_cast<StoreCtx*>(c);
    return ctx->failed || (ctx->searched && ctx->next >= ctx->found.size()) ? 1 : 0;
}

int store_close(void* c) {
    delete static_cast<StoreCtx*>(c);
    return 1;
}

// OSSL_DISPATCH holds every function as a plain void (*)() and the id implies the real signature,
// so an id must be paired with a function of exactly that signature.
#define ZEPH_FN(id, f) {id, reinterpret_cast<void (*)()>(f)}

}  // namespace

const OSSL_DISPATCH kStoreFunctions[] = {
    ZEPH_FN(OSSL_FUNC_STORE_OPEN, store_open),
    ZEPH_FN(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, store_settable),
    ZEPH_FN(OSSL_FUNC_STORE_SET_CTX_PARAMS, store_set_params),
    ZEPH_FN(OSSL_FUNC_STORE_LOAD, store_load),
    ZEPH_FN(OSSL_FUNC_STORE_EOF, store_eof),
    ZEPH_FN(OSSL_FUNC_STORE_CLOSE, store_close),
    {0, nullptr}};

}  // namespace zeph::prov
