// Elliptic-curve keys: SM2 and P-192 key pairs in containers and outside,
// the temporary ECC slot, signatures, encryption, session-key export, the
// enveloped import of an encryption pair, the SM2 key exchange and ECDH.
// A container of type 2 holds SM2 pairs, one of type 3 P-192 pairs. Using a
// container's private key needs the user PIN of its application; the
// temporary slot holds the caller's own key and needs none.
#include <algorithm>
#include <cstring>

#include "vkey/cmd_sm2.h"
#include "vkey/cmd_application.h"
#include "vkey/dispatch.h"
#include "vkey/ecc.h"
#include "vkey/key.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsGenerate = 0x70;
constexpr std::uint8_t kInsImport = 0x72;  // P1 0x00: encryption pair; P1 0x80: temporary slot
constexpr std::uint8_t kInsSign = 0x74;
constexpr std::uint8_t kInsVerify = 0x76;
constexpr std::uint8_t kInsExportSessionKey = 0x78;
constexpr std::uint8_t kInsEncrypt = 0x7A;
constexpr std::uint8_t kInsDecrypt = 0x7C;
constexpr std::uint8_t kInsExtSign = 0x7E;
constexpr std::uint8_t kInsAgreementStart = 0x82;
constexpr std::uint8_t kInsAgreementRespond = 0x84;
constexpr std::uint8_t kInsAgreementFinish = 0x86;
constexpr std::uint8_t kInsEcdh = 0xA8;

constexpr std::size_t kSessionKeyLen = 16;
constexpr std::size_t kSm2Hash = 32;
constexpr std::uint8_t kPointUncompressed = 0x04;  // the answer byte before C1
constexpr std::uint16_t kPrivateKeyWord = 0x0040;
constexpr std::uint32_t kEnvelopeVersion = 1;
constexpr std::size_t kMaxAgreements = 16;
constexpr std::size_t kMaxEcdsaDigest = 64;

using ecc::Curve;

std::optional<Curve> curve_of_p2(std::uint8_t p2) {
    if (p2 == 0) return Curve::sm2;
    if (p2 == 1) return Curve::p192;
    return std::nullopt;
}

std::uint8_t container_type(Curve c) { return c == Curve::sm2 ? 2 : 3; }

bool session_alg_ok(const Key& key, std::uint32_t a) {
    const bool sm4 = a == alg::kSm4Ecb || a == alg::kSm4Cbc || a == alg::kSm4Cfb || a == alg::kSm4Ofb ||
                     a == alg::kSm4Mac;
    return sm4 && (key.config().alg_sym_cap & a) == a;
}

std::uint16_t store_session_key(Key& key, std::uint32_t a, const std::uint8_t* value, std::uint16_t app_id,
                                std::uint16_t container_id) {
    SessionKey k;
    k.id = key.state().new_session_key_id();
    k.alg = a;
    std::memcpy(k.value.data(), value, kSessionKeyLen);
    k.app_id = app_id;
    k.container_id = container_id;
    key.state().ram.session_keys.push_back(k);
    crypto::cleanse(k.value.data(), k.value.size());
    return k.id;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// A digest the curve signs: SM2 takes e, 32 bytes; ECDSA any digest up to 64 bytes.
bool digest_ok(Curve c, std::size_t len) {
    return c == Curve::sm2 ? len == 32 : len >= 1 && len <= kMaxEcdsaDigest;
}

// An answer the command's Le has room for.
Response answer_within(const Command& cmd, Bytes data) {
    if (data.size() > cmd.le) return Sw::buffer_too_small;
    return Response::ok(std::move(data));
}

// A public key read from a wire public key (bit length, X, Y); SM2 only.
std::optional<KeyPair> read_wire_sm2(Reader& r) {
    const std::uint16_t b = r.u16();
    if (!r.ok() || b != ecc::bits(Curve::sm2)) return std::nullopt;
    KeyPair k;
    k.alg = KeyAlg::sm2;
    k.bits = b;
    k.ec_x = r.bytes(32);
    k.ec_y = r.bytes(32);
    if (!r.ok() || !ecc::on_curve(Curve::sm2, k.ec_x, k.ec_y)) return std::nullopt;
    return k;
}

void put_wire(Bytes& out, const KeyPair& k) {
    put_u16(out, k.bits);
    append(out, k.ec_x);
    append(out, k.ec_y);
}

// The container's SM2 encryption pair, which the key exchange uses.
Sw exchange_pair(const Container& c) {
    if (c.type != 2) return Sw::key_type;
    if (c.enc.alg != KeyAlg::sm2) return Sw::key_not_found;
    return Sw::ok;
}

// K = KDF(x || y || ZA || ZB, 16): the agreed session key.
Bytes agreed_key(const Bytes& point, const Bytes& za, const Bytes& zb) {
    Bytes in = point;
    append(in, za);
    append(in, zb);
    Bytes k = ecc::sm2_kdf(in, kSessionKeyLen);
    crypto::cleanse(in.data(), in.size());
    return k;
}

// ------------------------------------------------------------ key pairs

Response generate(Key& key, const Command& cmd) {
    const auto curve = curve_of_p2(cmd.p2);
    if (!curve || (cmd.p1 != 0x00 && cmd.p1 != 0x80)) return Sw::bad_param;
    const std::size_t n = ecc::value_len(*curve);
    if (cmd.p1 == 0x80) {
        if (cmd.lc != 2) return Sw::data_length;
        if (get_u16(cmd.data.data()) != ecc::bits(*curve)) return Sw::bad_param;
        KeyPair k = ecc::generate(*curve);
        Bytes out = k.ec_x;
        append(out, k.ec_y);
        append(out, k.ec_private);
        crypto::cleanse(k.ec_private.data(), k.ec_private.size());
        Response resp = answer_within(cmd, out);
        crypto::cleanse(out.data(), out.size());
        return resp;
    }
    if (cmd.lc != 6) return Sw::data_length;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    if (get_u16(cmd.data.data() + 4) != ecc::bits(*curve)) return Sw::bad_param;
    Container& c = *t.container;
    if (c.type != 0 && c.type != container_type(*curve)) return Sw::key_type;
    // The 192-bit curve's answer carries four bytes after X and Y.
    const std::size_t answer_len = *curve == Curve::sm2 ? 2 * n : 2 * n + 4;
    if (cmd.le < answer_len) return Sw::buffer_too_small;
    c.sign = ecc::generate(*curve);
    c.type = container_type(*curve);
    key.changed();
    Bytes out = c.sign.ec_x;
    append(out, c.sign.ec_y);
    out.resize(answer_len, 0);
    return Response::ok(out);
}

}  // namespace

Response unwrap_ecc_envelope(Key& key, const Command& cmd) {
    if (cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc < 8) return Sw::data_length;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    const std::uint32_t a = get_u32(cmd.data.data() + 4);
    if (!session_alg_ok(key, a)) return Sw::not_supported;
    const Container& c = *t.container;
    const auto curve = ecc::curve_of(c.sign);
    if (!curve) return c.sign.empty() ? Sw::key_not_found : Sw::not_supported;
    const Bytes part = slice(cmd.data, 8, cmd.data.size() - 8);
    std::optional<Bytes> value;
    if (*curve == Curve::sm2) {
        if (part.size() <= 64 + kSm2Hash) return Sw::data_length;
        ecc::Sm2Cipher ct{slice(part, 0, 64), slice(part, 64, kSm2Hash), slice(part, 64 + kSm2Hash, part.size() - 96)};
        value = ecc::sm2_decrypt(c.sign, ct);
        if (!value) return Sw::hash_mismatch;
        if (value->size() != kSessionKeyLen) {
            crypto::cleanse(value->data(), value->size());
            return Sw::data_length;
        }
    } else {
        if (part.size() != 2 * ecc::kP192Block) return Sw::data_length;
        value = ecc::p192_decrypt(c.sign, part);
        if (!value) return Sw::hash_mismatch;
        const bool padded = std::all_of(value->begin() + kSessionKeyLen, value->end(), [](std::uint8_t v) { return v == 0; });
        if (!padded) {
            crypto::cleanse(value->data(), value->size());
            return Sw::padding;
        }
    }
    Bytes out;
    put_u16(out, store_session_key(key, a, value->data(), t.app->id, c.id));
    crypto::cleanse(value->data(), value->size());
    return answer_within(cmd, out);
}

namespace {

// The encryption pair of an enveloped import: the 64-byte private-key field
// (the value in the placement of its curve, zeros before it) SM4-ECB
// encrypted under the session key the unwrap made.
Response import_encryption_pair(Key& key, const Command& cmd) {
    const auto curve = curve_of_p2(cmd.p2);
    if (!curve) return Sw::bad_param;
    const std::size_t n = ecc::value_len(*curve);
    if (cmd.lc != 2 * n + 80) return Sw::data_length;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    Reader r(cmd.data);
    r.u16();
    r.u16();
    const std::uint32_t version = r.u32(), a = r.u32();
    const std::uint16_t key_id = r.u16(), b = r.u16();
    Bytes wrapped = r.bytes(64);
    KeyPair pub;
    pub.ec_x = r.bytes(n);
    pub.ec_y = r.bytes(n);
    if (version != kEnvelopeVersion || b != ecc::bits(*curve)) return Sw::bad_param;
    Container& c = *t.container;
    if (c.type != container_type(*curve)) return Sw::key_type;
    const SessionKey* sk = key.state().find_session_key(key_id);
    if (sk == nullptr || sk->app_id != t.app->id || sk->container_id != c.id) return Sw::key_not_found;
    if (a != alg::kSm4Ecb || sk->alg != a) return Sw::not_supported;

    crypto::sm4_ecb(sk->value, false, wrapped.data(), wrapped.size());
    const std::size_t at = *curve == Curve::sm2 ? 32 : 64 - n;
    const bool clean = std::all_of(wrapped.begin(), wrapped.begin() + static_cast<std::ptrdiff_t>(at),
                                   [](std::uint8_t v) { return v == 0; });
    std::optional<KeyPair> pair;
    if (clean) pair = ecc::from_private(*curve, slice(wrapped, at, n));
    crypto::cleanse(wrapped.data(), wrapped.size());
    if (!pair) return Sw::padding;
    if (pair->ec_x != pub.ec_x || pair->ec_y != pub.ec_y) {
        crypto::cleanse(pair->ec_private.data(), pair->ec_private.size());
        return Sw::import_public_key;
    }
    c.enc = std::move(*pair);
    key.changed();
    return Sw::ok;
}

// ------------------------------------------------------------ temporary slot

Response load_temporary(Key& key, const Command& cmd) {
    const auto curve = curve_of_p2(cmd.p2);
    if (!curve) return Sw::bad_param;
    const std::size_t n = ecc::value_len(*curve);
    if (cmd.lc < 4) return Sw::data_length;
    Reader r(cmd.data);
    const std::uint16_t b = r.u16(), word = r.u16();
    if (b != ecc::bits(*curve)) return Sw::bad_param;
    KeyPair& slot = key.state().ram.tmp_ecc;
    if (word == 0x0000) {
        if (cmd.lc != 2 * n + 4) return Sw::data_length;
        KeyPair k;
        k.alg = ecc::key_alg(*curve);
        k.bits = b;
        k.ec_x = r.bytes(n);
        k.ec_y = r.bytes(n);
        if (!ecc::on_curve(*curve, k.ec_x, k.ec_y)) return Sw::import_public_key;
        crypto::cleanse(slot.ec_private.data(), slot.ec_private.size());
        slot = std::move(k);
        return Sw::ok;
    }
    if (word != kPrivateKeyWord) return Sw::bad_param;
    if (cmd.lc != 36) return Sw::data_length;
    Bytes field = r.bytes(32);
    // The 192-bit value comes first, then zeros to fill the 32 bytes.
    const bool clean = std::all_of(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(),
                                   [](std::uint8_t v) { return v == 0; });
    std::optional<KeyPair> k;
    if (clean) k = ecc::from_private(*curve, slice(field, 0, n));
    crypto::cleanse(field.data(), field.size());
    if (!k) return Sw::key_type;
    crypto::cleanse(slot.ec_private.data(), slot.ec_private.size());
    slot = std::move(*k);
    return Sw::ok;
}

// The temporary slot's key, with its private half when asked for.
const KeyPair* temporary(Key& key, bool needs_private) {
    const KeyPair& k = key.state().ram.tmp_ecc;
    if (!ecc::curve_of(k) || (needs_private && k.ec_private.empty())) return nullptr;
    return &k;
}

// ------------------------------------------------------------ operations

Response sign(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    const KeyPair& k = t.container->sign;
    const auto curve = ecc::curve_of(k);
    if (!curve) return k.empty() ? Sw::key_not_found : Sw::key_type;
    const Bytes digest = slice(cmd.data, 4, cmd.data.size() - 4);
    if (!digest_ok(*curve, digest.size())) return Sw::data_length;
    return answer_within(cmd, ecc::sign(*curve, k, digest));
}

Response verify(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    const KeyPair* k = temporary(key, false);
    if (k == nullptr) return Sw::key_not_found;
    const Curve curve = *ecc::curve_of(*k);
    const std::size_t n = ecc::value_len(curve);
    if (cmd.data.size() <= 2 * n) return Sw::data_length;
    const std::size_t len = cmd.data.size() - 2 * n;
    if (!digest_ok(curve, len)) return Sw::data_length;
    const bool good = ecc::verify(curve, *k, slice(cmd.data, 0, len), slice(cmd.data, len, 2 * n));
    return good ? Sw::ok : Sw::hash_mismatch;
}

// A fresh session key in the container, encrypted for the temporary slot's
// public key: SM2 as 04 C1 C3 C2; P-192 as R and C of the key padded to 48 bytes.
Response export_session_key(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc != 8) return Sw::data_length;
    Target t = target_of(key, cmd, false);
    if (t.refusal != Sw::ok) return t.refusal;
    const std::uint32_t a = get_u32(cmd.data.data() + 4);
    if (!session_alg_ok(key, a)) return Sw::not_supported;
    const KeyPair* pub = temporary(key, false);
    if (pub == nullptr) return Sw::key_not_found;
    const Curve curve = *ecc::curve_of(*pub);
    Bytes value(curve == Curve::sm2 ? kSessionKeyLen : ecc::kP192Block, 0);
    key.random(value.data(), kSessionKeyLen);
    Bytes body;
    if (curve == Curve::sm2) {
        const ecc::Sm2Cipher c = ecc::sm2_encrypt(*pub, value);
        body.push_back(kPointUncompressed);
        append(body, c.c1);
        append(body, c.c3);
        append(body, c.c2);
    } else {
        body = ecc::p192_encrypt(*pub, value);
    }
    if (body.size() + 2 > cmd.le) {
        crypto::cleanse(value.data(), value.size());
        return Sw::buffer_too_small;
    }
    Bytes out;
    put_u16(out, store_session_key(key, a, value.data(), t.app->id, t.container->id));
    crypto::cleanse(value.data(), value.size());
    append(out, body);
    return Response::ok(out);
}

Response encrypt(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    const KeyPair* pub = temporary(key, false);
    if (pub == nullptr) return Sw::key_not_found;
    if (ecc::curve_of(*pub) == Curve::p192) {
        if (cmd.data.size() != ecc::kP192Block) return Sw::data_length;
        return answer_within(cmd, ecc::p192_encrypt(*pub, cmd.data));
    }
    if (cmd.data.empty()) return Sw::data_length;
    const ecc::Sm2Cipher c = ecc::sm2_encrypt(*pub, cmd.data);
    Bytes out{kPointUncompressed};
    append(out, c.c1);
    append(out, c.c3);
    append(out, c.c2);
    return answer_within(cmd, out);
}

Response decrypt(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    const KeyPair* k = temporary(key, true);
    if (k == nullptr) return Sw::key_not_found;
    std::optional<Bytes> plain;
    if (ecc::curve_of(*k) == Curve::p192) {
        if (cmd.data.size() != 2 * ecc::kP192Block) return Sw::data_length;
        plain = ecc::p192_decrypt(*k, cmd.data);
    } else {
        if (cmd.data.size() <= 64 + kSm2Hash) return Sw::data_length;
        const std::size_t len = cmd.data.size() - 64 - kSm2Hash;
        plain = ecc::sm2_decrypt(*k, {slice(cmd.data, 0, 64), slice(cmd.data, 64, kSm2Hash), slice(cmd.data, 96, len)});
    }
    if (!plain) return Sw::hash_mismatch;
    Response resp = answer_within(cmd, *plain);
    crypto::cleanse(plain->data(), plain->size());
    return resp;
}

Response ext_sign(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    const KeyPair* k = temporary(key, true);
    if (k == nullptr) return Sw::key_not_found;
    const Curve curve = *ecc::curve_of(*k);
    if (!digest_ok(curve, cmd.data.size())) return Sw::data_length;
    return answer_within(cmd, ecc::sign(curve, *k, cmd.data));
}

// ------------------------------------------------------------ key exchange

Response agreement_start(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    Reader r(cmd.data);
    r.u16();
    r.u16();
    const std::uint32_t a = r.u32(), id_len = r.u32();
    if (!r.ok() || id_len != r.remaining()) return Sw::data_length;
    const Bytes id = r.rest();
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    if (Sw s = exchange_pair(*t.container); s != Sw::ok) return s;
    if (!session_alg_ok(key, a)) return Sw::not_supported;
    if (cmd.le < 70) return Sw::buffer_too_small;

    auto& ram = key.state().ram;
    Agreement ag;
    do {
        ag.id = ram.next_agreement_id++;
    } while (ag.id == 0 || std::any_of(ram.agreements.begin(), ram.agreements.end(),
                                       [&](const Agreement& x) { return x.id == ag.id; }));
    ag.app_id = t.app->id;
    ag.container_id = t.container->id;
    ag.alg = a;
    ag.sponsor_id = id;
    ag.temp = ecc::generate(Curve::sm2);
    // Agreements never finished would pile up; the oldest go first.
    if (ram.agreements.size() >= kMaxAgreements) ram.agreements.erase(ram.agreements.begin());
    Bytes out;
    put_wire(out, ag.temp);
    put_u32(out, ag.id);
    ram.agreements.push_back(std::move(ag));
    return Response::ok(out);
}

Response agreement_respond(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    Reader r(cmd.data);
    r.u16();
    r.u16();
    const std::uint32_t a = r.u32();
    const auto sponsor = read_wire_sm2(r);
    const auto sponsor_temp = read_wire_sm2(r);
    const std::uint32_t sponsor_id_len = r.u32();
    const Bytes sponsor_id = r.bytes(r.ok() && sponsor_id_len <= r.remaining() ? sponsor_id_len : r.remaining() + 1);
    const std::uint32_t id_len = r.u32();
    if (!r.ok() || id_len != r.remaining()) return Sw::data_length;
    const Bytes id = r.rest();
    if (!sponsor || !sponsor_temp) return Sw::import_public_key;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    if (Sw s = exchange_pair(*t.container); s != Sw::ok) return s;
    if (!session_alg_ok(key, a)) return Sw::not_supported;
    if (cmd.le < 68) return Sw::buffer_too_small;

    const KeyPair& own = t.container->enc;
    KeyPair temp = ecc::generate(Curve::sm2);
    const auto v = ecc::sm2_exchange_point(own, temp, *sponsor, *sponsor_temp);
    if (!v) return Sw::failed;
    Bytes k = agreed_key(*v, ecc::sm2_z(sponsor_id, *sponsor), ecc::sm2_z(id, own));
    Bytes out;
    put_wire(out, temp);
    put_u16(out, store_session_key(key, a, k.data(), t.app->id, t.container->id));
    crypto::cleanse(k.data(), k.size());
    crypto::cleanse(temp.ec_private.data(), temp.ec_private.size());
    return Response::ok(out);
}

Response agreement_finish(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    Reader r(cmd.data);
    r.u16();
    r.u16();
    const std::uint32_t agreement_id = r.u32();
    const auto responder = read_wire_sm2(r);
    const auto responder_temp = read_wire_sm2(r);
    const std::uint32_t id_len = r.u32();
    if (!r.ok() || id_len != r.remaining()) return Sw::data_length;
    const Bytes id = r.rest();
    if (!responder || !responder_temp) return Sw::import_public_key;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    if (Sw s = exchange_pair(*t.container); s != Sw::ok) return s;
    auto& ags = key.state().ram.agreements;
    const auto it = std::find_if(ags.begin(), ags.end(), [&](const Agreement& x) {
        return x.id == agreement_id && x.app_id == t.app->id && x.container_id == t.container->id;
    });
    if (it == ags.end()) return Sw::key_not_found;
    if (cmd.le < 2) return Sw::buffer_too_small;

    const KeyPair& own = t.container->enc;
    const auto u = ecc::sm2_exchange_point(own, it->temp, *responder, *responder_temp);
    if (!u) return Sw::failed;
    Bytes k = agreed_key(*u, ecc::sm2_z(it->sponsor_id, own), ecc::sm2_z(id, *responder));
    Bytes out;
    put_u16(out, store_session_key(key, it->alg, k.data(), t.app->id, t.container->id));
    crypto::cleanse(k.data(), k.size());
    return Response::ok(out);
}

// X || Y of d * Q on P-192.
Response ecdh(Key&, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 1) return Sw::bad_param;
    constexpr std::size_t n = 24;
    if (cmd.lc != 3 * n + 4) return Sw::data_length;
    Reader r(cmd.data);
    const std::uint16_t qb = r.u16();
    const Bytes qx = r.bytes(n), qy = r.bytes(n);
    const std::uint16_t db = r.u16();
    Bytes d = r.bytes(n);
    if (qb != 192 || db != 192) return Sw::bad_param;
    if (!ecc::on_curve(Curve::p192, qx, qy)) return Sw::import_public_key;
    auto shared = ecc::p192_ecdh(d, qx, qy);
    crypto::cleanse(d.data(), d.size());
    if (!shared) return Sw::key_type;
    Response resp = answer_within(cmd, *shared);
    crypto::cleanse(shared->data(), shared->size());
    return resp;
}

// A private key loaded into the temporary slot: the 32-byte field after the word 0x0040.
void redact_private_load(const Command& wire, std::vector<bool>& secret) {
    if (wire.data.size() >= 4 && get_u16(wire.data.data() + 2) == kPrivateKeyWord) {
        for (std::size_t i = 4; i < secret.size() && i < 36; ++i) secret[i] = true;
    }
}

}  // namespace

void register_sm2(Dispatch& d) {
    d.add({.ins = kInsGenerate, .fn = generate, .name = "generate ECC key pair"});
    d.add({.ins = kInsImport, .fn = import_encryption_pair, .name = "import ECC encryption pair", .p1 = 0x00});
    d.add({.ins = kInsImport, .fn = load_temporary, .name = "load temporary ECC key", .p1 = 0x80,
           .redact = redact_private_load});
    d.add({.ins = kInsSign, .fn = sign, .name = "ECC sign"});
    d.add({.ins = kInsVerify, .fn = verify, .name = "ECC verify"});
    d.add({.ins = kInsExportSessionKey, .fn = export_session_key, .name = "ECC export session key"});
    d.add({.ins = kInsEncrypt, .fn = encrypt, .name = "ECC encrypt"});
    d.add({.ins = kInsDecrypt, .fn = decrypt, .name = "ECC decrypt"});
    d.add({.ins = kInsExtSign, .fn = ext_sign, .name = "ECC sign with the temporary key"});
    d.add({.ins = kInsAgreementStart, .fn = agreement_start, .name = "agreement start"});
    d.add({.ins = kInsAgreementRespond, .fn = agreement_respond, .name = "responder agreement"});
    d.add({.ins = kInsAgreementFinish, .fn = agreement_finish, .name = "sponsor agreement key"});
    d.add({.ins = kInsEcdh, .fn = ecdh, .name = "ECDH", .redact = redact_bytes(52, 24)});
}

}  // namespace vkey
