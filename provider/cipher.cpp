// RSA decryption with keys on the keys: PKCS#1 v1.5 by the key itself, OAEP
// decoded here over the key's raw operation, whose result is checked first.
#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include "padding.h"
#include "provider.h"
#include "token.h"

namespace zeph::prov {
namespace {

// Decrypts RSA ciphertexts with a private key held on a token, behind OpenSSL's asymmetric cipher
// interface. A context is made, bound to a key by ciph_decrypt_init, adjusted through parameters,
// and then used by ciph_decrypt. With PKCS#1 v1.5 padding the unpadded message comes straight from
// rsa_decrypt_pkcs1. With OAEP the raw private operation runs first, raw_checks proves its result
// with the public half, and oaep_decode removes the padding in software. The key is borrowed, so
// the context frees its digests but not the key.
struct CipherCtx {
    Key* key = nullptr;
    int pad = RSA_PKCS1_PADDING;
    EVP_MD* md = nullptr;
    EVP_MD* mgf1 = nullptr;
    Bytes label;
    ~CipherCtx() {
        EVP_MD_free(md);
        EVP_MD_free(mgf1);
    }
};

void* ciph_new(void*) { return new CipherCtx; }
void ciph_free(void* c) { delete static_cast<CipherCtx*>(c); }

// Entries take effect in array order, and those before a refused one stay applied. Unknown names
// are skipped, and a null array counts as success, so an init without parameters keeps the current
// settings.
int ciph_set_params(void* c, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<CipherCtx*>(c);
    for (const OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
        const std::string key = p->key;
        if (key == OSSL_ASYM_CIPHER_PARAM_PAD_MODE) {
            // The mode stays in a local until it has been checked, so a refused value leaves
            // ctx->pad as it was.
            int pad = -1;
            if (!pad_mode_from(p, pad)) return 0;
            if (pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_OAEP_PADDING) {
                raise_error(kErrUnsupported, "RSA padding mode %d: the key decrypts PKCS#1 v1.5 and OAEP only", pad);
                return 0;
            }
            ctx->pad = pad;
        } else if (key == OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST || key == OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST) {
            const char* name = nullptr;
            if (!OSSL_PARAM_get_utf8_string_ptr(p, &name) ||
                !fetch_md(key == OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST ? ctx->md : ctx->mgf1, name))
                return 0;
        } else if (key == OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL) {
            const void* v = nullptr;
            size_t n = 0;
            if (!OSSL_PARAM_get_octet_string_ptr(p, &v, &n)) return 0;
            // The label is copied because the caller's parameter memory need not outlive this
            // call. Left empty, it still counts in OAEP, as the hash of zero bytes.
            ctx->label.assign(static_cast<const std::uint8_t*>(v), static_cast<const std::uint8_t*>(v) + n);
        } else if (key == OSSL_ASYM_CIPHER_PARAM_TLS_CLIENT_VERSION || key == OSSL_ASYM_CIPHER_PARAM_TLS_NEGOTIATED_VERSION) {
            raise_error(kErrUnsupported, "RSA key transport in TLS is not offered");
            return 0;
        }
    }
    return 1;
}

const OSSL_PARAM* ciph_settable(void*, void*) {
    // Static because OpenSSL reads the array after the function has returned.
    static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, nullptr, 0),
                                   OSSL_PARAM_octet_string(OSSL_ASYM_CIPHER_PARAM_OAEP_LABEL, nullptr, 0),
                                   OSSL_PARAM_END};
    return p;
}

int ciph_get_params(void* c, OSSL_PARAM params[]) {
    auto* ctx = static_cast<CipherCtx*>(c);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_PAD_MODE);
    if (p != nullptr && !pad_mode_to(p, ctx->pad)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST);
    // SHA1 is reported while no digest is set, matching what ciph_decrypt fetches in that case;
    // the two must change together.
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, ctx->md ? EVP_MD_get0_name(ctx->md) : "SHA1")) return 0;
    return 1;
}

const OSSL_PARAM* ciph_gettable(void*, void*) {
    static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, nullptr, 0),
                                   OSSL_PARAM_END};
    return p;
}

int ciph_decrypt_init(void* c, void* kd, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<CipherCtx*>(c);
    auto* key = static_cast<Key*>(kd);
    // The kind is tested as well as the private half, since SM2 and EC keys use the same Key type.
    if (key == nullptr || !key->has_private() || key->kind != Kind::rsa) {
        raise_error(kErrUnsupported, "decryption needs an RSA key on a key");
        return 0;
    }
    ctx->key = key;
    return ciph_set_params(ctx, params);
}

// The raw result must be the private operation: raised to e it gives back the input.
bool raw_checks(const Key& k, const Bytes& in, const Bytes& out) {
    EVP_PKEY_CTX* e = EVP_PKEY_CTX_new_from_pkey(nullptr, k.pub, kHostProps);
    Bytes back(k.bytes());
    size_t len = back.size();
    // No padding is applied, so this is plain out^e mod n. With the toy key n=33, e=3, an input of
    // 8 and a raw result of 2 pass, as 2^3 = 8. The length is compared before the bytes, which
    // keeps std::equal within the input.
    const bool ok = e != nullptr && EVP_PKEY_encrypt_init(e) == 1 && EVP_PKEY_CTX_set_rsa_padding(e, RSA_NO_PADDING) == 1 &&
                    EVP_PKEY_encrypt(e, back.data(), &len, out.data(), out.size()) == 1 && len == in.size() &&
                    std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(len), in.begin());
    EVP_PKEY_CTX_free(e);
    return ok;
}

// EME-OAEP decoding (RFC 8017, 7.1.2); every failure is the same error.
bool oaep_decode(const CipherCtx& ctx, Bytes em, Bytes& msg) {
    const EVP_MD* md = ctx.md;
    // Without an MGF1 digest of its own, the mask generation follows the OAEP digest.
    const EVP_MD* mg = ctx.mgf1 ? ctx.mgf1 : md;
    const std::size_t h = static_cast<std::size_t>(EVP_MD_get_size(md));
    const std::size_t k = em.size();
    // The block is one zero byte, a seed of h bytes, then the data block: label hash, zeros, a 01
    // byte and the message. For a 256-byte key and SHA-256, db_len is 256-32-1 = 223, and at most
    // 223-33 = 190 bytes are message. A shorter block would make db_len wrap round or the hash
    // comparison run past the end.
    if (k < 2 * h + 2) return false;
    std::uint8_t lhash[EVP_MAX_MD_SIZE];
    unsigned int lh = 0;
    if (EVP_Digest(ctx.label.data(), ctx.label.size(), lhash, &lh, md, nullptr) != 1) return false;
    std::uint8_t* seed = em.data() + 1;
    std::uint8_t* db = em.data() + 1 + h;
    const std::size_t db_len = k - h - 1;
    // The order matters: the seed was masked with the already masked data block, so it must be
    // recovered first and can then unmask that block. Both work in place in em.
    if (!mgf1_xor(mg, db, db_len, seed, h) || !mgf1_xor(mg, seed, h, db, db_len)) return false;
    unsigned bad = em[0];
    // Mismatches are collected in bad instead of returning at the first one, so a wrong leading
    // byte and a wrong label end in the same exit.
    for (std::size_t i = 0; i < h; ++i) bad |= db[i] ^ lhash[i];
    std::size_t one = 0;
    unsigned found = 0;
    // Finds the 01 that ends the zero padding. With h = 32 and 00 00 01 41 42 after the hash, one
    // becomes 34 and the message is 41 42. Later 01 bytes belong to the message, as found is
    // already set; any other non-zero byte before the separator sets bad.
    for (std::size_t i = h; i < db_len; ++i) {
        const unsigned is_one = db[i] == 0x01 && !found;
        if (is_one) one = i;
        found |= is_one;
        if (!found && db[i] != 0) bad |= 1;
    }
    if (bad != 0 || !found) return false;
    // A separator in the last position gives an empty message, which is valid.
    msg.assign(db + one + 1, db + db_len);
    OPENSSL_cleanse(em.data(), em.size());
    return true;
}

int ciph_decrypt(void* c, unsigned char* out, size_t* outlen, size_t outsize, const unsigned char* in, size_t inlen) {
    auto* ctx = static_cast<CipherCtx*>(c);
    if (ctx->key == nullptr) return 0;
    Key& k = *ctx->key;
    // A size query answers with the modulus length, an upper bound, without using the token. The
    // real length is known after decryption.
    if (out == nullptr) {
        *outlen = k.bytes();
        return 1;
    }
    if (inlen != k.bytes()) {
        raise_error(kErrUnsupported, "a %zu-byte ciphertext for a %zu-byte key", inlen, k.bytes());
        return 0;
    }
    const Bytes cipher(in, in + inlen);
    Bytes msg;
    if (ctx->pad == RSA_PKCS1_PADDING) {
        if (!rsa_decrypt_pkcs1(k, cipher, msg)) return 0;
    } else {
        // Tested before the token is used, and on the OAEP path alone: PKCS#1 v1.5 does not depend
        // on the raw operation.
        if (k.raw_refused->load()) {
            raise_error(kErrUnsupported, "RSA-OAEP declined for %s: an earlier raw operation of the key gave a wrong result",
                        k.uri().c_str());
            return 0;
        }
        // The default is stored in the context, so oaep_decode always has a digest to work with.
        if (ctx->md == nullptr && !fetch_md(ctx->md, "SHA1")) return 0;
        Bytes em;
        if (!rsa_raw(k, true, cipher, em) || !raw_checks(k, cipher, em)) {
            k.raw_refused->store(true);
            raise_error(kErrCheckFailed,
                        "the raw RSA operation of %s gave a wrong result; RSA-OAEP and RSA-PSS are declined for this key "
                        "from now on",
                        k.uri().c_str());
            return 0;
        }
        const bool ok = oaep_decode(*ctx, std::move(em), msg);
        if (!ok) {
            raise_error(kErrToken, "OAEP decoding failed");
            return 0;
        }
    }
    // Must come before the copy, since the message length is not known until the padding is off.
    if (msg.size() > outsize) {
        raise_error(kErrInternal, "plaintext buffer of %zu bytes, %zu needed", outsize, msg.size());
        return 0;
    }
    std::memcpy(out, msg.data(), msg.size());
    *outlen = msg.size();
    OPENSSL_cleanse(msg.data(), msg.size());
    return 1;
}

// The dispatch table stores untyped function pointers, and OpenSSL calls each with the signature
// its id prescribes. The cast hides a mismatch from the compiler, so check signatures by hand when
// changing a function.
#define ZEPH_FN(id, f) {id, reinterpret_cast<void (*)()>(f)}

}  // namespace

// There is no encrypt entry, so this table offers decryption alone. The zero entry ends it and
// must stay last.
const OSSL_DISPATCH kRsaCipherFunctions[] = {
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, ciph_new),
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_FREECTX, ciph_free),
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, ciph_decrypt_init),
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT, ciph_decrypt),
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, ciph_get_params),
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, ciph_gettable),
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, ciph_set_params),
    ZEPH_FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, ciph_settable),
    {0, nullptr}};

}  // namespace zeph::prov
