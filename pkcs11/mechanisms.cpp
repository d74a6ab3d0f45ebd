// The mechanisms: which key each one takes, and the steps of an operation
// from its init to its final part. Digests before a signature are made on
// the host; the SKF calls behind each mechanism are in key_operations.cpp.
#include <algorithm>
#include <cstring>

#include "key_operations.h"
#include "state.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

// Drives an operation in three steps that share one Operation. op_init checks the mechanism
// against two tables, checks the key, and stores the parameter; op_update feeds the host hash or
// gathers input; op_final or op_verify_final looks the key up again and hands the input to the
// function for the mechanism's family. SM4 is the exception to gathering: encryption and
// decryption give out whole blocks as they come, and long MACs are chained in pieces. This
// constant caps gathered RSA and SM2 input, and is also the size of a MAC piece, so it must remain
// a multiple of kSm4Block.
constexpr std::size_t kMaxGathered = 4096;

// These are prefixes only; rsa_input appends the digest, so a prefix has to be paired with the
// hash it names.
const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kSha384Info = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const Bytes kSha512Info = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65,
                           0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The SM2 curve's a, b, Gx and Gy, which the signer's Z covers.
const std::uint8_t kSm2Curve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};
// The array also holds a terminating NUL, which is not part of the ID; op_init therefore copies 16
// bytes and not sizeof.
const char kSm2DefaultId[] = "1234567812345678";

// Chooses the key type in key_fits and the branch taken in expected_length, compute and
// op_verify_final.
enum class Family { rsa, ecdsa, sm2, sm4, digest };

// An empty hash means that the caller's input is used as it stands; otherwise op_init creates a
// host hash and op_update feeds it.
struct MechSpec {
    CK_MECHANISM_TYPE type;
    Family family;
    std::optional<HashKind> hash;
};

// A mechanism for op_init needs a row here and one in mechanisms(), whose flags say which uses it
// allows. The key generation mechanisms appear only there, so op_init refuses them.
const MechSpec kSpecs[] = {
    {CKM_RSA_PKCS, Family::rsa, std::nullopt},
    {CKM_SHA1_RSA_PKCS, Family::rsa, HashKind::sha1},
    {CKM_SHA256_RSA_PKCS, Family::rsa, HashKind::sha256},
    {CKM_SHA384_RSA_PKCS, Family::rsa, HashKind::sha384},
    {CKM_SHA512_RSA_PKCS, Family::rsa, HashKind::sha512},
    {CKM_RSA_PKCS_PSS, Family::rsa, std::nullopt},
    {CKM_SHA256_RSA_PKCS_PSS, Family::rsa, HashKind::sha256},
    {CKM_SHA384_RSA_PKCS_PSS, Family::rsa, HashKind::sha384},
    {CKM_SHA512_RSA_PKCS_PSS, Family::rsa, HashKind::sha512},
    {CKM_RSA_PKCS_OAEP, Family::rsa, std::nullopt},
    {CKM_ECDSA, Family::ecdsa, std::nullopt},
    {CKM_ECDSA_SHA1, Family::ecdsa, HashKind::sha1},
    {CKM_ECDSA_SHA256, Family::ecdsa, HashKind::sha256},
    {CKM_ZEPH_SM2, Family::sm2, std::nullopt},
    {CKM_ZEPH_SM2_SM3, Family::sm2, HashKind::sm3},
    {CKM_ZEPH_SM4_ECB, Family::sm4, std::nullopt},
    {CKM_ZEPH_SM4_CBC, Family::sm4, std::nullopt},
    {CKM_ZEPH_SM4_MAC, Family::sm4, std::nullopt},
    {CKM_SHA_1, Family::digest, HashKind::sha1},
    {CKM_SHA256, Family::digest, HashKind::sha256},
    {CKM_ZEPH_SM3, Family::digest, HashKind::sm3},
};

const MechSpec* spec_of(CK_MECHANISM_TYPE t) {
    for (const MechSpec& s : kSpecs)
        if (s.type == t) return &s;
    return nullptr;
}

CK_FLAGS use_flag(Use use) {
    switch (use) {
    case Use::sign: return CKF_SIGN;
    case Use::verify: return CKF_VERIFY;
    case Use::encrypt: return CKF_ENCRYPT;
    case Use::decrypt: return CKF_DECRYPT;
    case Use::digest: return CKF_DIGEST;
    }
    return 0;
}

// The digest case falls through to CKA_SIGN just to return something; op_init finishes a digest
// before it asks for an attribute.
CK_ATTRIBUTE_TYPE use_attribute(Use use) {
    switch (use) {
    case Use::sign: return CKA_SIGN;
    case Use::verify: return CKA_VERIFY;
    case Use::encrypt: return CKA_ENCRYPT;
    case Use::decrypt: return CKA_DECRYPT;
    case Use::digest: break;
    }
    return CKA_SIGN;
}

// Signing and decrypting need the private half, verifying and encrypting the public half, while
// SM4 uses one secret key for all of them. ECDSA takes P-192 keys and SM2 takes SM2 keys, so
// neither curve can be used with the other's mechanism.
bool key_fits(Family f, const Object& k, Use use) {
    const bool private_use = use == Use::sign || use == Use::decrypt;
    if (f == Family::sm4) return k.kind == Kind::secret_key;
    if (k.kind != (private_use ? Kind::private_key : Kind::public_key)) return false;
    if (f == Family::rsa) return k.is_rsa();
    if (f == Family::ecdsa) return k.is_p192();
    return k.is_sm2();
}

bool is_pss(CK_MECHANISM_TYPE t) {
    return t == CKM_RSA_PKCS_PSS || t == CKM_SHA256_RSA_PKCS_PSS || t == CKM_SHA384_RSA_PKCS_PSS ||
           t == CKM_SHA512_RSA_PKCS_PSS;
}

// The message an RSA signature covers: the DigestInfo for the hashed forms,
// the digest alone for PSS.
Bytes rsa_input(const Operation& op) {
    if (!op.hash) return op.data;
    // Finishes the hash, so this may run once per operation. op_final keeps the computed result
    // for a retry, and op_verify_final resets the operation after one attempt.
    Bytes h = op.hash->final();
    if (is_pss(op.mechanism)) return h;
    Bytes out = op.mechanism == CKM_SHA1_RSA_PKCS     ? kSha1Info
                : op.mechanism == CKM_SHA384_RSA_PKCS ? kSha384Info
                : op.mechanism == CKM_SHA512_RSA_PKCS ? kSha512Info
                                                      : kSha256Info;
    // For SHA-1 this gives 15 + 20 = 35 bytes, for SHA-256 19 + 32 = 51. The padding up to the
    // key's length is not added here.
    out.insert(out.end(), h.begin(), h.end());
    return out;
}

// SM3 is left out, so PSS and OAEP parameters that name it are refused.
std::optional<HashKind> hash_mechanism(CK_MECHANISM_TYPE t) {
    switch (t) {
    case CKM_SHA_1: return HashKind::sha1;
    case CKM_SHA256: return HashKind::sha256;
    case CKM_SHA384: return HashKind::sha384;
    case CKM_SHA512: return HashKind::sha512;
    default: return std::nullopt;
    }
}

std::optional<HashKind> mgf_kind(CK_RSA_PKCS_MGF_TYPE t) {
    switch (t) {
    case CKG_MGF1_SHA1: return HashKind::sha1;
    case CKG_MGF1_SHA256: return HashKind::sha256;
    case CKG_MGF1_SHA384: return HashKind::sha384;
    case CKG_MGF1_SHA512: return HashKind::sha512;
    default: return std::nullopt;
    }
}

// The PSS or OAEP parameters, kept in the operation as hash, MGF, salt
// length (8 bytes) and the OAEP label; nothing when they do not fit.
std::optional<Bytes> raw_parameter(const MechSpec& spec, const Bytes& param) {
    std::optional<HashKind> hash, mgf;
    std::size_t salt = 0;
    Bytes label;
    if (spec.type == CKM_RSA_PKCS_OAEP) {
        if (param.size() != sizeof(CK_RSA_PKCS_OAEP_PARAMS)) return std::nullopt;
        CK_RSA_PKCS_OAEP_PARAMS p;
        // Copied into a local structure because the bytes carry no promise of the structure's
        // alignment. The size was checked just before, so the copy cannot read past the end.
        std::memcpy(&p, param.data(), sizeof p);
        hash = hash_mechanism(p.hashAlg);
        mgf = mgf_kind(p.mgf);
        if (p.source != 0 && p.source != CKZ_DATA_SPECIFIED) return std::nullopt;
        // The label is copied now, since the caller's pointer need not stay valid after the init
        // call. An empty label is accepted whatever its pointer; a nonempty one needs a pointer
        // and at most 4096 bytes.
        if (p.ulSourceDataLen != 0) {
            if (p.pSourceData == nullptr || p.ulSourceDataLen > 4096) return std::nullopt;
            const auto* l = static_cast<const std::uint8_t*>(p.pSourceData);
            label.assign(l, l + p.ulSourceDataLen);
        }
    } else {
        if (param.size() != sizeof(CK_RSA_PKCS_PSS_PARAMS)) return std::nullopt;
        CK_RSA_PKCS_PSS_PARAMS p;
        std::memcpy(&p, param.data(), sizeof p);
        hash = hash_mechanism(p.hashAlg);
        mgf = mgf_kind(p.mgf);
        if (p.sLen > 512) return std::nullopt;
        salt = p.sLen;
        // The hashing forms take the hash they are named after.
        if (spec.hash && hash != spec.hash) return std::nullopt;
    }
    if (!hash || !mgf || *hash == HashKind::sm3) return std::nullopt;
    // Flat layout that raw_params reads back: byte 0 the hash, byte 1 the MGF hash, bytes 2 to 9
    // the salt length with the high byte first, and the label from byte 10. A salt of 32 gives
    // seven zero bytes and then 0x20. Change both functions together.
    Bytes out = {static_cast<std::uint8_t>(*hash), static_cast<std::uint8_t>(*mgf)};
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(salt >> (8 * i)));
    out.insert(out.end(), label.begin(), label.end());
    return out;
}

// The reverse of raw_parameter. It indexes without checking, so it needs an operation whose
// parameter op_init stored through raw_parameter, which holds at least 10 bytes. PSS and OAEP are
// the mechanisms that go that way.
RawParams raw_params(const Operation& op) {
    RawParams p;
    const Bytes& b = op.parameter;
    p.hash = static_cast<HashKind>(b[0]);
    p.mgf = static_cast<HashKind>(b[1]);
    for (int i = 0; i < 8; ++i) p.salt = (p.salt << 8) | b[2 + static_cast<std::size_t>(i)];
    p.label.assign(b.begin() + 10, b.end());
    return p;
}

// The value an elliptic-curve signature covers.
Bytes ecc_input(const Operation& op, const Object& k) {
    // Without a hash, the caller's data is taken as the digest itself. For P-192, a 32-byte
    // SHA-256 digest is then cut to its first 24 bytes, while a 20-byte SHA-1 digest stays as it
    // is.
    Bytes e = op.hash ? op.hash->final() : op.data;
    // ECDSA signs the leftmost bits of the digest, as many as the order has.
    if (k.is_p192() && e.size() > kP192Bytes) e.resize(kP192Bytes);
    return e;
}

// Goes through all bytes even after a difference, so the time taken does not tell how much of a
// MAC matched. Only a difference in length returns early.
bool equal_time(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= a[i] ^ b[i];
    return d == 0;
}

// The length the final step gives, before it runs.
std::size_t expected_length(const Operation& op, const Object* k, Use use) {
    // For signing, digests and encryption op_final treats this length as exact. For decryption it
    // serves as the answer to a length query, and the real result may be shorter, as when RSA
    // padding is removed. An SM2 ciphertext of 113 bytes gives 113 - 97 = 16, and one of 97 bytes
    // or fewer gives 0 rather than wrapping round.
    const MechSpec* spec = spec_of(op.mechanism);
    if (use == Use::digest) return Hash::size(*spec->hash);
    switch (spec->family) {
    case Family::rsa: return k->key_bytes();
    case Family::ecdsa:
    case Family::sm2:
        if (use == Use::sign) return 2 * ecc_bytes(*k);
        if (use == Use::decrypt) return op.data.size() > kSm2CipherOverhead ? op.data.size() - kSm2CipherOverhead : 0;
        return op.data.size() + kSm2CipherOverhead;
    case Family::sm4:
        return op.mechanism == CKM_ZEPH_SM4_MAC ? kSm4Block : op.data.size();
    case Family::digest: break;
    }
    return 0;
}

// Looks the key up by handle at each step instead of keeping a pointer, so an object that has gone
// since op_init shows up as null and not as a dangling pointer.
Object* operation_key(Module& m, Session& s, const Operation& op) { return find_object(m, s, op.key); }

// Runs the operation for everything but verification, which has its own path in op_verify_final.
// Digests come first because they have no key and k is null for them. The uses were limited by
// op_init, so what falls past the tests inside a family is the one use left: decryption for RSA
// and encryption for SM2.
CK_RV compute(Module& m, Session& s, Operation& op, Use use, const Object* k, Bytes& out) {
    if (use == Use::digest) {
        out = op.hash->final();
        return CKR_OK;
    }
    const MechSpec* spec = spec_of(op.mechanism);
    switch (spec->family) {
    case Family::rsa:
        if (is_pss(op.mechanism)) return rsa_pss_sign(m, s, *k, raw_params(op), rsa_input(op), out);
        if (op.mechanism == CKM_RSA_PKCS_OAEP) {
            if (use == Use::encrypt) return rsa_oaep_encrypt(m, s, *k, raw_params(op), op.data, out);
            return rsa_oaep_decrypt(m, s, *k, raw_params(op), op.data, out);
        }
        if (use == Use::sign) return rsa_sign(m, s, *k, rsa_input(op), out);
        if (use == Use::encrypt) return rsa_encrypt(m, s, *k, op.data, out);
        return rsa_decrypt(m, s, *k, op.data, out);
    case Family::ecdsa:
    case Family::sm2:
        if (use == Use::sign) return ecc_sign(m, s, *k, ecc_input(op, *k), out);
        if (use == Use::decrypt) return sm2_decrypt(m, s, *k, op.data, out);
        return sm2_encrypt(m, s, *k, op.data, out);
    case Family::sm4:
        if (op.mechanism == CKM_ZEPH_SM4_MAC) return sm4_mac(m, s, op, *k, op.data, out);
        // No padding is added or removed, so the length must be a whole number of blocks. After
        // streaming, op.data holds just the unfinished block, and any leftover bytes fail here.
        if (op.data.size() % kSm4Block != 0)
            return use == Use::encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
        return sm4_blocks(m, s, op, *k, use == Use::encrypt, op.data, out);
    case Family::digest: break;
    }
    return CKR_GENERAL_ERROR;
}

}  // namespace

// Bytes in the modulus or in one curve coordinate: 256 for RSA 2048, 32 for SM2, 24 otherwise. An
// SM4 key would also get 24, so callers must not ask for one.
std::size_t Object::key_bytes() const {
    if (is_rsa()) return rsa.BitLen / 8;
    return is_sm2() ? kSm2Bytes : kP192Bytes;
}

// Sizes are in bits for RSA and the curves, in bytes for SM4, and 0 for digests, which have no
// key. The list is built at the first call and then shared, so the pointers into it that op_init
// takes stay valid.
const std::vector<MechanismEntry>& mechanisms() {
    constexpr CK_FLAGS ec = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    static const std::vector<MechanismEntry> all = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR}},
        {CKM_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT}},
        {CKM_SHA1_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_SHA256_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_SHA384_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_SHA512_RSA_PKCS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_RSA_PKCS_PSS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_SHA256_RSA_PKCS_PSS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_SHA384_RSA_PKCS_PSS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_SHA512_RSA_PKCS_PSS, {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_RSA_PKCS_OAEP, {1024, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT}},
        {CKM_EC_KEY_PAIR_GEN, {192, 256, CKF_HW | CKF_GENERATE_KEY_PAIR | ec}},
        {CKM_ECDSA, {192, 192, CKF_HW | CKF_SIGN | CKF_VERIFY | ec}},
        {CKM_ECDSA_SHA1, {192, 192, CKF_HW | CKF_SIGN | CKF_VERIFY | ec}},
        {CKM_ECDSA_SHA256, {192, 192, CKF_HW | CKF_SIGN | CKF_VERIFY | ec}},
        {CKM_ZEPH_SM2_KEY_PAIR_GEN, {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR | ec}},
        {CKM_ZEPH_SM2, {256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT | ec}},
        {CKM_ZEPH_SM2_SM3, {256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY | ec}},
        {CKM_ZEPH_SM4_KEY_GEN, {16, 16, CKF_HW | CKF_GENERATE}},
        {CKM_ZEPH_SM4_ECB, {16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT}},
        {CKM_ZEPH_SM4_CBC, {16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT}},
        {CKM_ZEPH_SM4_MAC, {16, 16, CKF_HW | CKF_SIGN | CKF_VERIFY}},
        {CKM_SHA_1, {0, 0, CKF_DIGEST}},
        {CKM_SHA256, {0, 0, CKF_DIGEST}},
        {CKM_ZEPH_SM3, {0, 0, CKF_DIGEST}},
    };
    return all;
}

// Sets op.active as the last act of each successful path, so a failed init leaves the operation
// inactive and a new init can follow. The key checks run from handle to type, permitted use and
// login, and the parameter is judged after them.
CK_RV op_init(Module& m, Session& s, Operation& op, Use use, const CK_MECHANISM* mech, CK_OBJECT_HANDLE key) {
    if (op.active) return CKR_OPERATION_ACTIVE;
    if (mech == nullptr) return CKR_ARGUMENTS_BAD;
    // A null pointer with a nonzero length has to be caught before the parameter is copied below.
    if (mech->pParameter == nullptr && mech->ulParameterLen != 0) return CKR_ARGUMENTS_BAD;
    const MechSpec* spec = spec_of(mech->mechanism);
    const MechanismEntry* entry = nullptr;
    for (const auto& e : mechanisms())
        if (e.type == mech->mechanism) entry = &e;
    if (spec == nullptr || entry == nullptr || !(entry->info.flags & use_flag(use))) return CKR_MECHANISM_INVALID;
    const auto* p = static_cast<const std::uint8_t*>(mech->pParameter);
    const Bytes param(p, p + mech->ulParameterLen);

    // Clears what an earlier operation or a failed init left behind, and so must come before the
    // fields are filled.
    op.reset();
    op.mechanism = mech->mechanism;
    if (spec->hash) {
        op.hash = Hash::make(*spec->hash);
        if (!op.hash) return CKR_MECHANISM_INVALID;
    }
    // Digests take no key and no parameter, so they leave before the key lookup.
    if (use == Use::digest) {
        if (!param.empty()) return CKR_MECHANISM_PARAM_INVALID;
        op.active = true;
        return CKR_OK;
    }

    Object* k = find_object(m, s, key);
    if (k == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (!key_fits(spec->family, *k, use)) return CKR_KEY_TYPE_INCONSISTENT;
    const Bytes* allowed = k->attrs.find(use_attribute(use));
    // The use must be granted explicitly: a missing attribute, an empty one and CK_FALSE are all
    // refused.
    if (allowed == nullptr || allowed->empty() || (*allowed)[0] == CK_FALSE) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (k->kind == Kind::private_key) {
        Slot* slot = m.slot(s.slot);
        if (slot == nullptr || slot->user != CKU_USER) return CKR_USER_NOT_LOGGED_IN;
    }

    if (mech->mechanism == CKM_ZEPH_SM4_CBC) {
        // The 16 bytes are the IV, which CBC must have. A MAC may go without one and then keeps an
        // empty parameter.
        if (param.size() != kSm4Block) return CKR_MECHANISM_PARAM_INVALID;
    } else if (mech->mechanism == CKM_ZEPH_SM4_MAC) {
        if (!param.empty() && param.size() != kSm4Block) return CKR_MECHANISM_PARAM_INVALID;
    } else if (mech->mechanism == CKM_ZEPH_SM2_SM3) {
        // ENTL counts the ID's bits in 16 bits.
        if (param.size() > 8191) return CKR_MECHANISM_PARAM_INVALID;
        const Bytes id = param.empty() ? Bytes(kSm2DefaultId, kSm2DefaultId + 16) : param;
        // The default ID of 16 bytes gives 128 bits, stored as 0x00 0x80. The largest ID allowed,
        // 8191 bytes, gives 65528, while one byte more would make 65536 and wrap to 0.
        const std::uint16_t bits = static_cast<std::uint16_t>(id.size() * 8);
        Bytes z = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        z.insert(z.end(), id.begin(), id.end());
        z.insert(z.end(), kSm2Curve, kSm2Curve + sizeof kSm2Curve);
        // X comes before Y, 32 bytes each, taken from the end of their 64-byte fields. With the
        // default ID the block is 2 + 16 + 128 + 64 = 210 bytes.
        for (const BYTE* f : {k->ecc.XCoordinate, k->ecc.YCoordinate}) {
            Bytes v = tail(f, 64, kSm2Bytes);
            z.insert(z.end(), v.begin(), v.end());
        }
        Bytes zh = digest(HashKind::sm3, z.data(), z.size());
        if (zh.size() != 32) return CKR_FUNCTION_FAILED;
        // Z's digest goes into the message hash before any data, so the value signed is SM3 over
        // Z's digest followed by the message. Signer and verifier must therefore use the same ID
        // and public key.
        op.hash->update(zh.data(), zh.size());
    } else if (is_pss(mech->mechanism) || mech->mechanism == CKM_RSA_PKCS_OAEP) {
        // A key whose raw result once failed its check is not asked again.
        if (k->kind == Kind::private_key && raw_refused(m, *k)) return CKR_MECHANISM_INVALID;
        std::optional<Bytes> raw = raw_parameter(*spec, param);
        if (!raw) return CKR_MECHANISM_PARAM_INVALID;
        // Stores the packed form, not the caller's structure, which may hold a pointer to the
        // label. This branch returns by itself so that the assignment below does not overwrite it.
        op.parameter = std::move(*raw);
        op.key = key;
        op.active = true;
        return CKR_OK;
    } else if (!param.empty()) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    op.parameter = param;
    op.key = key;
    op.active = true;
    return CKR_OK;
}

CK_RV op_update(Module& m, Session& s, Operation& op, Use use, const std::uint8_t* data, std::size_t n,
                CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    // A null out_len marks the calls that return no output, such as signing and digesting.
    const bool streaming = out_len != nullptr;  // C_EncryptUpdate and C_DecryptUpdate
    if (op.hash && use != Use::encrypt && use != Use::decrypt) {
        if (n != 0) op.hash->update(data, n);
        return CKR_OK;
    }
    if (streaming) {
        Object* k = operation_key(m, s, op);
        if (k == nullptr) {
            op.reset();
            return CKR_KEY_HANDLE_INVALID;
        }
        if (k->kind != Kind::secret_key) {
            // RSA and SM2 work on the whole message: gather it, give nothing yet.
            if (op.data.size() + n > kMaxGathered) {
                op.reset();
                return use == Use::encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
            }
            op.data.insert(op.data.end(), data, data + n);
            *out_len = 0;
            return CKR_OK;
        }
        // Counts the bytes held back from earlier calls as well. With 5 held and 30 new, total is
        // 35, whole is 32 and 3 bytes wait for the next call.
        const std::size_t total = op.data.size() + n;
        const std::size_t whole = total - total % kSm4Block;
        // A length query or a buffer that is too small returns before op.data changes, so the
        // caller can repeat the call with the same input.
        if (out == nullptr) {
            *out_len = whole;
            return CKR_OK;
        }
        if (*out_len < whole) {
            *out_len = whole;
            return CKR_BUFFER_TOO_SMALL;
        }
        Bytes in = op.data;
        in.insert(in.end(), data, data + n);
        // The remainder is kept before the whole blocks are cut to size, since both come out of
        // the same joined buffer.
        op.data.assign(in.begin() + static_cast<std::ptrdiff_t>(whole), in.end());
        in.resize(whole);
        Bytes result;
        if (CK_RV rv = sm4_blocks(m, s, op, *k, use == Use::encrypt, in, result); rv != CKR_OK) {
            op.reset();
            return rv;
        }
        // An empty result is skipped because its data pointer may be null, which memcpy does not
        // allow even for zero bytes.
        if (!result.empty()) std::memcpy(out, result.data(), result.size());
        *out_len = result.size();
        return CKR_OK;
    }
    // SM4 takes messages of any size; RSA and SM2 only what one command holds.
    const MechSpec* spec = spec_of(op.mechanism);
    const bool sm4 = spec != nullptr && spec->family == Family::sm4;
    // The limit is on the total gathered so far, not on one call, and passing it ends the
    // operation.
    if (!sm4 && op.data.size() + n > kMaxGathered) {
        op.reset();
        return use == Use::decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    }
    op.data.insert(op.data.end(), data, data + n);
    if (op.mechanism != CKM_ZEPH_SM4_MAC || op.data.size() <= kMaxGathered) return CKR_OK;
    // A long MAC goes through the key a piece at a time, each piece's MAC the
    // IV of the next: the same chain as one pass. Some input always stays for
    // the final step, which checks the whole blocks.
    Object* k = operation_key(m, s, op);
    if (k == nullptr) {
        op.reset();
        return CKR_KEY_HANDLE_INVALID;
    }
    std::size_t done = 0;
    // The strict comparison leaves between 1 and 4096 bytes behind. With 10000 bytes, two pieces
    // are sent and 1808 remain; with exactly 4096 nothing is sent yet.
    while (op.data.size() - done > kMaxGathered) {
        const auto at = op.data.begin() + static_cast<std::ptrdiff_t>(done);
        Bytes mac;
        if (CK_RV rv = sm4_mac(m, s, op, *k, Bytes(at, at + kMaxGathered), mac); rv != CKR_OK) {
            op.reset();
            return rv;
        }
        // The next piece, or the final step, picks up the chain from here. Without this the MAC
        // would cover the last piece alone.
        op.parameter = std::move(mac);
        done += kMaxGathered;
    }
    // Erased once after the loop, so the remaining input is not moved down again for every piece.
    op.data.erase(op.data.begin(), op.data.begin() + static_cast<std::ptrdiff_t>(done));
    return CKR_OK;
}

// Runs in two phases: compute the result once, then deliver it. The result stays in op.result when
// the buffer turns out too small, so a repeated call neither finishes the hash twice nor asks the
// key again.
CK_RV op_final(Module& m, Session& s, Operation& op, Use use, CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
    if (!op.result) {
        Object* k = nullptr;
        if (use != Use::digest) {
            k = operation_key(m, s, op);
            if (k == nullptr) {
                op.reset();
                return CKR_KEY_HANDLE_INVALID;
            }
        }
        const std::size_t expected = expected_length(op, k, use);
        // A length query stops before any key work and leaves the operation active. For decryption
        // the length given is an estimate, which the later call corrects.
        if (out == nullptr) {
            *out_len = expected;
            return CKR_OK;
        }
        // A result whose length is known needs no key work to be refused.
        const bool exact = use == Use::sign || use == Use::digest || use == Use::encrypt;
        // Decryption is left out because its true length may be below the estimate: a buffer
        // smaller than an RSA modulus can still hold the plaintext, which is known only after the
        // key has worked.
        if (exact && *out_len < expected) {
            *out_len = expected;
            return CKR_BUFFER_TOO_SMALL;
        }
        Bytes result;
        if (CK_RV rv = compute(m, s, op, use, k, result); rv != CKR_OK) {
            op.reset();
            return rv;
        }
        op.result = std::move(result);
    }
    const CK_RV rv = put_output(op.result->data(), op.result->size(), out, out_len);
    // The operation ends when the output has really been delivered. A length query or a short
    // buffer keeps it, along with the stored result, for another call.
    if (rv == CKR_OK && out != nullptr) {
        // Decrypted data is cleared before the reset lets go of the buffer; signatures, digests
        // and ciphertext are not secret.
        if (use == Use::decrypt) wipe(op.result->data(), op.result->size());
        op.reset();
    }
    return rv;
}

// One attempt per operation: it is reset whatever the outcome, including a key that is no longer
// there, for which rv keeps its initial value.
CK_RV op_verify_final(Module& m, Session& s, Operation& op, const std::uint8_t* sig, std::size_t n) {
    Object* k = operation_key(m, s, op);
    const Bytes signature(sig, sig + n);
    CK_RV rv = CKR_KEY_HANDLE_INVALID;
    if (k != nullptr) {
        const MechSpec* spec = spec_of(op.mechanism);
        if (is_pss(op.mechanism)) {
            rv = rsa_pss_verify(m, s, *k, raw_params(op), rsa_input(op), signature);
        } else if (spec->family == Family::rsa) {
            rv = rsa_verify(m, s, *k, rsa_input(op), signature);
        } else if (spec->family == Family::sm4) {
            Bytes mac;
            // A MAC is verified by computing it again over the remaining input, from the chain
            // value op_update left in op.parameter. A mismatch is reported as a length error when
            // the signature does not have the MAC's size, and as an invalid signature otherwise.
            rv = sm4_mac(m, s, op, *k, op.data, mac);
            if (rv == CKR_OK && !equal_time(mac, signature))
                rv = n == mac.size() ? CKR_SIGNATURE_INVALID : CKR_SIGNATURE_LEN_RANGE;
        } else {
            rv = ecc_verify(m, s, *k, ecc_input(op, *k), signature);
        }
    }
    op.reset();
    return rv;
}

CK_RV random_bytes(Module& m, Session& s, std::uint8_t* out, std::size_t n) {
    if (n == 0) return CKR_OK;
    // The SKF call takes a ULONG count, and a larger n would be cut down by the cast, leaving part
    // of the buffer unfilled. A request for zero bytes succeeds without asking the device.
    if (n > 0xFFFFFFFFu) return CKR_ARGUMENTS_BAD;
    return from_sar(SKF_GenRandom(device(m, s), out, static_cast<ULONG>(n)));
}

}  // namespace zeph::p11
