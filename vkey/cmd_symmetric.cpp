// The key's symmetric commands: session keys set in plain or unwrapped with a
// container's encryption key pair, SM4 block encryption and decryption, the
// digests (SM3 with the signer's Z, SHA-1, SHA-256) and the SM4 CBC-MAC.
// The key holds one cipher operation, one digest and one MAC at a time.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "vkey/crypto.h"
#include "vkey/dispatch.h"
#include "vkey/ecc.h"
#include "vkey/key.h"
#include "vkey/virtual_key.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsImportSessionKey = 0xA0;
constexpr std::uint8_t kInsSetSessionKey = 0xA2;
constexpr std::uint8_t kInsEncrypt = 0xA6;
constexpr std::uint8_t kInsDecrypt = 0xAE;
constexpr std::uint8_t kInsDigest = 0xB6;
constexpr std::uint8_t kInsMac = 0xBE;

// P2 selects the step of a streamed command: start sets the operation up in the key's RAM state,
// data feeds it, finish ends it.
constexpr std::uint8_t kP2Start = 0x00, kP2Data = 0x01, kP2Finish = 0x02;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kParamSize = 44;  // BLOCKCIPHERPARAM: IV[32], IVLen, PaddingType, FeedBitLen
// A start carries the key id (2), the algorithm (4) and the parameter block (32 + 3 * 4 = 44), so
// 50 bytes; the cipher and the MAC share this layout.
constexpr std::size_t kStartSize = 2 + 4 + kParamSize;
constexpr std::size_t kSm2Len = 32;

// ------------------------------------------------------------ OpenSSL helpers

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Clears the number before freeing it, because most of the numbers held this way are private key
// components.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads n bytes as an unsigned big-endian number; leading zero bytes are harmless, so fixed-width
// fields can be passed as they are.
Bn bn(const std::uint8_t* p, std::size_t n) {
    Bn b(BN_bin2bn(p, static_cast<int>(n), nullptr));
    if (!b) throw crypto::CryptoError("BN_bin2bn failed");
    return b;
}

// Builds a key pair of the named type from the parameters gathered in bld. The builder refers to
// the pushed BIGNUMs until OSSL_PARAM_BLD_to_param runs here, so the caller must keep them alive
// across this call.
Pkey pkey_from(const char* type, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* k = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        throw crypto::CryptoError(std::string(type) + " key from components failed");
    }
    return Pkey(k);
}

// Cuts the key image into its components at the offsets RsaImageLayout gives for this key size and
// hands all eight to OpenSSL, CRT values included. The size check comes first because the offsets
// are then used without further bounds checks.
Pkey rsa_private_key(const KeyPair& kp) {
    const RsaImageLayout l(kp.bits);
    if (kp.rsa.size() < l.size()) throw crypto::CryptoError("RSA key image too short");
    const std::uint8_t* img = kp.rsa.data();
    Bn n = bn(img + l.modulus(), l.n), e = bn(img + l.public_exponent(), 4), d = bn(img + l.private_exponent(), l.n);
    Bn p = bn(img + l.prime1(), l.h), q = bn(img + l.prime2(), l.h);
    Bn dp = bn(img + l.prime1_exponent(), l.h), dq = bn(img + l.prime2_exponent(), l.h);
    Bn qi = bn(img + l.coefficient(), l.h);
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qi.get()) != 1) {
        throw crypto::CryptoError("RSA parameters failed");
    }
    return pkey_from("RSA", bld.get());
}

// nullopt when the cipher does not decrypt under the key (a refusal, not a fault).
std::optional<Bytes> rsa_pkcs1_decrypt(EVP_PKEY* key, const Bytes& in) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        throw crypto::CryptoError("RSA decrypt init failed");
    }
    // The first call gives only an upper bound for the plaintext, the second the real length. With
    // a 2048-bit key and a wrapped session key, n goes from 256 down to 16, hence the resize at
    // the end.
    std::size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1) return std::nullopt;
    Bytes out(n);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) {
        // A failed decryption may have left partial plaintext in the buffer.
        crypto::cleanse(out.data(), out.size());
        return std::nullopt;
    }
    out.resize(n);
    return out;
}

// ------------------------------------------------------------ session keys

bool is_sm4(std::uint32_t alg) {
    return alg == alg::kSm4Ecb || alg == alg::kSm4Cbc || alg == alg::kSm4Cfb || alg == alg::kSm4Ofb ||
           alg == alg::kSm4Mac;
}

// The exact match has to come with the mask test, because the SM4 identifiers share bit 0x400: a
// bare 0x400, or 0, would pass the mask alone. Comparing with alg rather than with nonzero matters
// for the same reason: a key offering only 0x401 gives 0x400 for 0x402 and is refused.
bool key_has(const Key& key, std::uint32_t alg) { return is_sm4(alg) && (key.config().alg_sym_cap & alg) == alg; }

// Stores a 16-byte key under a new id and answers that id in two bytes, which is why both callers
// insist on an Le of 2. value must point to at least 16 bytes; the caller stays responsible for
// wiping it.
Response new_session_key(Key& key, std::uint32_t alg, const std::uint8_t* value, std::uint16_t app_id,
                         std::uint16_t container_id) {
    SessionKey k;
    k.id = key.state().new_session_key_id();
    // Id 0 means that no id could be given out, so it never names a stored key.
    if (k.id == 0) return Sw::no_room;
    k.alg = alg;
    std::memcpy(k.value.data(), value, kBlock);
    k.app_id = app_id;
    k.container_id = container_id;
    key.state().ram.session_keys.push_back(k);
    // The list now holds its own copy, so the local one is wiped; the id is then read back from
    // the stored entry.
    crypto::cleanse(k.value.data(), k.value.size());
    Bytes answer;
    put_u16(answer, key.state().ram.session_keys.back().id);
    return Response::ok(answer);
}

Response set_session_key(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0 || cmd.le != 2) return Sw::bad_param;
    // The data is the algorithm (4) followed by the key (16), exactly 20 bytes; this is what makes
    // the fixed offset 4 below valid.
    if (cmd.lc != 4 + kBlock) return Sw::data_length;
    Reader r(cmd.data);
    const std::uint32_t alg = r.u32();
    if (!key_has(key, alg)) return Sw::not_supported;
    // A plain key belongs to no application or container, so both ids are stored as 0.
    return new_session_key(key, alg, cmd.data.data() + 4, 0, 0);
}

// Unwraps with the container's encryption key pair: RSA PKCS#1 v1.5, or SM2
// with the cipher as X (32), Y (32), HASH (32), C2.
Response import_session_key(Key& key, const Command& cmd) {
    if (cmd.p2 != 0 || cmd.le != 2) return Sw::bad_param;
    Reader r(cmd.data);
    const std::uint16_t app_id = r.u16(), container_id = r.u16();
    const std::uint32_t alg = r.u32();
    const Bytes wrapped = r.rest();
    // One check after all the reads covers the 8-byte head of application id, container id and
    // algorithm; the length of the wrapped key is judged later, per key type.
    if (!r.ok()) return Sw::data_length;
    Application* app = key.state().find_app(app_id);
    if (app == nullptr) return Sw::app_not_found;
    Container* c = app->find_container(container_id);
    if (c == nullptr) return Sw::file_not_found;
    if (!key_has(key, alg)) return Sw::not_supported;
    // Using a private key needs the user's PIN.
    if (!app->ram.logged_in[user_pin]) return Sw::not_logged_in;
    const KeyPair& kp = c->enc;
    std::optional<Bytes> value;
    if (c->type == 1 && kp.alg == KeyAlg::rsa) {
        // The cipher must be exactly as long as the modulus, for example 256 bytes for a 2048-bit
        // key.
        if (wrapped.size() != kp.bits / 8u) return Sw::data_length;
        Pkey k = rsa_private_key(kp);
        value = rsa_pkcs1_decrypt(k.get(), wrapped);
        if (!value) return Sw::padding;
    } else if (c->type == 2 && kp.alg == KeyAlg::sm2) {
        // The fixed part takes 96 bytes and C2 must hold at least one more. A wrapped 16-byte key
        // therefore arrives as 112 bytes: 0 to 63 are the point, 64 to 95 the hash and 96 to 111
        // C2.
        if (wrapped.size() <= 3 * kSm2Len) return Sw::data_length;
        ecc::Sm2Cipher cipher;
        cipher.c1.assign(wrapped.begin(), wrapped.begin() + 2 * kSm2Len);
        cipher.c3.assign(wrapped.begin() + 2 * kSm2Len, wrapped.begin() + 3 * kSm2Len);
        cipher.c2.assign(wrapped.begin() + 3 * kSm2Len, wrapped.end());
        value = ecc::sm2_decrypt(kp, cipher);
        // An SM2 decryption that yields no value is answered as a hash mismatch, while its RSA
        // counterpart is answered as a padding error.
        if (!value) return Sw::hash_mismatch;
    } else if (kp.empty()) {
        return Sw::key_not_found;
    } else {
        return Sw::not_supported;
    }
    // Whatever came out must be exactly one SM4 key. The answer is built before the wipe, since
    // new_session_key copies from value, and the wipe runs for a wrong length too.
    const bool sized = value->size() == kBlock;
    Response resp = sized ? new_session_key(key, alg, value->data(), app_id, container_id) : Response(Sw::data_length);
    crypto::cleanse(value->data(), value->size());
    return resp;
}

// ------------------------------------------------------------ block cipher

const char* cipher_name(std::uint32_t alg) {
    switch (alg) {
        case alg::kSm4Ecb: return "SM4-ECB";
        case alg::kSm4Cbc: return "SM4-CBC";
        case alg::kSm4Cfb: return "SM4-CFB";
        case alg::kSm4Ofb: return "SM4-OFB";
        default: return nullptr;
    }
}

// Wipes the key copy before the reset, then returns the operation to its default state; used at a
// finish and ahead of each new start.
void end_cipher(CipherOp& op) {
    crypto::cleanse(op.key.data(), op.key.size());
    op = CipherOp{};
}

// Checks and records the parameters; no cipher runs until data arrives. A wrong Le or length is
// refused before the old operation is touched, but every later refusal leaves no operation in
// progress.
Response cipher_start(Key& key, const Command& cmd, CipherOp::Dir dir) {
    if (cmd.le != 0) return Sw::bad_param;
    if (cmd.lc != kStartSize) return Sw::data_length;
    Reader r(cmd.data);
    const std::uint16_t key_id = r.u16();
    const std::uint32_t alg = r.u32();
    const Bytes iv = r.bytes(32);
    const std::uint32_t iv_len = r.u32(), padding = r.u32(), feed_bits = r.u32();
    CipherOp& op = key.state().ram.cipher;
    end_cipher(op);  // a start replaces whatever was in progress
    const SessionKey* k = key.state().find_session_key(key_id);
    if (k == nullptr) return Sw::key_not_found;
    if (cipher_name(alg) == nullptr || !key_has(key, alg)) return Sw::not_supported;
    // A session key works only with the algorithm it was set or imported for.
    if (alg != k->alg) return Sw::key_type;
    // ECB ignores the IV. The other modes need exactly 16 bytes, taken from the front of the
    // 32-byte field.
    if (alg != alg::kSm4Ecb && iv_len != kBlock) return Sw::bad_param;
    // CFB runs with 128-bit feedback only; 0 asks for the default.
    if (alg == alg::kSm4Cfb && feed_bits != 0 && feed_bits != 128) return Sw::not_supported;
    op.dir = dir;
    op.key_id = key_id;
    op.alg = alg;
    // The operation keeps its own copy of the key, so the data steps do not look the session key
    // up again.
    op.key = k->value;
    op.iv.assign(iv.begin(), iv.begin() + kBlock);
    op.padding = padding;
    op.feed_bits = feed_bits;
    return Sw::ok;
}

// Runs the operation over whole blocks and carries the chaining value on.
Bytes cipher_run(CipherOp& op, const Bytes& in) {
    const bool enc = op.dir == CipherOp::Dir::encrypt;
    Bytes out(in.size());
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(cipher_name(op.alg));
    // With padding off, the update returns every block at once and no final call is needed; with
    // it on, a decryption would hold back the last block and the length check would fail.
    int len = 0;
    if (!ctx || cipher == nullptr ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, op.key.data(), op.alg == alg::kSm4Ecb ? nullptr : op.iv.data(),
                          enc ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
        static_cast<std::size_t>(len) != in.size()) {
        throw crypto::CryptoError("SM4 block operation failed");
    }
    // Offset of the last block: for 48 bytes in, bytes 32 to 47 supply the next IV.
    const std::size_t last = in.size() - kBlock;
    switch (op.alg) {
        case alg::kSm4Cbc:
        case alg::kSm4Cfb:
            // The next IV is the last ciphertext block.
            std::copy_n((enc ? out : in).begin() + static_cast<std::ptrdiff_t>(last), kBlock, op.iv.begin());
            break;
        case alg::kSm4Ofb:
            // The next IV is the last keystream block.
            for (std::size_t i = 0; i < kBlock; ++i) op.iv[i] = static_cast<std::uint8_t>(in[last + i] ^ out[last + i]);
            break;
        // ECB blocks are independent, so nothing is carried over.
        default:
            break;
    }
    return out;
}

// Handles a data step of either direction. The answer is exactly as long as the input, hence Le
// must equal Lc.
Response cipher_blocks(Key& key, const Command& cmd, CipherOp::Dir dir) {
    CipherOp& op = key.state().ram.cipher;
    // Refuses data when the operation in progress was started for another direction.
    if (op.dir != dir) return Sw::object;
    if (cmd.lc == 0 || cmd.lc % kBlock != 0) return Sw::data_length;
    if (cmd.le != cmd.lc) return Sw::bad_param;
    return Response::ok(cipher_run(op, cmd.data));
}

Response encrypt(Key& key, const Command& cmd) {
    if (cmd.p1 != 0) return Sw::bad_param;
    switch (cmd.p2) {
        case kP2Start: return cipher_start(key, cmd, CipherOp::Dir::encrypt);
        case kP2Data: return cipher_blocks(key, cmd, CipherOp::Dir::encrypt);
        // An encryption finish carries the last full block and returns its ciphertext. Refusals of
        // its lengths leave the operation running, so the host can send the finish again.
        case kP2Finish: {
            CipherOp& op = key.state().ram.cipher;
            if (op.dir != CipherOp::Dir::encrypt) return Sw::object;
            if (cmd.lc != kBlock) return Sw::data_length;
            if (cmd.le != kBlock) return Sw::bad_param;
            Bytes out = cipher_run(op, cmd.data);
            end_cipher(op);
            return Response::ok(out);
        }
        default: return Sw::bad_param;
    }
}

Response decrypt(Key& key, const Command& cmd) {
    if (cmd.p1 != 0) return Sw::bad_param;
    switch (cmd.p2) {
        case kP2Start: return cipher_start(key, cmd, CipherOp::Dir::decrypt);
        case kP2Data: return cipher_blocks(key, cmd, CipherOp::Dir::decrypt);
        // Unlike encryption, all ciphertext has come through data steps by now: the finish takes
        // no data and returns none, though Le must still be 16.
        case kP2Finish: {
            CipherOp& op = key.state().ram.cipher;
            if (op.dir != CipherOp::Dir::decrypt) return Sw::object;
            if (cmd.lc != 0) return Sw::data_length;
            if (cmd.le != kBlock) return Sw::bad_param;
            end_cipher(op);
            return Sw::ok;
        }
        default: return Sw::bad_param;
    }
}

// ------------------------------------------------------------ digest

std::size_t digest_size(std::uint32_t alg) { return alg == alg::kSha1 ? 20 : 32; }

bool hash_known(const Key& key, std::uint32_t alg) {
    return (alg == alg::kSm3 || alg == alg::kSha1 || alg == alg::kSha256) && (key.config().alg_hash_cap & alg) == alg;
}

// Hashes the whole collected message in one pass; the fallback to SHA-256 relies on hash_known in
// the same way.
Bytes digest_of(std::uint32_t alg, const Bytes& in) {
    const char* name = alg == alg::kSm3 ? "SM3" : alg == alg::kSha1 ? "SHA1" : "SHA256";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* md = EVP_get_digestbyname(name);
    Bytes out(digest_size(alg));
    unsigned int len = 0;
    if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), in.data(), in.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        throw crypto::CryptoError(std::string(name) + " failed");
    }
    return out;
}

// The start's data is the algorithm, then for SM3 optionally the signer's
// wire public key (bit length, X, Y) and the identity (length, bytes).
Response digest_start(Key& key, const Command& cmd) {
    if (cmd.le != 0) return Sw::bad_param;
    Reader r(cmd.data);
    const std::uint32_t alg = r.u32();
    if (!r.ok()) return Sw::data_length;
    DigestOp& op = key.state().ram.digest;
    // The previous digest is dropped before the algorithm is checked, so a refusal from here on
    // leaves none active.
    op = DigestOp{};
    if (!hash_known(key, alg)) return Sw::not_supported;
    if (r.remaining() != 0) {
        if (alg != alg::kSm3) return Sw::data_length;
        // Reads the signer part from just after the algorithm: bit length (2), X (32), Y (32),
        // identity length (4), identity. A 16-byte identity makes 86 bytes, or 90 with the
        // algorithm, and done() demands that nothing is left over.
        Reader with_key(cmd.data.data() + 4, cmd.data.size() - 4);
        const std::uint16_t bits = with_key.u16();
        const Bytes x = with_key.bytes(kSm2Len), y = with_key.bytes(kSm2Len);
        const std::uint32_t id_len = with_key.u32();
        const Bytes id = with_key.bytes(id_len);
        if (bits == 256 && with_key.done() && id_len != 0) {
            KeyPair signer;
            signer.alg = KeyAlg::sm2;
            signer.bits = bits;
            signer.ec_x = x;
            signer.ec_y = y;
            // Z becomes the first input, so the data steps append the message behind it and the
            // finish hashes Z followed by the message.
            op.input = ecc::sm2_z(id, signer);
        } else {
            // An identity without the signer's public key leaves Z undefined.
            Reader id_only(cmd.data.data() + 4, cmd.data.size() - 4);
            const std::uint32_t n = id_only.u32();
            id_only.bytes(n);
            // Data that reads exactly as a length and an identity is well formed but lacks the
            // key, so it is a bad parameter; any other shape is a length error.
            return id_only.done() ? Sw::bad_param : Sw::data_length;
        }
    }
    op.active = true;
    op.alg = alg;
    return Sw::ok;
}

Response digest(Key& key, const Command& cmd) {
    if (cmd.p1 != 0) return Sw::bad_param;
    DigestOp& op = key.state().ram.digest;
    switch (cmd.p2) {
        case kP2Start: return digest_start(key, cmd);
        case kP2Data:
            if (!op.active) return Sw::hash_object;
            if (cmd.le != 0) return Sw::bad_param;
            if (cmd.lc == 0) return Sw::data_length;
            // Data is only collected here, so memory use grows with the message until the finish
            // or a new start.
            append(op.input, cmd.data);
            return Sw::ok;
        case kP2Finish: {
            if (!op.active) return Sw::hash_object;
            if (cmd.lc != 0) return Sw::data_length;
            // The answer is a 4-byte length and the digest: 24 bytes for SHA-1, 36 for SM3 and
            // SHA-256.
            if (cmd.le != digest_size(op.alg) + 4) return Sw::bad_param;
            const Bytes d = digest_of(op.alg, op.input);
            op = DigestOp{};
            Bytes answer;
            put_u32(answer, static_cast<std::uint32_t>(d.size()));
            append(answer, d);
            return Response::ok(answer);
        }
        default: return Sw::bad_param;
    }
}

// ------------------------------------------------------------ MAC

void end_mac(MacOp& op) {
    crypto::cleanse(op.chain.data(), op.chain.size());
    op = MacOp{};
}

// Keeps one chaining block between steps: start loads the IV, each data step runs CBC over its
// blocks, and finish returns the block as the MAC.
Response mac(Key& key, const Command& cmd) {
    if (cmd.p1 != 0) return Sw::bad_param;
    MacOp& op = key.state().ram.mac;
    switch (cmd.p2) {
        case kP2Start: {
            if (cmd.le != 0) return Sw::bad_param;
            if (cmd.lc != kStartSize) return Sw::data_length;
            Reader r(cmd.data);
            const std::uint16_t key_id = r.u16();
            const std::uint32_t alg = r.u32();
            const Bytes iv = r.bytes(32);
            const std::uint32_t iv_len = r.u32();
            // As with the cipher, refusals from here on leave no MAC in progress.
            end_mac(op);
            const SessionKey* k = key.state().find_session_key(key_id);
            if (k == nullptr) return Sw::key_not_found;
            if (!key_has(key, alg)) return Sw::not_supported;
            // Any SM4 identifier the key offers will do if the session key was made with it; the
            // chaining is CBC in each case.
            if (alg != k->alg) return Sw::key_type;
            // No IV means a zero IV.
            if (iv_len != 0 && iv_len != kBlock) return Sw::bad_param;
            op.active = true;
            op.key_id = key_id;
            op.alg = alg;
            // Without an IV the chain keeps the initial value end_mac has just given it.
            if (iv_len == kBlock) std::copy_n(iv.begin(), kBlock, op.chain.begin());
            return Sw::ok;
        }
        case kP2Data: {
            if (!op.active) return Sw::object;
            if (cmd.le != 0) return Sw::bad_param;
            // Empty data passes this test and leaves the chain unchanged.
            if (cmd.lc % kBlock != 0) return Sw::data_length;
            // Only the key's id is kept, so the key is looked up at every data step and must still
            // exist then.
            const SessionKey* k = key.state().find_session_key(op.key_id);
            if (k == nullptr) return Sw::key_not_found;
            op.chain = crypto::sm4_cbc_chain(k->value, op.chain, cmd.data.data(), cmd.data.size());
            return Sw::ok;
        }
        case kP2Finish: {
            if (!op.active) return Sw::object;
            if (cmd.lc != 0) return Sw::data_length;
            if (cmd.le != kBlock) return Sw::bad_param;
            Bytes out(op.chain.begin(), op.chain.end());
            end_mac(op);
            return Response::ok(out);
        }
        default: return Sw::bad_param;
    }
}

}  // namespace

// The four streamed handlers check P1 themselves.
void register_symmetric(Dispatch& d) {
    d.add({.ins = kInsSetSessionKey, .fn = set_session_key, .name = "set plain session key",
           .redact = redact_bytes(4, kBlock)});
    // P1 is fixed here because INS 0xA0 with P1 0x01 is the unwrap step of an enveloped import,
    // and the handler does not look at P1 itself.
    d.add({.ins = kInsImportSessionKey, .fn = import_session_key, .name = "import session key", .p1 = 0x00});
    d.add({.ins = kInsEncrypt, .fn = encrypt, .name = "encrypt"});
    d.add({.ins = kInsDecrypt, .fn = decrypt, .name = "decrypt"});
    d.add({.ins = kInsDigest, .fn = digest, .name = "digest"});
    d.add({.ins = kInsMac, .fn = mac, .name = "MAC"});
}

}  // namespace vkey
