// The SKF calls behind the mechanisms, each on one key and the whole input.
// RSA padding for encryption is made here.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "key_operations.h"
#include "zephskf/pkcs11-sm.h"

namespace zeph::p11 {
namespace {

// Each SKF call carries one command: keep SM2 plaintext within its answer.
constexpr std::size_t kMaxSm2Plain = 1900;

}  // namespace

// Null when the session's slot or its key is gone; the callers pass the result straight to the SKF
// call.
DEVHANDLE device(Module& m, const Session& s) {
    Slot* slot = m.slot(s.slot);
    Key* k = slot ? m.key_of(*slot) : nullptr;
    return k ? k->dev : nullptr;
}

// SKF blobs hold numbers right-aligned in wider fields, so the value is the last n bytes: for a
// 64-byte field and n = 32, bytes 32 to 63. n must not exceed field_size.
Bytes tail(const BYTE* field, std::size_t field_size, std::size_t n) { return Bytes(field + field_size - n, field + field_size); }

std::size_t ecc_bytes(const Object& k) { return k.is_sm2() ? kSm2Bytes : kP192Bytes; }

namespace {

// Private keys that stay on the token are reached through their container. The slot is looked up
// on each call because it may have gone since the session was opened.
CK_RV container_of(Module& m, const Session& s, const Object& k, HCONTAINER& hc) {
    Slot* slot = m.slot(s.slot);
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    return open_container(*slot, k.container, hc);
}

}  // namespace

// Signs with PKCS#1 v1.5 padding; in is padded as given, so any DigestInfo must already be part of
// it.
CK_RV rsa_sign(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out) {
    const std::size_t n = k.key_bytes();
    if (n < 11) return CKR_KEY_SIZE_RANGE;
    // The padding takes at least 11 bytes: 00 01, eight FF and 00. A 256-byte modulus therefore
    // leaves 245 for the input.
    if (in.size() > n - 11) return CKR_DATA_LEN_RANGE;
    HCONTAINER hc;
    if (CK_RV rv = container_of(m, s, k, hc); rv != CKR_OK) return rv;
    out.assign(MAX_RSA_MODULUS_LEN + 4, 0);
    // Goes in as the buffer's capacity and comes back as the length written.
    ULONG len = static_cast<ULONG>(out.size());
    // Mode 1 is the key's PKCS#1 v1.5 form; the selector picks the pair. The
    // key's form takes no empty message, so that one's type 1 block is made
    // here and goes through the raw operation (mode 0).
    Bytes block;
    if (in.empty()) {
        // For n = 128 this gives 00 01, then 125 bytes of FF, then 00, filling the modulus
        // exactly.
        block.assign(n, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[n - 1] = 0x00;
    }
    const Bytes& input = in.empty() ? block : in;
    const ULONG rc = SKF_ExtKeyOperation(hc, in.empty() ? 0 : 1, k.sign_pair ? 1 : 0, 0, const_cast<BYTE*>(input.data()),
                                         static_cast<ULONG>(input.size()), out.data(), &len);
    if (rc != SAR_OK) return from_sar(rc);
    // An RSA signature is as long as the modulus, so another length is not passed on as one.
    if (len != n) return CKR_DEVICE_ERROR;
    out.resize(len);
    return CKR_OK;
}

// The token removes the padding, so out is the bare message. The input must be exactly one modulus
// long.
CK_RV rsa_decrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out) {
    const std::size_t n = k.key_bytes();
    if (in.size() != n) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    HCONTAINER hc;
    if (CK_RV rv = container_of(m, s, k, hc); rv != CKR_OK) return rv;
    out.assign(MAX_RSA_MODULUS_LEN + 4, 0);
    ULONG len = static_cast<ULONG>(out.size());
    const ULONG rc = SKF_ExtKeyOperation(hc, 1, k.sign_pair ? 1 : 0, 1, const_cast<BYTE*>(in.data()),
                                         static_cast<ULONG>(in.size()), out.data(), &len);
    // Kept apart from the other failures, so that a missing login is not reported as bad
    // ciphertext.
    if (rc == SAR_USER_NOT_LOGGED_IN) return from_sar(rc);
    if (rc != SAR_OK) return rc == SAR_INDATALENERR ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_INVALID;
    // Padding takes at least 11 bytes, so a longer plaintext cannot be a proper result.
    if (len > n - 11) return CKR_DEVICE_ERROR;
    out.resize(len);
    return CKR_OK;
}

// One private operation with no padding added or removed, so the input must already fill the
// modulus. The decrypt flag selects the SKF direction and also which length error is given.
CK_RV rsa_raw_private(Module& m, const Session& s, const Object& k, bool decrypt, const Bytes& in, Bytes& out) {
    const std::size_t n = k.key_bytes();
    if (in.size() != n) return decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE;
    HCONTAINER hc;
    if (CK_RV rv = container_of(m, s, k, hc); rv != CKR_OK) return rv;
    out.assign(MAX_RSA_MODULUS_LEN + 4, 0);
    ULONG len = static_cast<ULONG>(out.size());
    // Mode 0 is the key's form without padding.
    const ULONG rc = SKF_ExtKeyOperation(hc, 0, k.sign_pair ? 1 : 0, decrypt ? 1 : 0, const_cast<BYTE*>(in.data()),
                                         static_cast<ULONG>(in.size()), out.data(), &len);
    if (rc != SAR_OK) return from_sar(rc);
    // The limit keeps resize from growing out when the reported length is larger than the buffer.
    out.resize(std::min<std::size_t>(len, out.size()));
    return CKR_OK;
}

// The raw public operation, which rsa_encrypt uses on its padded block and rsa_verify uses to open
// the signature of an empty message. It needs only the device and the public blob, not a
// container.
CK_RV rsa_public(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out) {
    // A local copy, because the SKF call takes a non-const pointer and k is const.
    RSAPUBLICKEYBLOB blob = k.rsa;
    out.assign(MAX_RSA_MODULUS_LEN, 0);
    ULONG len = static_cast<ULONG>(out.size());
    const ULONG rc = SKF_ExtRSAPubKeyOperation(device(m, s), &blob, const_cast<BYTE*>(in.data()),
                                               static_cast<ULONG>(in.size()), out.data(), &len);
    if (rc != SAR_OK) return from_sar(rc);
    if (len != k.key_bytes()) return CKR_DEVICE_ERROR;
    out.resize(len);
    return CKR_OK;
}

CK_RV rsa_encrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out) {
    const std::size_t n = k.key_bytes();
    if (n < 11) return CKR_KEY_SIZE_RANGE;
    if (in.size() > n - 11) return CKR_DATA_LEN_RANGE;
    // PKCS#1 v1.5 type 2: 00 02, nonzero random padding, 00, the message.
    Bytes block(n, 0);
    block[1] = 0x02;
    // The length limit above keeps this at 8 or more. For n = 128 and a 20-byte message it is 105:
    // padding fills bytes 2 to 106, byte 107 stays 00, and the message runs from 108 to 127.
    const std::size_t pad = n - 3 - in.size();
    for (std::size_t i = 0; i < pad; ++i) {
        std::uint8_t b = 0;
        // A zero would mark the end of the padding early and make the receiver take the rest as
        // message, so zeros are drawn again.
        while (b == 0)
            if (!host_random(&b, 1)) return CKR_FUNCTION_FAILED;
        block[2 + i] = b;
    }
    std::copy(in.begin(), in.end(), block.begin() + static_cast<std::ptrdiff_t>(3 + pad));
    return rsa_public(m, s, k, block, out);
}

CK_RV rsa_verify(Module& m, const Session& s, const Object& k, const Bytes& in, const Bytes& sig) {
    const std::size_t n = k.key_bytes();
    if (sig.size() != n) return CKR_SIGNATURE_LEN_RANGE;
    // No valid signature can exist for a message this long, so the answer concerns the signature
    // and not the data length.
    if (n < 11 || in.size() > n - 11) return CKR_SIGNATURE_INVALID;
    if (in.empty()) {
        // The library verifies 1 byte or more: the empty message's block,
        // 00 01 FF..FF 00, is compared here.
        Bytes block;
        if (rsa_public(m, s, k, sig, block) != CKR_OK) return CKR_SIGNATURE_INVALID;
        // The size is tested first, so the indexing after it stays within the block. The loop then
        // covers bytes 2 to n - 2, between the fixed bytes at both ends.
        bool good = block.size() == n && block[0] == 0x00 && block[1] == 0x01 && block[n - 1] == 0x00;
        for (std::size_t i = 2; good && i + 1 < n; ++i) good = block[i] == 0xFF;
        return good ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    // The library checks the whole type 1 block, not only its tail.
    RSAPUBLICKEYBLOB blob = k.rsa;
    const ULONG rc = SKF_RSAVerify(device(m, s), &blob, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()),
                                   const_cast<BYTE*>(sig.data()), static_cast<ULONG>(sig.size()));
    return rc == SAR_OK ? CKR_OK : CKR_SIGNATURE_INVALID;
}

namespace {

// A session pair's private key, as the key's calls take it.
struct PrivateBlob {
    ECCPRIVATEKEYBLOB blob{};
    explicit PrivateBlob(const Object& k) {
        // Copied only when the stored secret has exactly the blob's size, which keeps memcpy
        // within both.
        if (k.secret.size() == sizeof blob) std::memcpy(&blob, k.secret.data(), sizeof blob);
    }
    // Runs on every way out of the caller's scope, so no return path leaves the private key on the
    // stack.
    ~PrivateBlob() { wipe(&blob, sizeof blob); }
};

}  // namespace

// A key with an owner is signed with from its stored secret through the device, any other inside
// its container. Both fill the same signature blob, which is returned as r || s, each exactly n
// bytes with leading zeros kept.
CK_RV ecc_sign(Module& m, const Session& s, const Object& k, const Bytes& e, Bytes& out) {
    const std::size_t n = ecc_bytes(k);
    // SM2 takes a digest of exactly its field size; for the other curve any input that is not
    // empty goes on.
    if (e.empty() || (k.is_sm2() && e.size() != kSm2Bytes)) return CKR_DATA_LEN_RANGE;
    ECCSIGNATUREBLOB sig{};
    ULONG rc;
    if (k.owner != 0) {
        PrivateBlob priv(k);
        rc = SKF_ExtECCSign(device(m, s), &priv.blob, const_cast<BYTE*>(e.data()), static_cast<ULONG>(e.size()), &sig);
    } else {
        HCONTAINER hc;
        if (CK_RV rv = container_of(m, s, k, hc); rv != CKR_OK) return rv;
        rc = SKF_ECCSignData(hc, const_cast<BYTE*>(e.data()), static_cast<ULONG>(e.size()), &sig);
    }
    if (rc != SAR_OK) return from_sar(rc);
    out = tail(sig.r, sizeof sig.r, n);
    Bytes sv = tail(sig.s, sizeof sig.s, n);
    out.insert(out.end(), sv.begin(), sv.end());
    return CKR_OK;
}

// Takes the r || s form that ecc_sign gives. A digest of the wrong size is answered as an invalid
// signature, since nothing could have signed it.
CK_RV ecc_verify(Module& m, const Session& s, const Object& k, const Bytes& e, const Bytes& rs) {
    const std::size_t n = ecc_bytes(k);
    if (rs.size() != 2 * n) return CKR_SIGNATURE_LEN_RANGE;
    if (e.empty() || (k.is_sm2() && e.size() != kSm2Bytes)) return CKR_SIGNATURE_INVALID;
    ECCSIGNATUREBLOB sig{};
    // Right-aligned in the field, the reverse of tail; the zero-initialised blob supplies the
    // leading zeros.
    std::copy(rs.begin(), rs.begin() + static_cast<std::ptrdiff_t>(n), sig.r + sizeof sig.r - n);
    std::copy(rs.begin() + static_cast<std::ptrdiff_t>(n), rs.end(), sig.s + sizeof sig.s - n);
    ECCPUBLICKEYBLOB pub = k.ecc;
    const ULONG rc = SKF_ECCVerify(device(m, s), &pub, const_cast<BYTE*>(e.data()), static_cast<ULONG>(e.size()), &sig);
    return rc == SAR_OK ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Repacks the SKF cipher blob as 04 || X || Y || hash || ciphertext, the layout sm2_decrypt takes
// apart.
CK_RV sm2_encrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out) {
    if (in.empty() || in.size() > kMaxSm2Plain) return CKR_DATA_LEN_RANGE;
    // The ciphertext runs on past the fixed part of the struct, so the allocation adds its length,
    // which equals that of the plaintext.
    Bytes blob(sizeof(ECCCIPHERBLOB) + in.size(), 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    ECCPUBLICKEYBLOB pub = k.ecc;
    const ULONG rc = SKF_ExtECCEncrypt(device(m, s), &pub, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), c);
    if (rc != SAR_OK) return from_sar(rc);
    ULONG clen;
    std::memcpy(&clen, blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof clen);
    // Tested before clen is used as a copy length below, so the copy stays inside blob.
    if (clen != in.size()) return CKR_DEVICE_ERROR;
    out = {0x04};
    for (const BYTE* f : {c->XCoordinate, c->YCoordinate}) {
        Bytes v = tail(f, 64, kSm2Bytes);
        out.insert(out.end(), v.begin(), v.end());
    }
    out.insert(out.end(), c->HASH, c->HASH + 32);
    const BYTE* body = blob.data() + offsetof(ECCCIPHERBLOB, Cipher);
    out.insert(out.end(), body, body + clen);
    return CKR_OK;
}

CK_RV sm2_decrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out) {
    // The first test must stay first: it makes sure in[0] exists and that the subtraction cannot
    // wrap. It also refuses input with no ciphertext after the header.
    if (in.size() <= kSm2CipherOverhead || in.size() - kSm2CipherOverhead > kMaxSm2Plain || in[0] != 0x04)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    const std::size_t clen = in.size() - kSm2CipherOverhead;
    Bytes blob(sizeof(ECCCIPHERBLOB) + clen, 0);
    auto* c = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    // X is in bytes 1 to 32, Y in 33 to 64, the hash in 65 to 96 and the ciphertext from 97 on: a
    // 197-byte input carries 100 bytes of it.
    std::copy(in.begin() + 1, in.begin() + 33, c->XCoordinate + 64 - kSm2Bytes);
    std::copy(in.begin() + 33, in.begin() + 65, c->YCoordinate + 64 - kSm2Bytes);
    std::copy(in.begin() + 65, in.begin() + 97, c->HASH);
    const ULONG cl = static_cast<ULONG>(clen);
    std::memcpy(blob.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cl, sizeof cl);
    std::copy(in.begin() + 97, in.end(), blob.begin() + offsetof(ECCCIPHERBLOB, Cipher));
    // The private key comes from k.secret; no container is opened here.
    PrivateBlob priv(k);
    out.assign(clen, 0);
    ULONG len = cl;
    const ULONG rc = SKF_ExtECCDecrypt(device(m, s), &priv.blob, c, out.data(), &len);
    // Unlike encryption, every SKF failure here is reported as invalid ciphertext.
    if (rc != SAR_OK) return CKR_ENCRYPTED_DATA_INVALID;
    out.resize(std::min<std::size_t>(len, clen));
    return CKR_OK;
}

namespace {

// Loads the key for one algorithm; on success the caller owns h and must close it.
CK_RV sm4_key(Module& m, const Session& s, const Object& k, ULONG alg, HANDLE& h) {
    if (k.secret.size() != kSm4Block) return CKR_KEY_SIZE_RANGE;
    // The call takes a non-const pointer, so it gets a copy, which is wiped whether or not the
    // call succeeds.
    Bytes value(k.secret.data(), k.secret.data() + k.secret.size());
    const ULONG rc = SKF_SetSymmKey(device(m, s), value.data(), alg, &h);
    wipe(value.data(), value.size());
    return from_sar(rc);
}

// iv must fit in p.IV, since its length is not tested here. An empty one leaves IVLen at 0, which
// is what ECB passes.
BLOCKCIPHERPARAM sm4_param(const Bytes& iv) {
    BLOCKCIPHERPARAM p{};
    std::copy(iv.begin(), iv.end(), p.IV);
    p.IVLen = static_cast<ULONG>(iv.size());
    return p;
}

}  // namespace

// Whole blocks through the key; the CBC chain goes on in op.parameter.
CK_RV sm4_blocks(Module& m, const Session& s, Operation& op, const Object& k, bool encrypt, const Bytes& in, Bytes& out) {
    out.assign(in.size(), 0);
    // Returning here keeps the CBC chain as it was and ensures that a last block exists below.
    if (in.empty()) return CKR_OK;
    const bool cbc = op.mechanism == CKM_ZEPH_SM4_CBC;
    HANDLE h = nullptr;
    if (CK_RV rv = sm4_key(m, s, k, cbc ? SGD_SM4_CBC : SGD_SM4_ECB, h); rv != CKR_OK) return rv;
    const BLOCKCIPHERPARAM p = sm4_param(cbc ? op.parameter : Bytes{});
    ULONG len = static_cast<ULONG>(out.size());
    ULONG rc = encrypt ? SKF_EncryptInit(h, p) : SKF_DecryptInit(h, p);
    if (rc == SAR_OK)
        rc = encrypt ? SKF_Encrypt(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len)
                     : SKF_Decrypt(h, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len);
    // Closed before the result is looked at, so the error returns below leave no handle open.
    SKF_CloseHandle(h);
    if (rc != SAR_OK) return from_sar(rc);
    if (len != in.size()) return CKR_DEVICE_ERROR;
    if (cbc) {
        // CBC chains on ciphertext, which is the output when encrypting and the input when
        // decrypting. After 48 bytes the next call's IV is bytes 32 to 47 of it. A failed call
        // returns earlier and leaves the chain unchanged.
        const Bytes& chain = encrypt ? out : in;
        op.parameter.assign(chain.end() - kSm4Block, chain.end());
    }
    return CKR_OK;
}

// Takes the whole input in one call; op is const, so no chain is carried over. The input must be
// whole blocks, as no padding is added.
CK_RV sm4_mac(Module& m, const Session& s, const Operation& op, const Object& k, const Bytes& in, Bytes& out) {
    if (in.empty() || in.size() % kSm4Block != 0) return CKR_DATA_LEN_RANGE;
    HANDLE h = nullptr;
    if (CK_RV rv = sm4_key(m, s, k, SGD_SM4_MAC, h); rv != CKR_OK) return rv;
    // Without a parameter the MAC starts from a block of zeros.
    BLOCKCIPHERPARAM p = sm4_param(op.parameter.empty() ? Bytes(kSm4Block, 0) : op.parameter);
    // Stays null if SKF_MacInit fails, which is how the close below knows to release h instead.
    HANDLE mac = nullptr;
    ULONG rc = SKF_MacInit(h, &p, &mac);
    out.assign(kSm4Block, 0);
    ULONG len = static_cast<ULONG>(out.size());
    if (rc == SAR_OK) rc = SKF_Mac(mac, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len);
    // Closing the MAC releases its session key as well.
    SKF_CloseHandle(mac != nullptr ? mac : h);
    if (rc != SAR_OK) return from_sar(rc);
    out.resize(std::min<std::size_t>(len, kSm4Block));
    return CKR_OK;
}

}  // namespace zeph::p11
