// RSA: key pairs generated, imported and used inside containers and in the
// temporary slot (P1 0x80), session keys wrapped and unwrapped with
// PKCS#1 v1.5. Everything that uses a container's private key needs the user
// PIN verified in the container's application.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "vkey/cmd_application.h"
#include "vkey/cmd_sm2.h"
#include "vkey/cmd_sm2.h"
#include "vkey/crypto.h"
#include "vkey/dispatch.h"
#include "vkey/key.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsGenerate = 0x52;
constexpr std::uint8_t kInsReadTmp = 0x54;
constexpr std::uint8_t kInsPrivateOp = 0x56;
constexpr std::uint8_t kInsSign = 0x58;
constexpr std::uint8_t kInsExportSessionKey = 0x5A;
constexpr std::uint8_t kInsEnveloped = 0x5E;
constexpr std::uint8_t kInsPublicKey = 0x88;
constexpr std::uint8_t kInsUnwrap = 0xA0;
constexpr std::uint8_t kInsImport = 0xD8;
constexpr std::uint8_t kInsRawPrivate = 0xE8;
constexpr std::uint8_t kInsRawPublic = 0xEA;

constexpr std::uint8_t kTmpSlot = 0x80;
constexpr std::size_t kSessionKeySize = 16;

// The enveloped key pair: an RSAPRIVATEKEYBLOB (AlgID and BitLen 32-bit
// little-endian, then the eight fields, each number at the end of its field)
// with PKCS#7 padding, SM4-encrypted under the unwrapped session key.
constexpr std::size_t kBlobSize = 1164;
constexpr std::size_t kBlobFields[8] = {8, 264, 268, 524, 652, 780, 908, 1036};
constexpr std::size_t kBlobWidths[8] = {256, 4, 256, 128, 128, 128, 128, 128};

bool supported_bits(std::uint32_t bits) { return bits == 1024 || bits == 2048; }

KeyPair rsa_pair(std::uint16_t bits, Bytes image) {
    KeyPair k;
    k.alg = KeyAlg::rsa;
    k.bits = bits;
    k.rsa = std::move(image);
    return k;
}

// Session keys are SM4 keys in one of the key's modes.
bool supported_session_alg(const Key& key, std::uint32_t alg) {
    const bool sm4 = alg == alg::kSm4Ecb || alg == alg::kSm4Cbc || alg == alg::kSm4Cfb || alg == alg::kSm4Ofb ||
                     alg == alg::kSm4Mac;
    return sm4 && (alg & key.config().alg_sym_cap) == alg;
}

// ---- OpenSSL

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw crypto::CryptoError(what);
}

const char* const kComponentNames[8] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

struct Span {
    std::size_t offset, length;
};
std::array<Span, 8> spans(const RsaImageLayout& l) {
    return {{{l.modulus(), l.n},
             {l.public_exponent(), 4},
             {l.private_exponent(), l.n},
             {l.prime1(), l.h},
             {l.prime2(), l.h},
             {l.prime1_exponent(), l.h},
             {l.prime2_exponent(), l.h},
             {l.coefficient(), l.h}}};
}

// The key image of a key pair that OpenSSL holds.
Bytes image_of(EVP_PKEY* k, std::uint16_t bits) {
    const RsaImageLayout l(bits);
    Bytes image(l.size(), 0);
    const auto parts = spans(l);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(k, kComponentNames[i], &raw) != 1) fail("RSA component");
        Bn bn(raw);
        if (BN_bn2binpad(bn.get(), image.data() + parts[i].offset, static_cast<int>(parts[i].length)) < 0)
            fail("RSA component too long");
    }
    return image;
}

// An OpenSSL key from an image: the public key alone, or the whole pair.
// nullptr when the components do not make a key.
Pkey key_of(const KeyPair& pair, bool with_private) {
    const RsaImageLayout l(pair.bits);
    if (pair.rsa.size() != l.size()) return nullptr;
    const auto parts = spans(l);
    const std::size_t count = with_private ? parts.size() : 2;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    std::vector<Bn> bns;
    for (std::size_t i = 0; i < count; ++i) {
        bns.emplace_back(BN_bin2bn(pair.rsa.data() + parts[i].offset, static_cast<int>(parts[i].length), nullptr));
        if (!bld || !bns.back() || OSSL_PARAM_BLD_push_BN(bld.get(), kComponentNames[i], bns.back().get()) != 1)
            fail("RSA parameters");
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return Pkey(raw);
}

// A pair whose components agree with each other.
bool consistent(const KeyPair& pair) {
    Pkey k = key_of(pair, true);
    if (!k) return false;
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    const bool ok = ctx && EVP_PKEY_check(ctx.get()) == 1;
    ERR_clear_error();
    return ok;
}

KeyPair generate(std::uint16_t bits) {
    Pkey k(EVP_RSA_gen(static_cast<unsigned>(bits)));
    if (!k) fail("RSA key generation");
    return rsa_pair(bits, image_of(k.get(), bits));
}

enum class Op { encrypt, decrypt, sign };

// One RSA operation; nullopt when OpenSSL refuses the input.
std::optional<Bytes> rsa(EVP_PKEY* k, Op op, int padding, const Bytes& in) {
    Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    if (!ctx) fail("RSA context");
    const int init = op == Op::encrypt   ? EVP_PKEY_encrypt_init(ctx.get())
                     : op == Op::decrypt ? EVP_PKEY_decrypt_init(ctx.get())
                                         : EVP_PKEY_sign_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) fail("RSA setup");
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // A key must say when an unwrap fails, not hand out a made-up key.
    if (op == Op::decrypt && padding == RSA_PKCS1_PADDING) {
        unsigned int off = 0;
        OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
                          OSSL_PARAM_construct_end()};
        EVP_PKEY_CTX_set_params(ctx.get(), p);
    }
#endif
    auto run = [&](std::uint8_t* out, std::size_t* n) {
        switch (op) {
            case Op::encrypt: return EVP_PKEY_encrypt(ctx.get(), out, n, in.data(), in.size());
            case Op::decrypt: return EVP_PKEY_decrypt(ctx.get(), out, n, in.data(), in.size());
            default: return EVP_PKEY_sign(ctx.get(), out, n, in.data(), in.size());
        }
    };
    std::size_t n = 0;
    if (run(nullptr, &n) != 1) fail("RSA size");
    Bytes out(n);
    if (run(out.data(), &n) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    out.resize(n);
    return out;
}

// Raw results keep the modulus length.
std::optional<Bytes> raw(EVP_PKEY* k, bool with_private, const Bytes& in) {
    return rsa(k, with_private ? Op::decrypt : Op::encrypt, RSA_NO_PADDING, in);
}

// ---- where a command points

bool user_logged_in(const Application& app) { return app.ram.logged_in[user_pin]; }

// A container takes an RSA pair while it holds nothing else.
Sw store_pair(Key& key, Container& c, bool sign, KeyPair pair) {
    if (c.type != 0 && c.type != static_cast<std::uint8_t>(KeyAlg::rsa)) return Sw::key_type;
    c.pair(sign) = std::move(pair);
    c.type = static_cast<std::uint8_t>(KeyAlg::rsa);
    key.changed();
    return Sw::ok;
}

// The temporary slot's key, once the parts an operation needs are loaded.
bool tmp_loaded(const State& s, bool with_private) {
    const KeyPair& k = s.ram.tmp_rsa;
    if (k.alg != KeyAlg::rsa) return false;
    const RsaImport& w = s.ram.tmp_rsa_import;
    const std::size_t need = with_private ? w.written.size() : RsaImageLayout(k.bits).private_exponent();
    return w.written.size() == k.rsa.size() && std::all_of(w.written.begin(), w.written.begin() + need, [](bool b) { return b; });
}

// ---- commands

Response generate_pair(Key& key, const Command& cmd) {
    if (cmd.p2 != 0) return Sw::bad_param;
    State& s = key.state();
    if (cmd.p1 == kTmpSlot) {
        if (cmd.lc != 2) return Sw::data_length;
        const std::uint16_t bits = get_u16(cmd.data.data());
        if (!supported_bits(bits)) return Sw::rsa_modulus_length;
        s.ram.tmp_rsa = generate(bits);
        s.ram.tmp_rsa_import = RsaImport{};
        s.ram.tmp_rsa_import.written.assign(s.ram.tmp_rsa.rsa.size(), true);
        return Sw::ok;
    }
    if (cmd.p1 > 1) return Sw::bad_param;
    if (cmd.lc != 6) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    if (!user_logged_in(*t.app)) return Sw::not_logged_in;
    const std::uint16_t bits = get_u16(cmd.data.data() + 4);
    if (!supported_bits(bits)) return Sw::rsa_modulus_length;
    if (t.container->type != 0 && t.container->type != static_cast<std::uint8_t>(KeyAlg::rsa)) return Sw::key_type;
    return store_pair(key, *t.container, cmd.p1 == 1, generate(bits));
}

Response read_tmp(Key& key, const Command& cmd) {
    if (cmd.p1 != kTmpSlot || cmd.p2 != 0x01) return Sw::bad_param;
    if (cmd.lc != 2) return Sw::data_length;
    const State& s = key.state();
    if (!tmp_loaded(s, true)) return Sw::key_not_found;
    const Bytes& image = s.ram.tmp_rsa.rsa;
    const std::size_t offset = get_u16(cmd.data.data());
    const std::size_t n = cmd.le;
    if (n == 0 || offset > image.size() || n > image.size() - offset) return Sw::data_length;
    return Response::ok(Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                              image.begin() + static_cast<std::ptrdiff_t>(offset + n)));
}

// Bit length, then the modulus and exponent of an RSA key, or X and Y of an
// elliptic-curve key.
Response public_key(Key& key, const Command& cmd) {
    if (cmd.p1 > 1 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc != 4) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    const KeyPair& k = t.container->pair(cmd.p1 == 1);
    if (k.empty()) return Sw::key_not_found;
    Bytes answer;
    put_u16(answer, k.bits);
    if (k.alg == KeyAlg::rsa) {
        const RsaImageLayout l(k.bits);
        answer.insert(answer.end(), k.rsa.begin(), k.rsa.begin() + static_cast<std::ptrdiff_t>(l.private_exponent()));
    } else {
        append(answer, k.ec_x);
        append(answer, k.ec_y);
    }
    if (cmd.le < answer.size()) return Sw::buffer_too_small;
    return Response::ok(answer);
}

// P2 0x00 starts an import (bit length), P2 0x01 writes one component at its
// image offset. In a container the pair is stored once all eight are in.
Response import(Key& key, const Command& cmd) {
    const bool tmp = cmd.p1 == kTmpSlot;
    if ((!tmp && cmd.p1 > 1) || cmd.p2 > 1) return Sw::bad_param;
    State& s = key.state();
    const std::size_t head = tmp ? 0 : 4;
    Target t;
    if (!tmp) {
        t = target_of(key, cmd);
        if (t.refusal != Sw::ok) return t.refusal;
        if (!user_logged_in(*t.app)) return Sw::not_logged_in;
    }
    RsaImport& w = tmp ? s.ram.tmp_rsa_import : s.ram.rsa_import;
    const bool sign = cmd.p1 == 1;
    if (cmd.p2 == 0x00) {
        if (cmd.lc != head + 2) return Sw::data_length;
        const std::uint16_t bits = get_u16(cmd.data.data() + head);
        if (!supported_bits(bits)) return Sw::rsa_modulus_length;
        if (tmp) {
            s.ram.tmp_rsa = rsa_pair(bits, Bytes(RsaImageLayout(bits).size(), 0));
            w = RsaImport{};
            w.written.assign(s.ram.tmp_rsa.rsa.size(), false);
            return Sw::ok;
        }
        if (t.container->type != 0 && t.container->type != static_cast<std::uint8_t>(KeyAlg::rsa)) return Sw::key_type;
        // A separate import starts once per part: what came before stays.
        const bool same = w.active && w.app_id == t.app->id && w.container_id == t.container->id && w.sign == sign &&
                          w.bits == bits;
        if (!same) {
            w = RsaImport{.active = true, .app_id = t.app->id, .container_id = t.container->id, .sign = sign,
                          .bits = bits, .image = Bytes(RsaImageLayout(bits).size(), 0), .written = {}};
            w.written.assign(w.image.size(), false);
        }
        return Sw::ok;
    }

    if (cmd.lc <= head + 2) return Sw::data_length;
    if (!tmp && !(w.active && w.app_id == t.app->id && w.container_id == t.container->id && w.sign == sign))
        return Sw::bad_param;
    if (tmp && s.ram.tmp_rsa.alg != KeyAlg::rsa) return Sw::bad_param;
    const std::uint16_t bits = tmp ? s.ram.tmp_rsa.bits : w.bits;
    Bytes& image = tmp ? s.ram.tmp_rsa.rsa : w.image;
    const std::size_t offset = get_u16(cmd.data.data() + head);
    const std::size_t n = cmd.data.size() - head - 2;
    // Exactly one component, where the image has it.
    const auto parts = spans(RsaImageLayout(bits));
    if (std::none_of(parts.begin(), parts.end(), [&](const Span& p) { return p.offset == offset && p.length == n; }))
        return Sw::bad_param;
    std::copy(cmd.data.begin() + static_cast<std::ptrdiff_t>(head + 2), cmd.data.end(),
              image.begin() + static_cast<std::ptrdiff_t>(offset));
    std::fill(w.written.begin() + static_cast<std::ptrdiff_t>(offset),
              w.written.begin() + static_cast<std::ptrdiff_t>(offset + n), true);
    if (tmp || !std::all_of(w.written.begin(), w.written.end(), [](bool b) { return b; })) return Sw::ok;

    KeyPair pair = rsa_pair(bits, std::move(w.image));
    w = RsaImport{};
    if (!consistent(pair)) return Sw::import_public_key;
    return store_pair(key, *t.container, sign, std::move(pair));
}

// P1 0x01: the container's signature key unwraps a session key (PKCS#1 v1.5
// in an RSA container).
Response unwrap(Key& key, const Command& cmd) {
    if (cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc <= 8) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    if (t.container->type == 2 || t.container->type == 3) return unwrap_ecc_envelope(key, cmd);
    // The same command opens an envelope into an elliptic-curve container.
    if (t.container->type == static_cast<std::uint8_t>(KeyAlg::sm2) ||
        t.container->type == static_cast<std::uint8_t>(KeyAlg::ecc192))
        return unwrap_ecc_envelope(key, cmd);
    if (t.container->type != static_cast<std::uint8_t>(KeyAlg::rsa)) return Sw::key_not_found;
    if (!user_logged_in(*t.app)) return Sw::not_logged_in;
    const KeyPair& k = t.container->sign;
    if (k.alg != KeyAlg::rsa) return Sw::key_not_found;
    const std::uint32_t alg = get_u32(cmd.data.data() + 4);
    if (!supported_session_alg(key, alg)) return Sw::not_supported;
    Pkey pk = key_of(k, true);
    if (!pk) return Sw::key_not_found;
    std::optional<Bytes> value = rsa(pk.get(), Op::decrypt, RSA_PKCS1_PADDING, Bytes(cmd.data.begin() + 8, cmd.data.end()));
    if (!value || value->size() != kSessionKeySize) {
        if (value) crypto::cleanse(value->data(), value->size());
        return Sw::padding;
    }
    State& s = key.state();
    SessionKey sk;
    sk.id = s.new_session_key_id();
    if (sk.id == 0) return Sw::no_room;
    sk.alg = alg;
    std::copy(value->begin(), value->end(), sk.value.begin());
    crypto::cleanse(value->data(), value->size());
    sk.app_id = t.app->id;
    sk.container_id = t.container->id;
    s.ram.session_keys.push_back(sk);
    Bytes answer;
    put_u16(answer, sk.id);
    return Response::ok(answer);
}

// The enveloped pair, decrypted and unpadded; nullopt when it is not one.
std::optional<KeyPair> open_envelope(const SessionKey& sk, Bytes data) {
    if (data.empty() || data.size() % 16 != 0) return std::nullopt;
    if (sk.alg == alg::kSm4Ecb) {
        crypto::sm4_ecb(sk.value, false, data.data(), data.size());
    } else {
        // CBC from a zero IV.
        Block16 prev{};
        for (std::size_t off = 0; off < data.size(); off += 16) {
            Block16 c;
            std::copy(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + 16), c.begin());
            crypto::sm4_ecb(sk.value, false, data.data() + off, 16);
            for (std::size_t i = 0; i < 16; ++i) data[off + i] ^= prev[i];
            prev = c;
        }
    }
    const std::size_t pad = data.back();
    bool ok = pad >= 1 && pad <= 16 && data.size() == kBlobSize + pad;
    for (std::size_t i = data.size() - std::min(pad, data.size()); ok && i < data.size(); ++i) ok = data[i] == pad;
    const std::uint32_t bits = ok ? get_u32(data.data() + 4) : 0;
    std::optional<KeyPair> pair;
    if (ok && supported_bits(bits)) {
        const RsaImageLayout l(bits);
        const auto parts = spans(l);
        KeyPair k = rsa_pair(static_cast<std::uint16_t>(bits), Bytes(l.size(), 0));
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::uint8_t* src = data.data() + kBlobFields[i] + kBlobWidths[i] - parts[i].length;
            std::copy(src, src + parts[i].length, k.rsa.begin() + static_cast<std::ptrdiff_t>(parts[i].offset));
        }
        pair = std::move(k);
    }
    crypto::cleanse(data.data(), data.size());
    return pair;
}

// P2 0x00 start (total length), 0x01 a chunk at its offset, 0x02 finish: the
// session key opens the gathered data into the container's encryption pair.
Response enveloped(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 > 2) return Sw::bad_param;
    State& s = key.state();
    EnvelopedImport& e = s.ram.enveloped;
    if (cmd.p2 == 0x00) {
        if (cmd.lc != 2) return Sw::data_length;
        e = EnvelopedImport{.active = true, .total = get_u16(cmd.data.data()), .data = {}};
        return Sw::ok;
    }
    if (cmd.p2 == 0x01) {
        if (cmd.lc <= 2) return Sw::data_length;
        if (!e.active || get_u16(cmd.data.data()) != e.data.size()) return Sw::bad_param;
        if (cmd.data.size() - 2 > e.total - e.data.size()) return Sw::data_length;
        e.data.insert(e.data.end(), cmd.data.begin() + 2, cmd.data.end());
        return Sw::ok;
    }
    if (cmd.lc != 10) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    if (!e.active || e.data.size() != e.total) return Sw::bad_param;
    if (!user_logged_in(*t.app)) return Sw::not_logged_in;
    const SessionKey* sk = s.find_session_key(get_u16(cmd.data.data() + 4));
    if (sk == nullptr || sk->app_id != t.app->id || sk->container_id != t.container->id) return Sw::key_not_found;
    if (get_u32(cmd.data.data() + 6) != sk->alg) return Sw::bad_param;
    if (sk->alg != alg::kSm4Ecb && sk->alg != alg::kSm4Cbc) return Sw::not_supported;
    std::optional<KeyPair> pair = open_envelope(*sk, std::move(e.data));
    e = EnvelopedImport{};
    if (!pair) return Sw::padding;
    if (!consistent(*pair)) return Sw::import_public_key;
    return store_pair(key, *t.container, false, std::move(*pair));
}

// INS 0x58 (P1 the key pair): P2 0x00 signs with PKCS#1 v1.5 type 1 over
// the data as given, 0x01 is the raw private-key operation. INS 0x56: P2
// 0x00 decrypts PKCS#1 v1.5, 0x01 is the raw operation.
Response private_op(Key& key, const Command& cmd) {
    if (cmd.p1 > 1 || cmd.p2 > 1) return Sw::bad_param;
    if (cmd.lc <= 4) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    if (!user_logged_in(*t.app)) return Sw::not_logged_in;
    const KeyPair& k = t.container->pair(cmd.p1 == 1);
    if (k.alg != KeyAlg::rsa) return Sw::key_not_found;
    Pkey pk = key_of(k, true);
    if (!pk) return Sw::key_not_found;
    const Bytes in(cmd.data.begin() + 4, cmd.data.end());
    std::optional<Bytes> out;
    if (cmd.p2 == 0x01) {
        if (in.size() != k.bits / 8u) return Sw::data_length;
        out = raw(pk.get(), true, in);
    } else if (cmd.ins == kInsSign) {
        if (in.size() > k.bits / 8u - 11) return Sw::data_length;
        out = rsa(pk.get(), Op::sign, RSA_PKCS1_PADDING, in);
    } else {
        if (in.size() != k.bits / 8u) return Sw::data_length;
        out = rsa(pk.get(), Op::decrypt, RSA_PKCS1_PADDING, in);
        if (!out) return Sw::padding;
    }
    if (!out) return Sw::data_length;
    if (cmd.le < out->size()) return Sw::buffer_too_small;
    return Response::ok(std::move(*out));
}

// A new session key, kept on the key and given out wrapped with PKCS#1 v1.5
// under the temporary slot's public key.
Response export_session_key(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc != 8) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    State& s = key.state();
    if (!tmp_loaded(s, false)) return Sw::key_not_found;
    const std::uint32_t alg = get_u32(cmd.data.data() + 4);
    if (!supported_session_alg(key, alg)) return Sw::not_supported;
    if (cmd.le < 2 + s.ram.tmp_rsa.bits / 8u) return Sw::buffer_too_small;
    Pkey pk = key_of(s.ram.tmp_rsa, false);
    if (!pk) return Sw::import_public_key;
    SessionKey sk;
    sk.id = s.new_session_key_id();
    if (sk.id == 0) return Sw::no_room;
    sk.alg = alg;
    key.random(sk.value.data(), sk.value.size());
    std::optional<Bytes> wrapped =
        rsa(pk.get(), Op::encrypt, RSA_PKCS1_PADDING, Bytes(sk.value.begin(), sk.value.end()));
    if (!wrapped) return Sw::rsa_encrypt;
    sk.app_id = t.app->id;
    sk.container_id = t.container->id;
    s.ram.session_keys.push_back(sk);
    crypto::cleanse(sk.value.data(), sk.value.size());
    Bytes answer;
    put_u16(answer, sk.id);
    append(answer, *wrapped);
    return Response::ok(answer);
}

// The raw operations on the temporary slot: n bytes in, n bytes out.
Response raw_op(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    const bool with_private = cmd.ins == kInsRawPrivate;
    const State& s = key.state();
    if (!tmp_loaded(s, with_private)) return Sw::key_not_found;
    const std::size_t n = s.ram.tmp_rsa.bits / 8u;
    if (cmd.data.size() != n) return Sw::data_length;
    if (cmd.le < n) return Sw::buffer_too_small;
    Pkey pk = key_of(s.ram.tmp_rsa, with_private);
    if (!pk) return Sw::import_public_key;
    std::optional<Bytes> out = raw(pk.get(), with_private, cmd.data);
    if (!out) return Sw::data_length;  // not below the modulus
    return Response::ok(std::move(*out));
}

}  // namespace

void register_rsa(Dispatch& d) {
    d.add({.ins = kInsGenerate, .fn = generate_pair, .name = "generate RSA key pair"});
    d.add({.ins = kInsReadTmp, .fn = read_tmp, .name = "read temporary RSA key"});
    d.add({.ins = kInsPrivateOp, .fn = private_op, .name = "RSA private-key operation"});
    d.add({.ins = kInsSign, .fn = private_op, .name = "RSA sign"});
    d.add({.ins = kInsExportSessionKey, .fn = export_session_key, .name = "RSA export session key"});
    d.add({.ins = kInsEnveloped, .fn = enveloped, .name = "RSA enveloped import"});
    d.add({.ins = kInsPublicKey, .fn = public_key, .name = "export public key"});
    d.add({.ins = kInsUnwrap, .fn = unwrap, .name = "unwrap session key", .p1 = 0x01});
    d.add({.ins = kInsImport,
           .fn = import,
           .name = "RSA key import",
           .redact = [](const Command& wire, std::vector<bool>& secret) {
               // Component writes past the public key carry private components.
               const std::size_t head = wire.p1 == kTmpSlot ? 0 : 4;
               if (wire.p2 != 0x01 || wire.data.size() < head + 2) return;
               const std::size_t offset = get_u16(wire.data.data() + head);
               if (offset <= 256 && wire.data.size() - head - 2 == 4) return;  // the public exponent
               if (offset == 0) return;                                         // the modulus
               for (std::size_t i = head + 2; i < secret.size(); ++i) secret[i] = true;
           }});
    d.add({.ins = kInsRawPrivate, .fn = raw_op, .name = "RSA raw private-key operation"});
    d.add({.ins = kInsRawPublic, .fn = raw_op, .name = "RSA raw public-key operation"});
}

}  // namespace vkey
