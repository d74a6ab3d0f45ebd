/*
 * Does the elliptic-curve work for SM2 and P-192 keys, whose numbers are held as fixed-length
 * big-endian bytes. Signatures and SM2 encryption turn the key into an EVP_PKEY with evp_key and
 * convert between OpenSSL's DER and the raw layout used outside; the P-192 cipher, ECDH and the
 * SM2 key exchange calculate with points through Ctx. A function that needs a Ctx makes its own,
 * so calls share no state. Internal failures throw CryptoError through fail, while the decryption
 * and agreement functions answer malformed points and lengths with nullopt.
 */
#include "vkey/ecc.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>

namespace vkey::ecc {
namespace {

// Wipes each number before freeing it, so private scalars and nonces held in a Bn need no cleanup
// of their own, even when an exception unwinds.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Wiped too, because the shared point of a decryption or an agreement is secret.
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

[[noreturn]] void fail(const char* what) { throw crypto::CryptoError(std::string("EC: ") + what); }

// b must be at least as long as a, since the loop indexes it by a's length. The P-192 functions
// pass 48 bytes for both.
Bytes xor_bytes(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
    return out;
}

// One curve's group and scratch space for one operation.
class Ctx {
public:
    explicit Ctx(Curve c)
        : curve_(c),
          n_(value_len(c)),
          group_(EC_GROUP_new_by_curve_name(c == Curve::sm2 ? NID_sm2 : NID_X9_62_prime192v1)),
          bn_(BN_CTX_new()) {
        if (!group_ || !bn_) fail("no curve");
        // Set in the body rather than the initialiser list, because the group and the scratch
        // context must be known to exist first.
        order_ = bn();
        if (EC_GROUP_get_order(group_.get(), order_.get(), bn_.get()) != 1) fail("order");
    }

    Curve curve() const { return curve_; }
    std::size_t n() const { return n_; }
    const EC_GROUP* group() const { return group_.get(); }
    // Scratch space that each calculation overwrites, so one Ctx must not serve two threads at
    // once.
    BN_CTX* bnc() { return bn_.get(); }
    const BIGNUM* order() const { return order_.get(); }

    Bn bn() {
        Bn b(BN_new());
        if (!b) fail("BN_new");
        return b;
    }
    // Reads unsigned big-endian bytes without reducing them; from_private and p192_ecdh test the
    // result with in_range.
    Bn bn(const Bytes& v) {
        Bn b(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
        if (!b) fail("BN_bin2bn");
        return b;
    }
    // Pads with zeros on the left to the curve's length: the value 5 on P-192 becomes 23 zero
    // bytes and 05. A number too large for n_ bytes makes BN_bn2binpad return -1 and ends in an
    // exception.
    Bytes bytes(const BIGNUM* b) const {
        Bytes out(n_);
        if (BN_bn2binpad(b, out.data(), static_cast<int>(n_)) != static_cast<int>(n_)) fail("BN_bn2binpad");
        return out;
    }
    Point point() {
        Point p(EC_POINT_new(group_.get()));
        if (!p) fail("EC_POINT_new");
        return p;
    }
    // nullptr unless (x, y) is a point of the curve.
    Point point(const Bytes& x, const Bytes& y) {
        if (x.size() != n_ || y.size() != n_) return nullptr;
        Point p = point();
        Bn bx = bn(x), by = bn(y);
        // This has to come before any multiplication by a private scalar: with a point of some
        // other, weaker curve the product would reveal part of the scalar. Both curves have
        // cofactor 1, so a finite point on them needs no separate test of its order.
        if (EC_POINT_set_affine_coordinates(group_.get(), p.get(), bx.get(), by.get(), bn_.get()) != 1 ||
            EC_POINT_is_on_curve(group_.get(), p.get(), bn_.get()) != 1) {
            return nullptr;
        }
        return p;
    }
    // The point at infinity has no coordinates: the result is then false and x and y stay as they
    // were. Callers choose whether that is a failure, a retry or a refusal.
    bool xy(const EC_POINT* p, Bytes* x, Bytes* y) {
        if (EC_POINT_is_at_infinity(group_.get(), p) == 1) return false;
        Bn bx = bn(), by = bn();
        if (EC_POINT_get_affine_coordinates(group_.get(), p, bx.get(), by.get(), bn_.get()) != 1) fail("affine");
        *x = bytes(bx.get());
        *y = bytes(by.get());
        return true;
    }
    // g * G + q * Q (either part may be absent).
    Point mul(const BIGNUM* g, const EC_POINT* q = nullptr, const BIGNUM* k = nullptr) {
        // q is the point here and k its scalar: mul(d) gives d * G, and mul(nullptr, q, k) gives k
        // * Q.
        Point r = point();
        if (EC_POINT_mul(group_.get(), r.get(), g, q, k, bn_.get()) != 1) fail("EC_POINT_mul");
        return r;
    }
    // A scalar in [1, order - 1].
    Bn random_scalar() {
        Bn k = bn();
        // BN_priv_rand_range yields 0 to order - 1, so a 0 is drawn again; as a key or nonce it
        // would lead to the point at infinity.
        do {
            if (BN_priv_rand_range(k.get(), order_.get()) != 1) fail("BN_priv_rand_range");
        } while (BN_is_zero(k.get()));
        return k;
    }
    bool in_range(const BIGNUM* v) const {
        return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, order_.get()) < 0;
    }
    Bn mod_add(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn();
        if (BN_mod_add(r.get(), a, b, order_.get(), bn_.get()) != 1) fail("BN_mod_add");
        return r;
    }
    Bn mod_sub(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn();
        if (BN_mod_sub(r.get(), a, b, order_.get(), bn_.get()) != 1) fail("BN_mod_sub");
        return r;
    }
    Bn mod_mul(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn();
        if (BN_mod_mul(r.get(), a, b, order_.get(), bn_.get()) != 1) fail("BN_mod_mul");
        return r;
    }
    Bn mod_inverse(const BIGNUM* a) {
        // Null comes back when a has no inverse, which for these prime orders means a multiple of
        // the order, 0 included.
        Bn r(BN_mod_inverse(nullptr, a, order_.get(), bn_.get()));
        if (!r) fail("BN_mod_inverse");
        return r;
    }
    Bn mod(const BIGNUM* a) {
        Bn r = bn();
        // BN_nnmod keeps the result non-negative where a plain remainder would take the sign of a:
        // -1 becomes order - 1.
        if (BN_nnmod(r.get(), a, order_.get(), bn_.get()) != 1) fail("BN_nnmod");
        return r;
    }
    // Null when the stored coordinates have the wrong length or lie off the curve, so the result
    // must be tested before use.
    Point public_point(const KeyPair& k) { return point(k.ec_x, k.ec_y); }

private:
    Curve curve_;
    std::size_t n_;
    std::unique_ptr<EC_GROUP, GroupFree> group_;
    std::unique_ptr<BN_CTX, BnCtxFree> bn_;
    Bn order_;
};

Bytes cat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

Bytes sm3(const Bytes& b) {
    const auto d = crypto::sm3(b.data(), b.size());
    return Bytes(d.begin(), d.end());
}

Bytes sha256(const Bytes& b) {
    Bytes out(32);
    unsigned int len = 0;
    if (EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) fail("SHA-256");
    return out;
}

// ANSI X9.63 KDF with SHA-256: SHA-256(z || counter) for counter = 1, 2, ...
Bytes x963_kdf(const Bytes& z, std::size_t len) {
    Bytes out;
    for (std::uint32_t ct = 1; out.size() < len; ++ct) {
        Bytes in = z;
        // Appends the counter as four big-endian bytes, 00 00 00 01 in the first round.
        for (int i = 3; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(ct >> (8 * i)));
        const Bytes h = sha256(in);
        out.insert(out.end(), h.begin(), h.end());
        // The copy contains the shared secret z, so it is wiped in every round.
        crypto::cleanse(in.data(), in.size());
    }
    // Cuts the last digest to size: 48 bytes take all 32 of the first and 16 of the second.
    out.resize(len);
    return out;
}

// 2^w + (x mod 2^w), w = 127: the reduced x-coordinate of the key exchange.
Bn reduced_x(Ctx& c, const Bytes& x) {
    // Half the 256 bits of the SM2 order, less one: 128 - 1 = 127.
    constexpr int w = 127;
    Bn v = c.bn(x);
    // Fails only when x has no more than w bits, which leaves it as it is.
    (void)BN_mask_bits(v.get(), w);
    // The added bit puts the result between 2^127 and 2^128 - 1, so it is never zero: x = 5 gives
    // 2^127 + 5.
    if (BN_set_bit(v.get(), w) != 1) fail("BN_set_bit");
    return v;
}


// Makes a deleter type from a free function fixed at compile time, so the pointers below need not
// store one.
template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;

// The key pair as OpenSSL's key: an "SM2" key signs and encrypts as SM2.
Pkey evp_key(Curve curve, const KeyPair& k, bool with_private) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    // The uncompressed form is 04, x, y: 65 bytes for SM2 and 49 for P-192. x and y must have
    // their full length, leading zeros included, because nothing marks where one ends and the
    // other begins.
    Bytes point{0x04};
    point.insert(point.end(), k.ec_x.begin(), k.ec_x.end());
    point.insert(point.end(), k.ec_y.begin(), k.ec_y.end());
    // A number from BN_secure_new makes the parameter builder keep the private value in its secure
    // block, which OSSL_PARAM_free wipes.
    Bn d(with_private ? BN_secure_new() : nullptr);
    if (with_private && (!d || BN_bin2bn(k.ec_private.data(), static_cast<int>(k.ec_private.size()), d.get()) == nullptr))
        fail("BN_bin2bn");
    const char* group = curve == Curve::sm2 ? SN_sm2 : SN_X9_62_prime192v1;
    // The builder stores only pointers to group, point and d and copies the values in
    // OSSL_PARAM_BLD_to_param, so all three must live until that call.
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
        (with_private && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1))
        fail("OSSL_PARAM_BLD");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, curve == Curve::sm2 ? "SM2" : "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        fail("EVP_PKEY_fromdata");
    return Pkey(raw);
}

Bytes der_tlv(std::uint8_t tag, const Bytes& body) {
    Bytes out{tag};
    // Lengths up to 127 fit in one byte; from 128 on, that byte holds 0x80 plus the number of
    // length bytes that follow.
    if (body.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(body.size()));
    } else {
        Bytes len;
        // Takes bytes off the low end and puts each in front: 300 gives 01 2C, so the header ends
        // up as 82 01 2C.
        for (std::size_t n = body.size(); n != 0; n >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A non-negative INTEGER from big-endian bytes.
Bytes der_integer(const Bytes& be) {
    // Skips leading zeros, which DER forbids, but keeps the last byte so that zero stays 00.
    std::size_t i = 0;
    while (i + 1 < be.size() && be[i] == 0) ++i;
    Bytes v(be.begin() + static_cast<std::ptrdiff_t>(i), be.end());
    // A set top bit would make the INTEGER negative, so 80 is written as 00 80. Empty input is
    // written as zero.
    if (v.empty() || (v[0] & 0x80) != 0) v.insert(v.begin(), 0x00);
    return der_tlv(0x02, v);
}

// A reader over DER that OpenSSL wrote; anything unexpected fails.
class Der {
public:
    explicit Der(Bytes b) : b_(std::move(b)) {}
    bool empty() const { return at_ == b_.size(); }
    Bytes rest() const { return Bytes(b_.begin() + static_cast<std::ptrdiff_t>(at_), b_.end()); }
    // Returns the element's body as a reader of its own and moves past the element. at_ never goes
    // beyond the end, so the subtractions from b_.size() cannot wrap.
    Der take(std::uint8_t tag) {
        if (b_.size() - at_ < 2 || b_[at_] != tag) fail("DER tag");
        std::size_t len = b_[at_ + 1], head = 2;
        if (len & 0x80) {
            const std::size_t k = len & 0x7F;
            // 82 01 2C has k = 2 and gives a length of 300 with a four-byte header. k = 0, the
            // indefinite form, is not DER, and k above 4 is refused.
            if (k == 0 || k > 4 || b_.size() - at_ < 2 + k) fail("DER length");
            len = 0;
            for (std::size_t i = 0; i < k; ++i) len = (len << 8) | b_[at_ + 2 + i];
            head += k;
        }
        // Compared by subtraction, since at_ + head + len could overflow; the header is already
        // known to fit.
        if (b_.size() - at_ - head < len) fail("DER length");
        Der inner(Bytes(b_.begin() + static_cast<std::ptrdiff_t>(at_ + head),
                        b_.begin() + static_cast<std::ptrdiff_t>(at_ + head + len)));
        at_ += head + len;
        return inner;
    }
    Bn integer() {
        // A leading 00 that only marks the sign does not change the value BN_bin2bn reads.
        const Bytes v = take(0x02).b_;
        Bn out(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
        if (!out) fail("BN_bin2bn");
        return out;
    }

private:
    Bytes b_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<Curve> curve_of(const KeyPair& k) {
    if (k.alg == KeyAlg::sm2) return Curve::sm2;
    if (k.alg == KeyAlg::ecc192) return Curve::p192;
    return std::nullopt;
}

KeyPair generate(Curve curve) {
    Ctx c(curve);
    Bn d = c.random_scalar();
    Point q = c.mul(d.get());
    KeyPair k;
    k.alg = key_alg(curve);
    k.bits = bits(curve);
    k.ec_private = c.bytes(d.get());
    // A scalar from 1 to order - 1 cannot lead to infinity, so this is an internal failure and not
    // a case for the caller.
    if (!c.xy(q.get(), &k.ec_x, &k.ec_y)) fail("public point at infinity");
    return k;
}

std::optional<KeyPair> from_private(Curve curve, const Bytes& d) {
    Ctx c(curve);
    // The length must be exact, 24 bytes for P-192 with leading zeros included, because d is
    // stored unchanged as ec_private.
    if (d.size() != c.n()) return std::nullopt;
    Bn bd = c.bn(d);
    // SM2 also excludes n - 1, for which 1 + d has no inverse.
    if (!c.in_range(bd.get())) return std::nullopt;
    if (curve == Curve::sm2) {
        Bn last = c.bn();
        if (BN_sub(last.get(), c.order(), BN_value_one()) != 1) fail("BN_sub");
        if (BN_cmp(bd.get(), last.get()) == 0) return std::nullopt;
    }
    Point q = c.mul(bd.get());
    KeyPair k;
    k.alg = key_alg(curve);
    k.bits = bits(curve);
    k.ec_private = d;
    if (!c.xy(q.get(), &k.ec_x, &k.ec_y)) return std::nullopt;
    return k;
}

bool on_curve(Curve curve, const Bytes& x, const Bytes& y) {
    Ctx c(curve);
    return c.point(x, y) != nullptr;
}

// Signing, verification and SM2 encryption go through OpenSSL's EVP, whose
// scalar multiplications are constant-time; only the key exchange, which
// OpenSSL 3.0 lacks, uses the arithmetic above.
Bytes sign(Curve curve, const KeyPair& key, const Bytes& digest) {
    Pkey k = evp_key(curve, key, true);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    std::size_t len = 0;
    // An SM2 key signs e as given: no Z and no SM3 without a digest set.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) <= 0)
        fail("EVP_PKEY_sign_init");
    // The first call gives only an upper bound. The second sets len to the size actually written,
    // which is smaller when r or s is short, so the parser gets len and not der.size().
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) <= 0) fail("EVP_PKEY_sign");
    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!sig) fail("d2i_ECDSA_SIG");
    Ctx c(curve);
    // DER integers vary in length, so r and s are each padded to the curve's length: the signature
    // is always r then s, 64 bytes for SM2 and 48 for P-192.
    Bytes out = c.bytes(ECDSA_SIG_get0_r(sig.get()));
    const Bytes sb = c.bytes(ECDSA_SIG_get0_s(sig.get()));
    out.insert(out.end(), sb.begin(), sb.end());
    return out;
}

bool verify(Curve curve, const KeyPair& pub, const Bytes& digest, const Bytes& rs) {
    Ctx c(curve);
    const std::size_t n = c.n();
    // Testing the public point here makes a malformed key a plain false; evp_key would throw
    // instead.
    if (rs.size() != 2 * n || !c.public_point(pub)) return false;
    EcdsaSig sig(ECDSA_SIG_new());
    // Raw pointers, because ECDSA_SIG_set0 takes ownership of both when it succeeds. Only when it
    // was not reached or failed are they freed here, and BN_free accepts null.
    BIGNUM* r = BN_bin2bn(rs.data(), static_cast<int>(n), nullptr);
    BIGNUM* sv = BN_bin2bn(rs.data() + n, static_cast<int>(n), nullptr);
    if (!sig || r == nullptr || sv == nullptr || ECDSA_SIG_set0(sig.get(), r, sv) != 1) {
        BN_free(r);
        BN_free(sv);
        fail("ECDSA_SIG_set0");
    }
    // Starting from null makes i2d_ECDSA_SIG allocate the buffer, which is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) fail("i2d_ECDSA_SIG");
    Pkey k = evp_key(curve, pub, false);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    // EVP_PKEY_verify returns 0 for a wrong signature and a negative number for an error;
    // comparing with 1 turns both into false.
    const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                    EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(len), digest.data(), digest.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

Sm2Cipher sm2_encrypt(const KeyPair& pub, const Bytes& msg) {
    Pkey k = evp_key(Curve::sm2, pub, false);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size()) <= 0)
        fail("EVP_PKEY_encrypt_init");
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, msg.data(), msg.size()) <= 0) fail("EVP_PKEY_encrypt");
    // The size asked for first is an upper bound, and leftover bytes would fail the in.empty()
    // test below.
    der.resize(len);
    // GM/T 0009's SEQUENCE { x, y, C3, C2 }, as OpenSSL writes it.
    Der in(der);
    Der seq = in.take(0x30);
    Sm2Cipher out;
    Ctx c(Curve::sm2);
    // x has to be read before y, as each integer() advances the reader. bytes() restores leading
    // zeros that DER drops, so c1 is always 64 bytes.
    const Bytes x = c.bytes(seq.integer().get()), y = c.bytes(seq.integer().get());
    out.c1 = cat({&x, &y});
    out.c3 = seq.take(0x04).rest();
    out.c2 = seq.take(0x04).rest();
    // C2 is the message combined with a key stream byte by byte, so it must have exactly the
    // message's length; C3 is a 32-byte SM3 digest.
    if (!seq.empty() || !in.empty() || out.c3.size() != 32 || out.c2.size() != msg.size()) fail("SM2 cipher layout");
    return out;
}

std::optional<Bytes> sm2_decrypt(const KeyPair& key, const Sm2Cipher& cipher) {
    // c1 is x and y alone, without the 04 prefix.
    if (cipher.c1.size() != 64 || cipher.c3.size() != 32 || cipher.c2.empty()) return std::nullopt;
    Ctx c(Curve::sm2);
    if (!c.point(Bytes(cipher.c1.begin(), cipher.c1.begin() + 32), Bytes(cipher.c1.begin() + 32, cipher.c1.end())))
        return std::nullopt;
    // Rebuilds the DER that sm2_encrypt takes apart, with the fields in the same order: x, y, C3,
    // C2.
    Bytes body = der_integer(Bytes(cipher.c1.begin(), cipher.c1.begin() + 32));
    const Bytes y = der_integer(Bytes(cipher.c1.begin() + 32, cipher.c1.end()));
    const Bytes c3 = der_tlv(0x04, cipher.c3), c2 = der_tlv(0x04, cipher.c2);
    // cat finishes a new buffer before the assignment, so body can be one of its own parts.
    body = cat({&body, &y, &c3, &c2});
    const Bytes der = der_tlv(0x30, body);
    Pkey k = evp_key(Curve::sm2, key, true);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    std::size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) <= 0)
        return std::nullopt;
    Bytes msg(len);
    // A C3 that does not match fails here, as a wrong key does.
    if (EVP_PKEY_decrypt(ctx.get(), msg.data(), &len, der.data(), der.size()) <= 0) {
        // Wipes whatever may have been written before the C3 check failed.
        crypto::cleanse(msg.data(), msg.size());
        return std::nullopt;
    }
    // Trims the buffer from the upper bound to the real message length.
    msg.resize(len);
    return msg;
}

Bytes p192_encrypt(const KeyPair& pub, const Bytes& msg) {
    if (msg.size() != kP192Block) fail("P-192 block is not 48 bytes");
    Ctx c(Curve::p192);
    Point q = c.public_point(pub);
    if (!q) fail("public key is not a point");
    for (;;) {
        // Each message gets a fresh k: the key stream depends on it, and reusing one would expose
        // the XOR of two messages.
        Bn k = c.random_scalar();
        Point r = c.mul(k.get());
        Point s = c.mul(nullptr, q.get(), k.get());
        Bytes rx, ry, sx, sy;
        // Infinity would leave no x to derive from, so another k is drawn.
        if (!c.xy(r.get(), &rx, &ry) || !c.xy(s.get(), &sx, &sy)) continue;
        // Only the x-coordinate of k * Q feeds the key stream. The result is 96 bytes: R's x and
        // y, then the masked block.
        Bytes key = x963_kdf(sx, kP192Block);
        Bytes out = cat({&rx, &ry});
        const Bytes ct = xor_bytes(msg, key);
        out.insert(out.end(), ct.begin(), ct.end());
        crypto::cleanse(key.data(), key.size());
        return out;
    }
}

std::optional<Bytes> p192_decrypt(const KeyPair& key, const Bytes& r_and_c) {
    if (r_and_c.size() != 2 * kP192Block) return std::nullopt;
    Ctx c(Curve::p192);
    // The layout is x in bytes 0 to 23, y in 24 to 47 and the masked block from 48 on.
    Point r = c.point(Bytes(r_and_c.begin(), r_and_c.begin() + 24), Bytes(r_and_c.begin() + 24, r_and_c.begin() + 48));
    if (!r) return std::nullopt;
    Bn d = c.bn(key.ec_private);
    // d * R equals the sender's k * Q, since both are d * k * G, so the same key stream comes out.
    Point s = c.mul(nullptr, r.get(), d.get());
    Bytes sx, sy;
    if (!c.xy(s.get(), &sx, &sy)) return std::nullopt;
    Bytes k = x963_kdf(sx, kP192Block);
    // The format has no check value, so a wrong key gives other bytes and not nullopt.
    Bytes msg = xor_bytes(Bytes(r_and_c.begin() + 48, r_and_c.end()), k);
    crypto::cleanse(k.data(), k.size());
    return msg;
}

std::optional<Bytes> p192_ecdh(const Bytes& d, const Bytes& qx, const Bytes& qy) {
    Ctx c(Curve::p192);
    Point q = c.point(qx, qy);
    if (!q || d.size() != c.n()) return std::nullopt;
    Bn bd = c.bn(d);
    // Refuses 0 and anything from the order up, so d is used exactly as given and never silently
    // reduced.
    if (!c.in_range(bd.get())) return std::nullopt;
    Point s = c.mul(nullptr, q.get(), bd.get());
    Bytes x, y;
    if (!c.xy(s.get(), &x, &y)) return std::nullopt;
    // Returns the raw shared point, x then y, 48 bytes; deriving a key from it is up to the
    // caller.
    return cat({&x, &y});
}

Bytes sm2_z(const Bytes& id, const KeyPair& pub) {
    Ctx c(Curve::sm2);
    Bn p = c.bn(), a = c.bn(), b = c.bn();
    if (EC_GROUP_get_curve(c.group(), p.get(), a.get(), b.get(), c.bnc()) != 1) fail("curve parameters");
    Bytes gx, gy;
    if (!c.xy(EC_GROUP_get0_generator(c.group()), &gx, &gy)) fail("generator");
    // The identity's length goes in as bits, in two big-endian bytes: a 16-byte id gives 128,
    // written 00 80.
    const std::size_t entl = id.size() * 8;
    Bytes in{static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)};
    // Padded to 32 bytes each, as the hash covers fixed-width fields. pub.ec_x and pub.ec_y are
    // hashed as stored and must be full length too.
    const Bytes ab = c.bytes(a.get()), bb = c.bytes(b.get());
    in = cat({&in, &id, &ab, &bb, &gx, &gy, &pub.ec_x, &pub.ec_y});
    return sm3(in);
}

// Same counter scheme as x963_kdf, but with SM3: 40 bytes take 32 from counter 1 and 8 from
// counter 2. The caller joins everything to be hashed into z beforehand.
Bytes sm2_kdf(const Bytes& z, std::size_t len) {
    Bytes out;
    for (std::uint32_t ct = 1; out.size() < len; ++ct) {
        Bytes in = z;
        for (int i = 3; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(ct >> (8 * i)));
        const Bytes h = sm3(in);
        out.insert(out.end(), h.begin(), h.end());
        crypto::cleanse(in.data(), in.size());
    }
    out.resize(len);
    return out;
}

std::optional<Bytes> sm2_exchange_point(const KeyPair& own, const KeyPair& own_temp, const KeyPair& peer,
                                        const KeyPair& peer_temp) {
    Ctx c(Curve::sm2);
    // The peer's keys come from outside, so both points are checked before the private values
    // touch them.
    Point pp = c.public_point(peer), pr = c.public_point(peer_temp);
    if (!pp || !pr) return std::nullopt;
    // t = (d + x1' r) mod n, with x1' the reduced x of the own temporary key
    Bn d = c.bn(own.ec_private), r = c.bn(own_temp.ec_private);
    // Own and peer roles only swap on the other side, so both reach the same V: P + x2' R is the
    // peer's own t times G, and V is the product of both t times G.
    Bn t = c.mod_add(d.get(), c.mod_mul(reduced_x(c, own_temp.ec_x).get(), r.get()).get());
    // V = t (P + x2' R) of the peer's keys
    Point sum = c.mul(nullptr, pr.get(), reduced_x(c, peer_temp.ec_x).get());
    // mul can combine only G with one other point, so P is added in a separate step; EC_POINT_add
    // allows the result to be one of its inputs.
    if (EC_POINT_add(c.group(), sum.get(), sum.get(), pp.get(), c.bnc()) != 1) fail("EC_POINT_add");
    Point v = c.mul(nullptr, sum.get(), t.get());
    Bytes x, y;
    // V at infinity means the agreement has failed.
    if (!c.xy(v.get(), &x, &y)) return std::nullopt;
    // Gives x then y, 64 bytes, not yet hashed into a key.
    return cat({&x, &y});
}

}  // namespace vkey::ecc
