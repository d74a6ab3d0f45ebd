#include "vkey/ecc.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>

namespace vkey::ecc {
namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

[[noreturn]] void fail(const char* what) { throw crypto::CryptoError(std::string("EC: ") + what); }

Bytes xor_bytes(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
    return out;
}

bool all_zero(const Bytes& b) {
    std::uint8_t acc = 0;
    for (std::uint8_t v : b) acc |= v;
    return acc == 0;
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
        order_ = bn();
        if (EC_GROUP_get_order(group_.get(), order_.get(), bn_.get()) != 1) fail("order");
    }

    Curve curve() const { return curve_; }
    std::size_t n() const { return n_; }
    const EC_GROUP* group() const { return group_.get(); }
    BN_CTX* bnc() { return bn_.get(); }
    const BIGNUM* order() const { return order_.get(); }

    Bn bn() {
        Bn b(BN_new());
        if (!b) fail("BN_new");
        return b;
    }
    Bn bn(const Bytes& v) {
        Bn b(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
        if (!b) fail("BN_bin2bn");
        return b;
    }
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
        if (EC_POINT_set_affine_coordinates(group_.get(), p.get(), bx.get(), by.get(), bn_.get()) != 1 ||
            EC_POINT_is_on_curve(group_.get(), p.get(), bn_.get()) != 1) {
            return nullptr;
        }
        return p;
    }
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
        Point r = point();
        if (EC_POINT_mul(group_.get(), r.get(), g, q, k, bn_.get()) != 1) fail("EC_POINT_mul");
        return r;
    }
    // A scalar in [1, order - 1].
    Bn random_scalar() {
        Bn k = bn();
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
        Bn r(BN_mod_inverse(nullptr, a, order_.get(), bn_.get()));
        if (!r) fail("BN_mod_inverse");
        return r;
    }
    Bn mod(const BIGNUM* a) {
        Bn r = bn();
        if (BN_nnmod(r.get(), a, order_.get(), bn_.get()) != 1) fail("BN_nnmod");
        return r;
    }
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
        for (int i = 3; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(ct >> (8 * i)));
        const Bytes h = sha256(in);
        out.insert(out.end(), h.begin(), h.end());
        crypto::cleanse(in.data(), in.size());
    }
    out.resize(len);
    return out;
}

// The digest as the integer ECDSA signs: its leftmost bits, as many as the order has.
Bn ecdsa_e(Ctx& c, const Bytes& digest) {
    const std::size_t take = std::min(digest.size(), c.n());
    return c.bn(Bytes(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(take)));
}

// 2^w + (x mod 2^w), w = 127: the reduced x-coordinate of the key exchange.
Bn reduced_x(Ctx& c, const Bytes& x) {
    constexpr int w = 127;
    Bn v = c.bn(x);
    // Fails only when x has no more than w bits, which leaves it as it is.
    (void)BN_mask_bits(v.get(), w);
    if (BN_set_bit(v.get(), w) != 1) fail("BN_set_bit");
    return v;
}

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
    if (!c.xy(q.get(), &k.ec_x, &k.ec_y)) fail("public point at infinity");
    return k;
}

std::optional<KeyPair> from_private(Curve curve, const Bytes& d) {
    Ctx c(curve);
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

Bytes sign(Curve curve, const KeyPair& key, const Bytes& digest) {
    Ctx c(curve);
    Bn d = c.bn(key.ec_private);
    for (;;) {
        Bn k = c.random_scalar();
        Point p = c.mul(k.get());
        Bytes x1, y1;
        if (!c.xy(p.get(), &x1, &y1)) continue;
        Bn bx = c.bn(x1);
        Bn r, s;
        if (curve == Curve::sm2) {
            // r = (e + x1) mod n; s = (1 + d)^-1 (k - r d) mod n
            Bn e = c.mod(c.bn(digest).get());
            r = c.mod_add(e.get(), bx.get());
            Bn rk = c.mod_add(r.get(), k.get());
            if (BN_is_zero(r.get()) || BN_is_zero(rk.get())) continue;
            Bn one_d = c.mod_add(d.get(), BN_value_one());
            Bn inv = c.mod_inverse(one_d.get());
            Bn rd = c.mod_mul(r.get(), d.get());
            s = c.mod_mul(inv.get(), c.mod_sub(k.get(), rd.get()).get());
        } else {
            // r = x1 mod n; s = k^-1 (e + r d) mod n
            r = c.mod(bx.get());
            if (BN_is_zero(r.get())) continue;
            Bn e = ecdsa_e(c, digest);
            Bn rd = c.mod_mul(r.get(), d.get());
            s = c.mod_mul(c.mod_inverse(k.get()).get(), c.mod_add(e.get(), rd.get()).get());
        }
        if (BN_is_zero(s.get())) continue;
        Bytes out = c.bytes(r.get());
        const Bytes sb = c.bytes(s.get());
        out.insert(out.end(), sb.begin(), sb.end());
        return out;
    }
}

bool verify(Curve curve, const KeyPair& pub, const Bytes& digest, const Bytes& rs) {
    Ctx c(curve);
    const std::size_t n = c.n();
    if (rs.size() != 2 * n) return false;
    Point q = c.public_point(pub);
    if (!q) return false;
    Bn r = c.bn(Bytes(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(n)));
    Bn s = c.bn(Bytes(rs.begin() + static_cast<std::ptrdiff_t>(n), rs.end()));
    if (!c.in_range(r.get()) || !c.in_range(s.get())) return false;
    Bytes x1, y1;
    if (curve == Curve::sm2) {
        // (x1, y1) = s G + t Q with t = r + s; valid when (e + x1) mod n = r
        Bn t = c.mod_add(r.get(), s.get());
        if (BN_is_zero(t.get())) return false;
        Point p = c.mul(s.get(), q.get(), t.get());
        if (!c.xy(p.get(), &x1, &y1)) return false;
        Bn e = c.mod(c.bn(digest).get());
        Bn v = c.mod_add(e.get(), c.bn(x1).get());
        return BN_cmp(v.get(), r.get()) == 0;
    }
    Bn w = c.mod_inverse(s.get());
    Bn e = ecdsa_e(c, digest);
    Bn u1 = c.mod_mul(e.get(), w.get());
    Bn u2 = c.mod_mul(r.get(), w.get());
    Point p = c.mul(u1.get(), q.get(), u2.get());
    if (!c.xy(p.get(), &x1, &y1)) return false;
    Bn v = c.mod(c.bn(x1).get());
    return BN_cmp(v.get(), r.get()) == 0;
}

Sm2Cipher sm2_encrypt(const KeyPair& pub, const Bytes& msg) {
    Ctx c(Curve::sm2);
    Point q = c.public_point(pub);
    if (!q) fail("public key is not a point");
    for (;;) {
        Bn k = c.random_scalar();
        Point c1 = c.mul(k.get());
        Point s = c.mul(nullptr, q.get(), k.get());
        Bytes x1, y1, x2, y2;
        if (!c.xy(c1.get(), &x1, &y1) || !c.xy(s.get(), &x2, &y2)) continue;
        Bytes t = sm2_kdf(cat({&x2, &y2}), msg.size());
        if (!msg.empty() && all_zero(t)) continue;
        Sm2Cipher out;
        out.c1 = cat({&x1, &y1});
        out.c2 = xor_bytes(msg, t);
        out.c3 = sm3(cat({&x2, &msg, &y2}));
        crypto::cleanse(t.data(), t.size());
        return out;
    }
}

std::optional<Bytes> sm2_decrypt(const KeyPair& key, const Sm2Cipher& cipher) {
    Ctx c(Curve::sm2);
    if (cipher.c1.size() != 64 || cipher.c3.size() != 32) return std::nullopt;
    Point c1 = c.point(Bytes(cipher.c1.begin(), cipher.c1.begin() + 32), Bytes(cipher.c1.begin() + 32, cipher.c1.end()));
    if (!c1) return std::nullopt;
    Bn d = c.bn(key.ec_private);
    Point s = c.mul(nullptr, c1.get(), d.get());
    Bytes x2, y2;
    if (!c.xy(s.get(), &x2, &y2)) return std::nullopt;
    Bytes t = sm2_kdf(cat({&x2, &y2}), cipher.c2.size());
    if (!cipher.c2.empty() && all_zero(t)) return std::nullopt;
    Bytes msg = xor_bytes(cipher.c2, t);
    crypto::cleanse(t.data(), t.size());
    const Bytes u = sm3(cat({&x2, &msg, &y2}));
    if (!crypto::equal(u.data(), cipher.c3.data(), 32)) {
        crypto::cleanse(msg.data(), msg.size());
        return std::nullopt;
    }
    return msg;
}

Bytes p192_encrypt(const KeyPair& pub, const Bytes& msg) {
    if (msg.size() != p192_block) fail("P-192 block is not 48 bytes");
    Ctx c(Curve::p192);
    Point q = c.public_point(pub);
    if (!q) fail("public key is not a point");
    for (;;) {
        Bn k = c.random_scalar();
        Point r = c.mul(k.get());
        Point s = c.mul(nullptr, q.get(), k.get());
        Bytes rx, ry, sx, sy;
        if (!c.xy(r.get(), &rx, &ry) || !c.xy(s.get(), &sx, &sy)) continue;
        Bytes key = x963_kdf(sx, p192_block);
        Bytes out = cat({&rx, &ry});
        const Bytes ct = xor_bytes(msg, key);
        out.insert(out.end(), ct.begin(), ct.end());
        crypto::cleanse(key.data(), key.size());
        return out;
    }
}

std::optional<Bytes> p192_decrypt(const KeyPair& key, const Bytes& r_and_c) {
    if (r_and_c.size() != 2 * p192_block) return std::nullopt;
    Ctx c(Curve::p192);
    Point r = c.point(Bytes(r_and_c.begin(), r_and_c.begin() + 24), Bytes(r_and_c.begin() + 24, r_and_c.begin() + 48));
    if (!r) return std::nullopt;
    Bn d = c.bn(key.ec_private);
    Point s = c.mul(nullptr, r.get(), d.get());
    Bytes sx, sy;
    if (!c.xy(s.get(), &sx, &sy)) return std::nullopt;
    Bytes k = x963_kdf(sx, p192_block);
    Bytes msg = xor_bytes(Bytes(r_and_c.begin() + 48, r_and_c.end()), k);
    crypto::cleanse(k.data(), k.size());
    return msg;
}

std::optional<Bytes> p192_ecdh(const Bytes& d, const Bytes& qx, const Bytes& qy) {
    Ctx c(Curve::p192);
    Point q = c.point(qx, qy);
    if (!q || d.size() != c.n()) return std::nullopt;
    Bn bd = c.bn(d);
    if (!c.in_range(bd.get())) return std::nullopt;
    Point s = c.mul(nullptr, q.get(), bd.get());
    Bytes x, y;
    if (!c.xy(s.get(), &x, &y)) return std::nullopt;
    return cat({&x, &y});
}

Bytes sm2_z(const Bytes& id, const KeyPair& pub) {
    Ctx c(Curve::sm2);
    Bn p = c.bn(), a = c.bn(), b = c.bn();
    if (EC_GROUP_get_curve(c.group(), p.get(), a.get(), b.get(), c.bnc()) != 1) fail("curve parameters");
    Bytes gx, gy;
    if (!c.xy(EC_GROUP_get0_generator(c.group()), &gx, &gy)) fail("generator");
    const std::size_t entl = id.size() * 8;
    Bytes in{static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)};
    const Bytes ab = c.bytes(a.get()), bb = c.bytes(b.get());
    in = cat({&in, &id, &ab, &bb, &gx, &gy, &pub.ec_x, &pub.ec_y});
    return sm3(in);
}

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
    Point pp = c.public_point(peer), pr = c.public_point(peer_temp);
    if (!pp || !pr) return std::nullopt;
    // t = (d + x1' r) mod n, with x1' the reduced x of the own temporary key
    Bn d = c.bn(own.ec_private), r = c.bn(own_temp.ec_private);
    Bn t = c.mod_add(d.get(), c.mod_mul(reduced_x(c, own_temp.ec_x).get(), r.get()).get());
    // V = t (P + x2' R) of the peer's keys
    Point sum = c.mul(nullptr, pr.get(), reduced_x(c, peer_temp.ec_x).get());
    if (EC_POINT_add(c.group(), sum.get(), sum.get(), pp.get(), c.bnc()) != 1) fail("EC_POINT_add");
    Point v = c.mul(nullptr, sum.get(), t.get());
    Bytes x, y;
    if (!c.xy(v.get(), &x, &y)) return std::nullopt;
    return cat({&x, &y});
}

}  // namespace vkey::ecc
