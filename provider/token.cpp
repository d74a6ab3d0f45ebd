/*
 * Finds key pairs on SKF tokens and runs their private operations, while their public halves are
 * rebuilt as OpenSSL keys on the host. find walks devices, applications and containers, opening a
 * handle at each level, and returns a Found per matching pair. Each Found shares its ContainerRef,
 * which in turn shares the AppSession, so the handles stay open as long as some key refers to
 * them. login must succeed on that session before operations that need the PIN. The signing and
 * decryption functions then work through the container handle and check the length of RSA answers
 * against the modulus.
 */
#include "token.h"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include "provider.h"

namespace zeph::prov {
namespace {

// The value SKF_GetContainerType reports for an RSA container. find skips 0 as empty and takes any
// other value as an elliptic curve container.
constexpr ULONG kRsaContainer = 1;
// Coordinate sizes in bytes: 256 bits for SM2 and 192 bits for the other curve.
constexpr std::size_t kSm2Bytes = 32;
constexpr std::size_t kP192Bytes = 24;

// Splits a list of zero-terminated names that ends with an empty name. The bytes "A", 0, "BC", 0,
// 0 give "A" and "BC". The size is capped at the buffer, so a larger count reported by the token
// cannot lead to a read past its end.
std::vector<std::string> split(const std::vector<char>& buf, std::size_t size) {
    std::vector<std::string> names;
    size = std::min(size, buf.size());
    std::size_t i = 0;
    while (i < size && buf[i] != '\0') {
        const std::size_t start = i;
        while (i < size && buf[i] != '\0') ++i;
        names.emplace_back(buf.data() + start, i - start);
        ++i;
    }
    return names;
}

// Asks for the size first, then for the names. The call is passed in because the application and
// container lists differ only in the function and handle used.
template <class F>
bool name_list(F call, std::vector<std::string>& out) {
    ULONG size = 0;
    if (call(nullptr, &size) != SAR_OK) return false;
    // The extra byte keeps the buffer non-empty even for size 0, so the second call gets a real
    // pointer and is not taken for another size query.
    std::vector<char> buf(size + 1, 0);
    if (call(buf.data(), &size) != SAR_OK) return false;
    out = split(buf, size);
    return true;
}

std::vector<std::string> devices() {
    std::vector<char> list(256, 0);
    ULONG size = static_cast<ULONG>(list.size());
    ULONG rc = SKF_EnumDev(TRUE, list.data(), &size);
    // The first try uses 256 bytes. If that is too small, the size the call wrote back sets the
    // buffer for a single second try; a failure after that counts as no devices.
    if (rc == SAR_BUFFER_TOO_SMALL) {
        list.assign(size + 1, 0);
        rc = SKF_EnumDev(TRUE, list.data(), &size);
    }
    if (rc != SAR_OK) return {};
    return split(list, size);
}

// Builds a public key of the named type from the collected parameters. Returns null on any
// failure; the caller keeps bld and owns the key returned.
EVP_PKEY* from_params(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, kHostProps);
    if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1)
        if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return pkey;
}

// Turns a failed SKF call into a provider error that names the call, the key and the code.
bool check(ULONG rc, const char* call, const Key& k) {
    if (rc == SAR_OK) return true;
    raise_error(kErrToken, "%s on %s: %s", call, k.uri().c_str(), sar_text(rc).c_str());
    return false;
}

// Null for a key without a container, such as one built from public parameters.
HCONTAINER handle(const Key& k) { return k.where ? k.where->hc : nullptr; }

}  // namespace

// The application is closed before the device it was opened on. A null handle means that step
// never succeeded, so find resets handles to null after a failed open.
AppSession::~AppSession() {
    if (happ != nullptr) SKF_CloseApplication(happ);
    if (dev != nullptr) SKF_DisConnectDev(dev);
}

// This body runs before the session member is released, so the container is closed while its
// application is still open.
ContainerRef::~ContainerRef() {
    if (hc != nullptr) SKF_CloseContainer(hc);
}

Key::~Key() { EVP_PKEY_free(pub); }

// give_key nulls pub when it takes the key, and EVP_PKEY_free ignores null, so a key that was
// handed over is not freed twice.
Found::~Found() { EVP_PKEY_free(pub); }

// The curve sizes are fixed by kind. For RSA the size comes from the public key, so it is 0 when
// pub is missing.
std::size_t Key::bytes() const {
    switch (kind) {
    case Kind::sm2: return kSm2Bytes;
    case Kind::ec192: return kP192Bytes;
    case Kind::rsa: break;
    }
    return pub ? static_cast<std::size_t>(EVP_PKEY_get_size(pub)) : 0;
}

std::string Key::uri() const {
    if (!where) return "a public key";
    return "skf:serial=" + where->session->serial + ";app=" + where->session->app + ";container=" + where->name +
           ";usage=" + (sign_pair ? "sign" : "exchange");
}

// Gives the code in hex, followed by a name for the codes listed here. Any other code is shown as
// hex alone.
std::string sar_text(ULONG rc) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(rc));
    const char* name = nullptr;
    switch (rc) {
    case SAR_PIN_INCORRECT: name = "SAR_PIN_INCORRECT"; break;
    case SAR_PIN_LOCKED: name = "SAR_PIN_LOCKED"; break;
    case SAR_USER_NOT_LOGGED_IN: name = "SAR_USER_NOT_LOGGED_IN (no PIN given)"; break;
    case SAR_DEVICE_REMOVED: name = "SAR_DEVICE_REMOVED (the key was pulled out)"; break;
    case SAR_INDATALENERR: name = "SAR_INDATALENERR"; break;
    case SAR_FAIL: name = "SAR_FAIL"; break;
    default: break;
    }
    return name ? std::string(hex) + " " + name : std::string(hex);
}

// Rebuilds the host's public key from the blob a token exported. The caller owns the result. Null
// means the blob was too short, had an unusable modulus length or was refused by OpenSSL; no
// provider error is raised here.
EVP_PKEY* public_from_blob(Kind kind, const std::uint8_t* blob, std::size_t len) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (bld == nullptr) return nullptr;
    EVP_PKEY* pkey = nullptr;
    BIGNUM *n = nullptr, *e = nullptr;
    if (kind == Kind::rsa) {
        RSAPUBLICKEYBLOB b{};
        if (len < sizeof b) goto done;
        std::memcpy(&b, blob, sizeof b);
        // BitLen 2048 gives 256 bytes. The bound keeps the pointer below from starting before
        // Modulus, since the number sits at the end of the field.
        const std::size_t nb = b.BitLen / 8;
        if (nb == 0 || nb > sizeof b.Modulus) goto done;
        n = BN_bin2bn(b.Modulus + sizeof b.Modulus - nb, static_cast<int>(nb), nullptr);
        e = BN_bin2bn(b.PublicExponent, sizeof b.PublicExponent, nullptr);
        if (n && e && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e))
            pkey = from_params("RSA", bld);
    } else {
        ECCPUBLICKEYBLOB b{};
        if (len < sizeof b) goto done;
        std::memcpy(&b, blob, sizeof b);
        const std::size_t nb = kind == Kind::sm2 ? kSm2Bytes : kP192Bytes;
        // An uncompressed point is 0x04, then X, then Y: 65 bytes for SM2 and 49 for the 192-bit
        // curve. The array is sized for the larger one.
        std::uint8_t point[1 + 2 * kSm2Bytes];
        point[0] = 0x04;
        // Coordinates are right-aligned in their fields, so the last nb bytes are taken.
        std::memcpy(point + 1, b.XCoordinate + sizeof b.XCoordinate - nb, nb);
        std::memcpy(point + 1 + nb, b.YCoordinate + sizeof b.YCoordinate - nb, nb);
        const char* group = kind == Kind::sm2 ? "SM2" : "prime192v1";
        if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, 1 + 2 * nb))
            pkey = from_params(kind == Kind::sm2 ? "SM2" : "EC", bld);
    }
done:
    BN_free(n);
    BN_free(e);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// Marks the session logged in only on SAR_OK, so later calls on the same session return at once
// without using up a try.
bool login(AppSession& s, const std::string& pin) {
    if (s.logged_in) return true;
    // SKF_VerifyPIN takes a non-const pointer, so it gets a copy, which is wiped right after the
    // call.
    std::string copy = pin;
    ULONG left = 0;
    const ULONG rc = SKF_VerifyPIN(s.happ, USER_TYPE, copy.data(), &left);
    OPENSSL_cleanse(copy.data(), copy.size());
    if (rc == SAR_OK) {
        s.logged_in = true;
        return true;
    }
    if (rc == SAR_PIN_INCORRECT)
        raise_error(kErrPin, "wrong PIN for app=%s on serial=%s: %lu tries left", s.app.c_str(), s.serial.c_str(),
                    static_cast<unsigned long>(left));
    else if (rc == SAR_PIN_LOCKED)
        raise_error(kErrPin, "the user PIN of app=%s on serial=%s is locked", s.app.c_str(), s.serial.c_str());
    else
        raise_error(kErrPin, "PIN for app=%s on serial=%s refused: %s", s.app.c_str(), s.serial.c_str(),
                    sar_text(rc).c_str());
    return false;
}

// Lists every pair the URI matches. A field that is given replaces the enumeration at its level.
// Devices, applications and containers that cannot be opened are passed over without an error, so
// only an empty or ambiguous result is reported.
bool find(const KeyUri& uri, Search what, std::vector<std::unique_ptr<Found>>& out) {
    std::vector<std::string> serials;
    if (uri.serial) serials = {*uri.serial};
    else serials = devices();
    for (const std::string& serial : serials) {
        auto session = std::make_shared<AppSession>();
        std::string name = serial;
        if (SKF_ConnectDev(name.data(), &session->dev) != SAR_OK) {
            session->dev = nullptr;
            continue;
        }
        std::vector<std::string> apps;
        if (uri.app) apps = {*uri.app};
        else if (!name_list([&](char* b, ULONG* n) { return SKF_EnumApplication(session->dev, b, n); }, apps))
            continue;
        for (std::size_t ai = 0; ai < apps.size(); ++ai) {
            // Each application keeps its own handle; the first reuses the connection.
            auto s = ai == 0 ? session : std::make_shared<AppSession>();
            if (s->dev == nullptr && SKF_ConnectDev(name.data(), &s->dev) != SAR_OK) {
                s->dev = nullptr;
                continue;
            }
            s->serial = serial;
            s->app = apps[ai];
            std::string app = apps[ai];
            if (SKF_OpenApplication(s->dev, app.data(), &s->happ) != SAR_OK) {
                s->happ = nullptr;
                continue;
            }
            std::vector<std::string> containers;
            if (uri.container) containers = {*uri.container};
            else if (!name_list([&](char* b, ULONG* n) { return SKF_EnumContainer(s->happ, b, n); }, containers))
                continue;
            for (const std::string& c : containers) {
                auto ref = std::make_shared<ContainerRef>();
                ref->session = s;
                ref->name = c;
                std::string cname = c;
                if (SKF_OpenContainer(s->happ, cname.data(), &ref->hc) != SAR_OK) {
                    ref->hc = nullptr;
                    continue;
                }
                ULONG type = 0;
                if (SKF_GetContainerType(ref->hc, &type) != SAR_OK) continue;
                // The signature pair comes before the exchange pair. For a container with both and
                // no usage field, a search for keys alone gives one entry, while a search that
                // includes certificates gives two.
                for (const bool sign : {true, false}) {
                    if (uri.usage == Usage::sign && !sign) continue;
                    if (uri.usage == Usage::exchange && sign) continue;
                    // Keys alone, unless asked: the signature pair.
                    if (uri.usage == Usage::any && !sign && what.keys && !what.certs) continue;
                    std::uint8_t blob[sizeof(RSAPUBLICKEYBLOB)] = {};
                    ULONG len = sizeof blob;
                    if (type == 0) continue;  // an empty container
                    if (SKF_ExportPublicKey(ref->hc, sign, blob, &len) != SAR_OK) continue;
                    Kind kind = Kind::rsa;
                    if (type != kRsaContainer) {  // SM2 or the 192-bit curve, by the key's length
                        ECCPUBLICKEYBLOB b{};
                        std::memcpy(&b, blob, std::min<std::size_t>(len, sizeof b));
                        // A BitLen of 256 means SM2; any other length is handled as the 192-bit
                        // curve.
                        kind = b.BitLen == 256 ? Kind::sm2 : Kind::ec192;
                    }
                    auto f = std::make_unique<Found>();
                    f->where = ref;
                    f->kind = kind;
                    f->sign_pair = sign;
                    f->pub = public_from_blob(kind, blob, sizeof blob);
                    if (f->pub == nullptr) continue;
                    if (what.certs) {
                        ULONG clen = 0;
                        // The first call asks for the size and the second for the data. If either
                        // fails, cert stays empty and the pair is still listed with its key.
                        if (SKF_ExportCertificate(ref->hc, sign, nullptr, &clen) == SAR_OK && clen > 0) {
                            f->cert.assign(clen, 0);
                            if (SKF_ExportCertificate(ref->hc, sign, f->cert.data(), &clen) != SAR_OK) f->cert.clear();
                            else f->cert.resize(std::min<std::size_t>(clen, f->cert.size()));
                        }
                    }
                    out.push_back(std::move(f));
                }
            }
        }
    }
    const std::string fields = uri.describe().empty() ? "(no fields)" : uri.describe();
    if (out.empty()) {
        raise_error(kErrKeyNotFound, "no key matches skf:%s (fields serial=, app=, container=, usage=)",
                    uri.describe().c_str());
        return false;
    }
    // A caller that wants only a key must get exactly one, so several matches are an error that
    // lists them all, and out is emptied. With certificates included, several results are allowed.
    if (what.keys && !what.certs && out.size() > 1) {
        std::string names;
        for (const auto& f : out) {
            if (!names.empty()) names += ", ";
            names += "serial=" + f->where->session->serial + ";app=" + f->where->session->app +
                     ";container=" + f->where->name + (f->sign_pair ? "" : ";usage=exchange");
        }
        raise_error(kErrAmbiguous, "skf:%s matches %zu keys (%s): name one with serial=, app=, container=",
                    uri.describe().c_str(), out.size(), names.c_str());
        out.clear();
        return false;
    }
    (void)fields;
    return true;
}

// Signs a ready-made DigestInfo; the hash is not computed here. The signature must be exactly as
// long as the modulus, 256 bytes for a 2048-bit key.
bool rsa_sign_pkcs1(const Key& k, const Bytes& digest_info, Bytes& sig) {
    sig.assign(MAX_RSA_MODULUS_LEN + 4, 0);
    ULONG len = static_cast<ULONG>(sig.size());
    // The signature pair signs through the key's own command; the other pair
    // through the same command addressed to it.
    ULONG rc;
    if (k.sign_pair)
        rc = SKF_RSASignData(handle(k), const_cast<BYTE*>(digest_info.data()), static_cast<ULONG>(digest_info.size()),
                             sig.data(), &len);
    else
        rc = SKF_ExtKeyOperation(handle(k), 1, 0, 0, const_cast<BYTE*>(digest_info.data()),
                                 static_cast<ULONG>(digest_info.size()), sig.data(), &len);
    if (!check(rc, k.sign_pair ? "SKF_RSASignData" : "SKF_ExtKeyOperation", k)) return false;
    if (len != k.bytes()) {
        raise_error(kErrToken, "the key answered a %lu-byte signature for a %zu-byte modulus",
                    static_cast<unsigned long>(len), k.bytes());
        return false;
    }
    sig.resize(len);
    return true;
}

namespace {

// One private-key operation of the container's pair through SKF_ExtKeyOperation.
bool key_operation(const Key& k, ULONG mode, bool decrypt, const Bytes& in, Bytes& out) {
    out.assign(MAX_RSA_MODULUS_LEN + 4, 0);
    ULONG len = static_cast<ULONG>(out.size());
    // The flag after the mode picks the pair, 1 for signature and 0 for exchange. The next one
    // picks the direction, 1 for decryption.
    const ULONG rc = SKF_ExtKeyOperation(handle(k), mode, k.sign_pair ? 1 : 0, decrypt ? 1 : 0,
                                         const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len);
    if (!check(rc, "SKF_ExtKeyOperation", k)) return false;
    out.resize(std::min<std::size_t>(len, out.size()));
    return true;
}

}  // namespace

bool rsa_raw(const Key& k, bool decrypt, const Bytes& in, Bytes& out) {
    // Mode 0 asks the key for the operation without padding.
    if (!key_operation(k, 0, decrypt, in, out)) return false;
    // An unpadded result has to keep its leading zeros, so a 2048-bit key must answer all 256
    // bytes. A shorter answer is refused, not padded.
    if (out.size() == k.bytes()) return true;
    raise_error(kErrCheckFailed, "the key's raw operation answered %zu bytes for a %zu-byte modulus", out.size(),
                k.bytes());
    return false;
}

bool rsa_decrypt_pkcs1(const Key& k, const Bytes& in, Bytes& out) {
    if (!key_operation(k, 1, true, in, out)) return false;
    // PKCS #1 v1.5 padding takes at least 11 bytes. With a 256-byte modulus, 245 bytes of
    // plaintext pass and 246 are refused.
    if (out.size() + 11 <= k.bytes()) return true;
    raise_error(kErrToken, "the key answered %zu plaintext bytes, more than a %zu-byte modulus holds", out.size(),
                k.bytes());
    return false;
}

// Signs the digest on the token and converts the fixed-size r and s into the DER form OpenSSL
// uses, so the length of der_sig varies.
bool ecc_sign(const Key& k, const Bytes& digest, Bytes& der_sig) {
    ECCSIGNATUREBLOB sig{};
    const ULONG rc = SKF_ECCSignData(handle(k), const_cast<BYTE*>(digest.data()), static_cast<ULONG>(digest.size()), &sig);
    if (!check(rc, "SKF_ECCSignData", k)) return false;
    const std::size_t n = k.bytes();
    ECDSA_SIG* s = ECDSA_SIG_new();
    // As with the public key, the number is in the last n bytes of its field: 32 for SM2, 24 for
    // the 192-bit curve.
    BIGNUM* r = BN_bin2bn(sig.r + sizeof sig.r - n, static_cast<int>(n), nullptr);
    BIGNUM* sv = BN_bin2bn(sig.s + sizeof sig.s - n, static_cast<int>(n), nullptr);
    // ECDSA_SIG_set0 takes over r and sv on success, so from then on freeing s frees them too. On
    // failure they are still separate and are freed one by one.
    if (s == nullptr || r == nullptr || sv == nullptr || ECDSA_SIG_set0(s, r, sv) != 1) {
        BN_free(r);
        BN_free(sv);
        ECDSA_SIG_free(s);
        raise_error(kErrInternal, "out of memory");
        return false;
    }
    // With p null, i2d_ECDSA_SIG allocates the buffer itself, so it must be released with
    // OPENSSL_free.
    unsigned char* p = nullptr;
    const int len = i2d_ECDSA_SIG(s, &p);
    ECDSA_SIG_free(s);
    if (len <= 0) {
        raise_error(kErrInternal, "cannot encode the signature");
        return false;
    }
    der_sig.assign(p, p + len);
    OPENSSL_free(p);
    return true;
}

}  // namespace zeph::prov
