// Signatures with keys on the keys: RSA PKCS#1 v1.5 (DigestInfo made here,
// the key pads), RSA-PSS (encoded here, the key's raw operation, each
// result checked before it is handed out), SM2 with SM3 and Z, and ECDSA on
// the 192-bit curve. Digests are the host's.
#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "padding.h"
#include "provider.h"
#include "token.h"

namespace zeph::prov {
namespace {

// The identity GM/T 0009 gives for a signer that names none.
constexpr char kDefaultDistId[] = "1234567812345678";

// One signing operation from init to signature. It owns the two digests and the digest context and
// frees them; key is only borrowed and must outlive it. Either sig_sign takes a finished digest,
// or sig_digest_init, update and final build one in mdctx; both ways end in finish.
struct SigCtx {
    Key* key = nullptr;
    int pad = RSA_PKCS1_PADDING;
    EVP_MD* md = nullptr;
    // Null means that MGF1 uses md as well.
    EVP_MD* mgf1 = nullptr;
    // A length in bytes, or one of OpenSSL's negative codes, resolved to a number in pss_encode.
    int saltlen = RSA_PSS_SALTLEN_AUTO;
    EVP_MD_CTX* mdctx = nullptr;
    // sizeof counts the closing zero byte, which must not enter Z: 17 - 1 leaves the 16
    // characters.
    Bytes distid{kDefaultDistId, kDefaultDistId + sizeof kDefaultDistId - 1};
    // True from sig_digest_init for an SM2 key until the first update or final puts Z into mdctx;
    // until then distid may still change.
    bool z_pending = false;

    ~SigCtx() {
        EVP_MD_free(md);
        EVP_MD_free(mgf1);
        EVP_MD_CTX_free(mdctx);
    }
};

void* sig_new(void*, const char*) { return new SigCtx; }
void sig_free(void* c) { delete static_cast<SigCtx*>(c); }

// Makes an independent copy: the key pointer is shared, each digest gets one more reference
// because both destructors free theirs, and the running hash state is copied, so both contexts can
// go on from the same point.
void* sig_dup(void* c) {
    auto* from = static_cast<SigCtx*>(c);
    auto* to = new SigCtx;
    to->key = from->key;
    to->pad = from->pad;
    to->saltlen = from->saltlen;
    to->distid = from->distid;
    to->z_pending = from->z_pending;
    if (from->md != nullptr && EVP_MD_up_ref(from->md)) to->md = from->md;
    if (from->mgf1 != nullptr && EVP_MD_up_ref(from->mgf1)) to->mgf1 = from->mgf1;
    if (from->mdctx != nullptr) {
        to->mdctx = EVP_MD_CTX_new();
        if (to->mdctx == nullptr || EVP_MD_CTX_copy_ex(to->mdctx, from->mdctx) != 1) {
            delete to;
            return nullptr;
        }
    }
    return to;
}

// Applies the parameters in the order given and stops at the first bad one, with those before it
// already in force. Keys not named here are ignored, and a null array is a success.
int sig_set_params(void* c, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (params == nullptr) return 1;
    for (const OSSL_PARAM* p = params; p->key != nullptr; ++p) {
        const std::string key = p->key;
        if (key == OSSL_SIGNATURE_PARAM_PAD_MODE) {
            int pad = 0;
            if (!pad_mode_from(p, pad)) return 0;
            // This also catches the -1 that pad_mode_from gives for an unknown name.
            if (pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_PSS_PADDING) {
                raise_error(kErrUnsupported, "RSA padding mode %d: the key signs PKCS#1 v1.5 and PSS only", pad);
                return 0;
            }
            ctx->pad = pad;
        } else if (key == OSSL_SIGNATURE_PARAM_DIGEST || key == OSSL_SIGNATURE_PARAM_MGF1_DIGEST) {
            const char* name = nullptr;
            if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return 0;
            if (!fetch_md(key == OSSL_SIGNATURE_PARAM_DIGEST ? ctx->md : ctx->mgf1, name)) return 0;
        } else if (key == OSSL_SIGNATURE_PARAM_PSS_SALTLEN) {
            int len = 0;
            if (p->data_type == OSSL_PARAM_UTF8_STRING) {
                const std::string v = static_cast<const char*>(p->data);
                if (v == OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) len = RSA_PSS_SALTLEN_DIGEST;
                else if (v == OSSL_PKEY_RSA_PSS_SALT_LEN_MAX) len = RSA_PSS_SALTLEN_MAX;
                else if (v == OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO) len = RSA_PSS_SALTLEN_AUTO;
                else len = std::atoi(v.c_str());
            } else if (!OSSL_PARAM_get_int(p, &len)) {
                return 0;
            }
            // The named codes are -1 for digest, -2 for auto and -3 for max, so numbers below -3
            // are refused and 0 or more is a length in bytes.
            if (len < RSA_PSS_SALTLEN_MAX) return 0;
            ctx->saltlen = len;
        } else if (key == OSSL_PKEY_PARAM_DIST_ID) {
            const void* v = nullptr;
            size_t n = 0;
            if (!OSSL_PARAM_get_octet_string_ptr(p, &v, &n)) {
                const char* s = nullptr;
                if (!OSSL_PARAM_get_utf8_string_ptr(p, &s)) return 0;
                v = s;
                n = std::strlen(s);
            }
            if (ctx->mdctx != nullptr && !ctx->z_pending) return 0;  // too late: Z is in the digest
            ctx->distid.assign(static_cast<const std::uint8_t*>(v), static_cast<const std::uint8_t*>(v) + n);
        }
    }
    return 1;
}

const OSSL_PARAM* sig_settable(void*, void*) {
    static const OSSL_PARAM p[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
                                   OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
                                   OSSL_PARAM_END};
    return p;
}

// The AlgorithmIdentifier of the signature, for certificates and requests.
int algorithm_nid(const SigCtx& ctx) {
    const int md = ctx.md ? EVP_MD_get_type(ctx.md) : NID_undef;
    if (ctx.key->kind == Kind::sm2) return md == NID_sm3 ? NID_SM2_with_SM3 : NID_undef;
    if (ctx.key->kind == Kind::ec192) {
        switch (md) {
        case NID_sha1: return NID_ecdsa_with_SHA1;
        case NID_sha224: return NID_ecdsa_with_SHA224;
        case NID_sha256: return NID_ecdsa_with_SHA256;
        case NID_sha384: return NID_ecdsa_with_SHA384;
        case NID_sha512: return NID_ecdsa_with_SHA512;
        default: return NID_undef;
        }
    }
    // A PSS identifier would need its digests and salt length as parameters, which a bare NID
    // cannot carry, so it is answered as undefined and the request for the identifier fails.
    if (ctx.pad != RSA_PKCS1_PADDING) return NID_undef;
    switch (md) {
    case NID_sha1: return NID_sha1WithRSAEncryption;
    case NID_sha224: return NID_sha224WithRSAEncryption;
    case NID_sha256: return NID_sha256WithRSAEncryption;
    case NID_sha384: return NID_sha384WithRSAEncryption;
    case NID_sha512: return NID_sha512WithRSAEncryption;
    case NID_sm3: return NID_sm3WithRSAEncryption;
    default: return NID_undef;
    }
}

bool set_algorithm_id(const SigCtx& ctx, OSSL_PARAM* p) {
    const int nid = algorithm_nid(ctx);
    if (nid == NID_undef) return false;
    X509_ALGOR* alg = X509_ALGOR_new();
    if (alg == nullptr) return false;
    // RSA identifiers carry an explicit NULL as parameters, while those of ECDSA and SM2 leave the
    // parameters out.
    X509_ALGOR_set0(alg, OBJ_nid2obj(nid), ctx.key->kind == Kind::rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr);
    unsigned char* der = nullptr;
    // A null der makes the encoder allocate the buffer; it is freed below, after set_octet_string
    // has copied it.
    const int len = i2d_X509_ALGOR(alg, &der);
    X509_ALGOR_free(alg);
    const bool ok = len > 0 && OSSL_PARAM_set_octet_string(p, der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return ok;
}

int sig_get_params(void* c, OSSL_PARAM params[]) {
    auto* ctx = static_cast<SigCtx*>(c);
    // algorithm_nid reads the key's kind, so nothing is answered before an init has set the key.
    if (ctx->key == nullptr) return 0;
    for (OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
        const std::string key = p->key;
        if (key == OSSL_SIGNATURE_PARAM_ALGORITHM_ID) {
            if (!set_algorithm_id(*ctx, p)) return 0;
        } else if (key == OSSL_SIGNATURE_PARAM_PAD_MODE) {
            if (!pad_mode_to(p, ctx->pad)) return 0;
        } else if (key == OSSL_SIGNATURE_PARAM_DIGEST) {
            if (ctx->md != nullptr && !OSSL_PARAM_set_utf8_string(p, EVP_MD_get0_name(ctx->md))) return 0;
        } else if (key == OSSL_SIGNATURE_PARAM_PSS_SALTLEN) {
            // Gives back the stored value, so a code such as -2 comes out as it is and not as the
            // resolved length. A request for text is left unanswered.
            if (p->data_type == OSSL_PARAM_INTEGER && !OSSL_PARAM_set_int(p, ctx->saltlen)) return 0;
        } else if (key == OSSL_SIGNATURE_PARAM_MGF1_DIGEST) {
            const EVP_MD* m = ctx->mgf1 ? ctx->mgf1 : ctx->md;
            if (m != nullptr && !OSSL_PARAM_set_utf8_string(p, EVP_MD_get0_name(m))) return 0;
        }
    }
    return 1;
}

const OSSL_PARAM* sig_gettable(void*, void*) {
    static const OSSL_PARAM p[] = {OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                   OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0),
                                   OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr),
                                   OSSL_PARAM_END};
    return p;
}

int sig_sign_init(void* c, void* kd, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<SigCtx*>(c);
    auto* key = static_cast<Key*>(kd);
    if (key == nullptr || !key->has_private()) {
        raise_error(kErrUnsupported, "this key has no private half on a key; sign with its own provider");
        return 0;
    }
    ctx->key = key;
    return sig_set_params(ctx, params);
}

// The DER prefix of the DigestInfo for each digest the key's PKCS#1 v1.5 signatures take.
bool digest_info(int md, Bytes& prefix) {
    // Each table ends just before the digest, which rsa_sign appends: 19 bytes for SHA-256 plus 32
    // of digest make 51.
    static const std::uint8_t sha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    static const std::uint8_t sha224[] = {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c};
    static const std::uint8_t sha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const std::uint8_t sha384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    static const std::uint8_t sha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                          0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    static const std::uint8_t sm3[] = {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf,
                                       0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    const auto take = [&prefix](const std::uint8_t* p, std::size_t n) {
        prefix.assign(p, p + n);
        return true;
    };
    switch (md) {
    case NID_sha1: return take(sha1, sizeof sha1);
    case NID_sha224: return take(sha224, sizeof sha224);
    case NID_sha256: return take(sha256, sizeof sha256);
    case NID_sha384: return take(sha384, sizeof sha384);
    case NID_sha512: return take(sha512, sizeof sha512);
    case NID_sm3: return take(sm3, sizeof sm3);
    default: return false;
    }
}

// EMSA-PSS (RFC 8017, 9.1.1) into a block as long as the modulus.
bool pss_encode(const SigCtx& ctx, const Bytes& mhash, Bytes& block) {
    const EVP_MD* md = ctx.md;
    const EVP_MD* mg = ctx.mgf1 ? ctx.mgf1 : md;
    const std::size_t h = static_cast<std::size_t>(EVP_MD_get_size(md));
    const int mod_bits = EVP_PKEY_get_bits(ctx.key->pub);
    const std::size_t k = ctx.key->bytes();
    const std::size_t em_bits = static_cast<std::size_t>(mod_bits - 1);
    // The encoded message has one bit fewer than the modulus, so that as a number it stays below
    // it. For 2048 bits em_bits is 2047 and em_len 256; for 2049 bits em_bits is 2048 and em_len
    // still 256, one byte less than the modulus.
    const std::size_t em_len = (em_bits + 7) / 8;
    std::size_t s;
    // A salt as long as the digest is 32 bytes with SHA-256. Auto and max take all the room: 256 -
    // 32 - 2 = 222. The comparison comes first because the sizes are unsigned and the subtraction
    // would wrap on a short key.
    if (ctx.saltlen == RSA_PSS_SALTLEN_DIGEST) s = h;
    else if (ctx.saltlen == RSA_PSS_SALTLEN_AUTO || ctx.saltlen == RSA_PSS_SALTLEN_MAX) s = em_len < h + 2 ? 0 : em_len - h - 2;
    else s = static_cast<std::size_t>(ctx.saltlen);
    // Refuses a digest of the wrong length and a salt too long for the key; the unsigned
    // subtractions below rely on this check not to wrap.
    if (mhash.size() != h || em_len < h + s + 2) {
        raise_error(kErrUnsupported, "PSS: a %zu-byte salt and a %zu-byte digest do not fit a %d-bit key", s, h, mod_bits);
        return false;
    }
    Bytes salt(s);
    if (s > 0 && RAND_bytes(salt.data(), static_cast<int>(s)) != 1) return false;
    std::uint8_t hash[EVP_MAX_MD_SIZE];
    static const std::uint8_t zeros[8] = {};
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    bool ok = m != nullptr && EVP_DigestInit_ex(m, md, nullptr) == 1 && EVP_DigestUpdate(m, zeros, 8) == 1 &&
              EVP_DigestUpdate(m, mhash.data(), h) == 1 && EVP_DigestUpdate(m, salt.data(), s) == 1 &&
              EVP_DigestFinal_ex(m, hash, nullptr) == 1;
    EVP_MD_CTX_free(m);
    if (!ok) return false;
    // The data block is zeros, a 01 byte and the salt. With em_len 256, a 32-byte digest and a
    // 32-byte salt it is 223 bytes long: 01 stands at index 190 and the salt at 191 to 222.
    const std::size_t db_len = em_len - h - 1;
    Bytes em(em_len, 0);
    em[db_len - s - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), em.begin() + static_cast<std::ptrdiff_t>(db_len - s));
    // XORs the mask onto the data block, which must be complete by now; the hash is the seed and
    // itself stays unmasked.
    if (!mgf1_xor(mg, hash, h, em.data(), db_len)) return false;
    // Clears the bits above em_bits, and does so after the masking, which could set them again: 8
    // * 256 - 2047 = 1, so the first byte is ANDed with 0x7F.
    em[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
    std::copy(hash, hash + h, em.begin() + static_cast<std::ptrdiff_t>(db_len));
    em[em_len - 1] = 0xBC;
    // One zero byte goes in front when em_len is a byte shorter than the modulus, as with 2049
    // bits; with 2048 bits there is none.
    block.assign(k - em_len, 0);
    block.insert(block.end(), em.begin(), em.end());
    return true;
}

bool pss_verifies(const SigCtx& ctx, const Bytes& mhash, const Bytes& sig) {
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new_from_pkey(nullptr, ctx.key->pub, kHostProps);
    const EVP_MD* mg = ctx.mgf1 ? ctx.mgf1 : ctx.md;
    // For checking, max becomes auto, which finds the salt length from the signature itself.
    const int salt = ctx.saltlen == RSA_PSS_SALTLEN_MAX ? RSA_PSS_SALTLEN_AUTO : ctx.saltlen;
    // Init has to come first, and the padding before the MGF1 digest and the salt length, which
    // OpenSSL accepts only in PSS mode. A failure anywhere along the chain counts as not verified.
    const bool ok = v != nullptr && EVP_PKEY_verify_init(v) == 1 && EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PSS_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(v, ctx.md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(v, mg) == 1 &&
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(v, salt) == 1 &&
                    EVP_PKEY_verify(v, sig.data(), sig.size(), mhash.data(), mhash.size()) == 1;
    EVP_PKEY_CTX_free(v);
    return ok;
}

bool rsa_sign(SigCtx& ctx, const Bytes& tbs, Bytes& sig) {
    Key& k = *ctx.key;
    if (ctx.pad == RSA_PKCS1_PADDING) {
        Bytes in;
        // Without a digest tbs is signed as it stands, so the caller supplies a DigestInfo if one
        // is wanted.
        if (ctx.md != nullptr) {
            if (tbs.size() != static_cast<std::size_t>(EVP_MD_get_size(ctx.md)) ||
                !digest_info(EVP_MD_get_type(ctx.md), in)) {
                raise_error(kErrUnsupported, "RSA PKCS#1 v1.5 with %s: the key signs SHA-1, SHA-2 and SM3 digests",
                            EVP_MD_get0_name(ctx.md));
                return false;
            }
        }
        in.insert(in.end(), tbs.begin(), tbs.end());
        // PKCS#1 v1.5 padding takes at least 11 bytes: a SHA-256 DigestInfo gives 51 + 11 = 62,
        // well within a 256-byte modulus.
        if (in.empty() || in.size() + 11 > k.bytes()) {
            raise_error(kErrUnsupported, "%zu bytes do not fit a PKCS#1 v1.5 signature of this key", in.size());
            return false;
        }
        return rsa_sign_pkcs1(k, in, sig);
    }
    if (ctx.md == nullptr) {
        raise_error(kErrUnsupported, "RSA-PSS needs a digest");
        return false;
    }
    // The flag is read before anything is encoded, so a refused key is not asked for another raw
    // operation.
    if (k.raw_refused->load()) {
        raise_error(kErrUnsupported,
                    "RSA-PSS declined for %s: an earlier raw operation of the key gave a wrong result", k.uri().c_str());
        return false;
    }
    Bytes block;
    // A failure here does not set raw_refused, since the key has not been used yet.
    if (!pss_encode(ctx, tbs, block)) return false;
    const bool raw_ok = rsa_raw(k, false, block, sig);
    OPENSSL_cleanse(block.data(), block.size());
    if (raw_ok && pss_verifies(ctx, tbs, sig)) return true;
    // A key whose raw operation is some other operation would go on giving
    // bad signatures: stop offering it.
    k.raw_refused->store(true);
    sig.clear();
    raise_error(kErrCheckFailed,
                "the RSA-PSS signature made on %s does not verify: the key's raw operation is not what it seems; "
                "RSA-PSS is declined for this key from now on",
                k.uri().c_str());
    return false;
}

bool ecc_sign_digest(SigCtx& ctx, const Bytes& tbs, Bytes& sig) {
    Key& k = *ctx.key;
    if (k.kind == Kind::sm2) {
        // Z is not added here: with sig_sign the caller's 32 bytes must already include it, and
        // with the digest functions take_z has mixed it in.
        if (tbs.size() != 32) {
            raise_error(kErrUnsupported, "SM2 signs a 32-byte SM3 digest, not %zu bytes", tbs.size());
            return false;
        }
        return ecc_sign(k, tbs, sig);
    }
    // An empty digest is refused. On the 192-bit curve a 32-byte SHA-256 digest is cut to its
    // first 24 bytes, while a 20-byte SHA-1 digest is passed on whole.
    if (tbs.empty()) return false;
    // ECDSA takes the digest's leftmost bits, as many as the order has.
    Bytes e(tbs.begin(), tbs.begin() + static_cast<std::ptrdiff_t>(std::min(tbs.size(), k.bytes())));
    return ecc_sign(k, e, sig);
}

// An upper bound, not the exact length. For the curves it is the DER of two integers, each with
// tag, length and perhaps a leading zero, in a sequence with a two-byte header: 2 * (32 + 3) + 2 =
// 72 for a 32-byte curve.
std::size_t max_sig(const Key& k) { return k.kind == Kind::rsa ? k.bytes() : 2 * (k.bytes() + 3) + 2; }

// Common end of both ways of signing; both callers have checked that the key is set. out and
// outlen are written only after success.
int finish(SigCtx& ctx, const Bytes& tbs, unsigned char* out, size_t* outlen, size_t outsize) {
    Bytes sig;
    const bool ok = ctx.key->kind == Kind::rsa ? rsa_sign(ctx, tbs, sig) : ecc_sign_digest(ctx, tbs, sig);
    if (!ok) return 0;
    if (sig.size() > outsize) {
        raise_error(kErrInternal, "signature buffer of %zu bytes, %zu needed", outsize, sig.size());
        return 0;
    }
    std::memcpy(out, sig.data(), sig.size());
    *outlen = sig.size();
    return 1;
}

int sig_sign(void* c, unsigned char* sig, size_t* siglen, size_t sigsize, const unsigned char* tbs, size_t tbslen) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx->key == nullptr) return 0;
    if (sig == nullptr) {
        *siglen = max_sig(*ctx->key);
        return 1;
    }
    return finish(*ctx, Bytes(tbs, tbs + tbslen), sig, siglen, sigsize);
}

// Z = H(ENTL || ID || a || b || xG || yG || xA || yA), GM/T 0003.2.
bool sm2_z(const SigCtx& ctx, std::uint8_t* z) {
    static const std::uint8_t curve[] = {
        // a
        0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
        // b
        0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
        0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
        // xG
        0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
        0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
        // yG
        0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
        0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
    // An uncompressed point is one format byte and two 32-byte coordinates. A compressed one has
    // 33 bytes and is refused by the length check; the hash skips the format byte with point + 1.
    std::uint8_t point[65];
    size_t plen = 0;
    if (EVP_PKEY_get_octet_string_param(ctx.key->pub, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &plen) != 1 ||
        plen != sizeof point)
        return false;
    // ENTL is the identity's length in bits, in two bytes: 16 characters give 128, written 00 80.
    // The longest identity that fits is 8191 bytes.
    const std::size_t bits = ctx.distid.size() * 8;
    if (bits > 0xFFFF) return false;
    const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    const bool ok = m != nullptr && EVP_DigestInit_ex(m, ctx.md, nullptr) == 1 && EVP_DigestUpdate(m, entl, 2) == 1 &&
                    EVP_DigestUpdate(m, ctx.distid.data(), ctx.distid.size()) == 1 &&
                    EVP_DigestUpdate(m, curve, sizeof curve) == 1 && EVP_DigestUpdate(m, point + 1, 64) == 1 &&
                    EVP_DigestFinal_ex(m, z, nullptr) == 1;
    EVP_MD_CTX_free(m);
    return ok;
}

// Sets the key, the digest and a fresh digest context, and applies the parameters last. The null
// given to sig_sign_init holds them back: on a context that was used before, sig_set_params would
// refuse an SM2 identity until z_pending is set again.
int sig_digest_init(void* c, const char* mdname, void* kd, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (!sig_sign_init(c, kd, nullptr)) return 0;
    const Kind kind = ctx->key->kind;
    const char* name = mdname != nullptr && *mdname != '\0' ? mdname : kind == Kind::sm2 ? "SM3" : "SHA256";
    if (!fetch_md(ctx->md, name)) return 0;
    if (kind == Kind::sm2 && EVP_MD_get_type(ctx->md) != NID_sm3) {
        raise_error(kErrUnsupported, "SM2 signatures on the key are over SM3, not %s", name);
        return 0;
    }
    EVP_MD_CTX_free(ctx->mdctx);
    ctx->mdctx = EVP_MD_CTX_new();
    if (ctx->mdctx == nullptr || EVP_DigestInit_ex(ctx->mdctx, ctx->md, nullptr) != 1) return 0;
    ctx->z_pending = kind == Kind::sm2;
    return sig_set_params(ctx, params);
}

// Puts Z in front of the message, once. It waits for the first data or for final so that the
// identity can still be set after init.
bool take_z(SigCtx& ctx) {
    if (!ctx.z_pending) return true;
    ctx.z_pending = false;
    std::uint8_t z[32];
    return sm2_z(ctx, z) && EVP_DigestUpdate(ctx.mdctx, z, sizeof z) == 1;
}

int sig_digest_update(void* c, const unsigned char* data, size_t len) {
    auto* ctx = static_cast<SigCtx*>(c);
    // Fails without a prior sig_digest_init. take_z comes before the data since Z is the start of
    // what is hashed.
    if (ctx->mdctx == nullptr || !take_z(*ctx)) return 0;
    return EVP_DigestUpdate(ctx->mdctx, data, len);
}

int sig_digest_final(void* c, unsigned char* sig, size_t* siglen, size_t sigsize) {
    auto* ctx = static_cast<SigCtx*>(c);
    if (ctx->mdctx == nullptr || ctx->key == nullptr) return 0;
    // The size query comes before take_z and EVP_DigestFinal_ex, so the digest stays open and the
    // caller can ask for the size first and then sign.
    if (sig == nullptr) {
        *siglen = max_sig(*ctx->key);
        return 1;
    }
    // Needed for a message with no update, where nothing has added Z yet.
    if (!take_z(*ctx)) return 0;
    std::uint8_t dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(ctx->mdctx, dgst, &dlen) != 1) return 0;
    return finish(*ctx, Bytes(dgst, dgst + dlen), sig, siglen, sigsize);
}

#define ZEPH_FN(id, f) {id, reinterpret_cast<void (*)()>(f)}

}  // namespace

// RSA and the two curves share every function; the key's kind decides.
const OSSL_DISPATCH kSignatureFunctions[] = {
    ZEPH_FN(OSSL_FUNC_SIGNATURE_NEWCTX, sig_new),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_FREECTX, sig_free),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_DUPCTX, sig_dup),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, sig_sign_init),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_SIGN, sig_sign),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, sig_digest_init),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, sig_digest_update),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, sig_digest_final),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, sig_get_params),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, sig_gettable),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, sig_set_params),
    ZEPH_FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, sig_settable),
    {0, nullptr}};

}  // namespace zeph::prov
