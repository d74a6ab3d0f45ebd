// RSA-PSS and RSA-OAEP: the encodings made on the host, the key's raw
// private-key operation between them. A real key's raw mode is not known
// for sure, so each raw result is checked with the public key before it is
// used, and a key whose result fails is declined these mechanisms from then on.
#include <algorithm>
#include <string>

#include "key_operations.h"

namespace zeph::p11 {
namespace {

// Names one key pair for the raw_refused set, for example 3/box/sign. The signing and exchange
// pairs of one container get different names, so refusing one leaves the other usable.
std::string pair_name(const Object& k) {
    return std::to_string(k.slot) + '/' + k.container + (k.sign_pair ? "/sign" : "/exchange");
}

// Hashes the parts in order, as if they were one joined string. An empty result means that no hash
// could be made for this kind; callers notice it by testing for emptiness or comparing the length.
Bytes hash_of(HashKind kind, std::initializer_list<const Bytes*> parts) {
    std::unique_ptr<Hash> h = Hash::make(kind);
    if (!h) return {};
    for (const Bytes* p : parts) h->update(p->data(), p->size());
    return h->final();
}

// XORs MGF1(seed) into out (RFC 8017, B.2.1).
bool mgf1_xor(HashKind kind, const Bytes& seed, std::uint8_t* out, std::size_t len) {
    // Each round yields one digest and the last is cut short: with a 32-byte digest and len 70,
    // the rounds cover 32, 32 and 6 bytes. Because the mask is XORed in, the same call both masks
    // and unmasks.
    for (std::uint32_t counter = 0, done = 0; done < len; ++counter) {
        const Bytes c = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                         static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        const Bytes d = hash_of(kind, {&seed, &c});
        if (d.empty()) return false;
        const std::size_t take = std::min(d.size(), len - done);
        for (std::size_t i = 0; i < take; ++i) out[done + i] ^= d[i];
        done += static_cast<std::uint32_t>(take);
    }
    return true;
}

// Counts the bits of the modulus, which sits at the end of its fixed array, so only the last n
// bytes are read. With n = 256, a first byte of 0x80 or more gives 2048 and 0x40 gives 2047; an
// all-zero modulus gives 0.
std::size_t modulus_bits(const Object& k) {
    const std::size_t n = k.key_bytes();
    const BYTE* m = k.rsa.Modulus + sizeof k.rsa.Modulus - n;
    std::size_t i = 0;
    while (i < n && m[i] == 0) ++i;
    if (i == n) return 0;
    std::size_t bits = (n - i) * 8;
    for (BYTE top = m[i]; (top & 0x80) == 0; top = static_cast<BYTE>(top << 1)) --bits;
    return bits;
}

// Runs the raw operation and checks it: the result raised to e must give the input back.
CK_RV checked_raw(Module& m, const Session& s, const Object& k, bool decrypt, const Bytes& in, Bytes& out) {
    if (raw_refused(m, k)) return CKR_MECHANISM_INVALID;
    Bytes back;
    CK_RV rv = rsa_raw_private(m, s, k, decrypt, in, out);
    // If the lengths differ, back stays empty and the comparison below fails, so a result of the
    // wrong size counts as a failed raw mode.
    if (rv == CKR_OK && out.size() == in.size()) rv = rsa_public(m, s, k, out, back);
    // These codes tell of a missing key, session or login and say nothing about raw mode, so the
    // pair must not be marked as refused for them.
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_USER_NOT_LOGGED_IN) return rv;
    if (rv == CKR_OK && back == in) return CKR_OK;
    // Any other error or a mismatch marks the pair, and later calls stop at the first line of this
    // function. The output is cleared so that no unproven result reaches the caller.
    m.raw_refused.insert(pair_name(k));
    out.clear();
    return CKR_FUNCTION_FAILED;
}

}  // namespace

bool raw_refused(const Module& m, const Object& k) { return m.raw_refused.count(pair_name(k)) != 0; }

CK_RV rsa_pss_sign(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& mhash, Bytes& out) {
    const std::size_t h = Hash::size(p.hash);
    // Also guards the subtraction below, which would wrap around for a modulus of 0 bits.
    if (modulus_bits(k) < 512) return CKR_KEY_SIZE_RANGE;
    const std::size_t em_bits = modulus_bits(k) - 1;
    // The encoded block is one bit shorter than the modulus: 2048 bits give em_bits 2047 and
    // em_len 256, while 2049 bits give 2048 and still 256, one byte less than the key.
    const std::size_t em_len = (em_bits + 7) / 8;
    if (mhash.size() != h) return CKR_DATA_LEN_RANGE;
    // The 2 stands for the 0x01 separator and the 0xBC trailer. This check also keeps the unsigned
    // offsets below from wrapping.
    if (em_len < h + p.salt + 2) return CKR_KEY_SIZE_RANGE;
    Bytes salt(p.salt);
    if (!salt.empty() && !host_random(salt.data(), salt.size())) return CKR_FUNCTION_FAILED;
    const Bytes zeros(8, 0);
    const Bytes hh = hash_of(p.hash, {&zeros, &mhash, &salt});
    const std::size_t db_len = em_len - h - 1;
    Bytes em(em_len, 0);
    // The data block is zeros, 0x01, then the salt. With em_len 256 and a hash and salt of 32
    // bytes each, db_len is 223, the 0x01 is at index 190 and the salt fills 191 to 222.
    em[db_len - p.salt - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), em.begin() + static_cast<std::ptrdiff_t>(db_len - p.salt));
    if (hh.size() != h || !mgf1_xor(p.mgf, hh, em.data(), db_len)) return CKR_FUNCTION_FAILED;
    // Clears the bits above em_bits, which the mask may have set, so that the number stays below
    // the modulus. For 2047 bits in 256 bytes the mask is 0x7F.
    em[0] &= static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
    std::copy(hh.begin(), hh.end(), em.begin() + static_cast<std::ptrdiff_t>(db_len));
    em[em_len - 1] = 0xBC;
    // Zero bytes in front bring the block to the full key length when em_len is shorter.
    Bytes block(k.key_bytes() - em_len, 0);
    block.insert(block.end(), em.begin(), em.end());
    return checked_raw(m, s, k, false, block, out);
}

CK_RV rsa_pss_verify(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& mhash,
                     const Bytes& sig) {
    const std::size_t n = k.key_bytes();
    if (sig.size() != n) return CKR_SIGNATURE_LEN_RANGE;
    const std::size_t h = Hash::size(p.hash);
    if (mhash.size() != h) return CKR_SIGNATURE_INVALID;
    Bytes block;
    if (CK_RV rv = rsa_public(m, s, k, sig, block); rv != CKR_OK) return CKR_SIGNATURE_INVALID;
    if (modulus_bits(k) < 512) return CKR_SIGNATURE_INVALID;
    const std::size_t em_bits = modulus_bits(k) - 1;
    const std::size_t em_len = (em_bits + 7) / 8;
    if (block.size() != n || em_len < h + p.salt + 2) return CKR_SIGNATURE_INVALID;
    for (std::size_t i = 0; i < n - em_len; ++i)
        if (block[i] != 0) return CKR_SIGNATURE_INVALID;
    Bytes em(block.begin() + static_cast<std::ptrdiff_t>(n - em_len), block.end());
    if (em.size() != em_len || em[em_len - 1] != 0xBC) return CKR_SIGNATURE_INVALID;
    const std::size_t db_len = em_len - h - 1;
    const std::uint8_t top_mask = static_cast<std::uint8_t>(0xFF >> (8 * em_len - em_bits));
    // Must be tested before unmasking, because the same bits are cleared afterwards and a wrong
    // value there would go unnoticed.
    if ((em[0] & ~top_mask) != 0) return CKR_SIGNATURE_INVALID;
    const Bytes hh(em.begin() + static_cast<std::ptrdiff_t>(db_len), em.end() - 1);
    if (!mgf1_xor(p.mgf, hh, em.data(), db_len)) return CKR_FUNCTION_FAILED;
    em[0] &= top_mask;
    // The salt length is taken from the parameters, not searched for, so the separator must stand
    // at exactly this index with only zeros before it.
    const std::size_t ps = db_len - p.salt - 1;
    for (std::size_t i = 0; i < ps; ++i)
        if (em[i] != 0) return CKR_SIGNATURE_INVALID;
    if (em[ps] != 0x01) return CKR_SIGNATURE_INVALID;
    const Bytes salt(em.begin() + static_cast<std::ptrdiff_t>(ps + 1), em.begin() + static_cast<std::ptrdiff_t>(db_len));
    const Bytes zeros(8, 0);
    return hash_of(p.hash, {&zeros, &mhash, &salt}) == hh ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV rsa_oaep_encrypt(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& msg, Bytes& out) {
    const std::size_t n = k.key_bytes();
    const std::size_t h = Hash::size(p.hash);
    // The first test keeps the subtraction in the second from wrapping. A 256-byte key with a
    // 32-byte hash takes at most 190 bytes.
    if (n < 2 * h + 2 || msg.size() > n - 2 * h - 2) return CKR_DATA_LEN_RANGE;
    const Bytes lhash = hash_of(p.hash, {&p.label});
    Bytes em(n, 0);
    Bytes seed(h);
    if (!host_random(seed.data(), seed.size()) || lhash.size() != h) return CKR_FUNCTION_FAILED;
    std::uint8_t* db = em.data() + 1 + h;
    const std::size_t db_len = n - h - 1;
    std::copy(lhash.begin(), lhash.end(), db);
    // The message is placed at the end of the block and the separator right before it. With db_len
    // 223 and a 10-byte message, the 0x01 is at 212 and the message starts at 213.
    db[db_len - msg.size() - 1] = 0x01;
    std::copy(msg.begin(), msg.end(), db + db_len - msg.size());
    if (!mgf1_xor(p.mgf, seed, db, db_len)) return CKR_FUNCTION_FAILED;
    // The order matters: the data block is masked with the plain seed first, then the seed with
    // the masked block. Decryption undoes these two steps in reverse.
    const Bytes masked_db(db, db + db_len);
    if (!mgf1_xor(p.mgf, masked_db, seed.data(), h)) return CKR_FUNCTION_FAILED;
    std::copy(seed.begin(), seed.end(), em.begin() + 1);
    return rsa_public(m, s, k, em, out);
}

CK_RV rsa_oaep_decrypt(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& in, Bytes& out) {
    const std::size_t n = k.key_bytes();
    const std::size_t h = Hash::size(p.hash);
    if (in.size() != n || n < 2 * h + 2) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    Bytes em;
    // Success here also proves that em is exactly n bytes long, which the slices below rely on.
    if (CK_RV rv = checked_raw(m, s, k, true, in, em); rv != CKR_OK) return rv;
    const Bytes lhash = hash_of(p.hash, {&p.label});
    const Bytes masked_db(em.begin() + static_cast<std::ptrdiff_t>(1 + h), em.end());
    Bytes seed(em.begin() + 1, em.begin() + static_cast<std::ptrdiff_t>(1 + h));
    Bytes db = masked_db;
    const bool ok = mgf1_xor(p.mgf, masked_db, seed.data(), h) && mgf1_xor(p.mgf, seed, db.data(), db.size());
    // One answer for every way the block can be wrong.
    unsigned bad = ok && lhash.size() == h ? em[0] : 1;
    for (std::size_t i = 0; i < h && i < lhash.size(); ++i) bad |= db[i] ^ lhash[i];
    std::size_t one = 0;
    unsigned found = 0;
    // Runs to the end of the block instead of stopping at the separator. Only the first 0x01 after
    // the label hash counts, so later ones belong to the message; a nonzero byte before it spoils
    // the block.
    for (std::size_t i = h; i < db.size(); ++i) {
        const unsigned is_one = db[i] == 0x01 && !found;
        if (is_one) one = i;
        found |= is_one;
        if (!found && db[i] != 0) bad |= 1;
    }
    if (bad != 0 || !found) {
        wipe(em.data(), em.size());
        wipe(db.data(), db.size());
        return CKR_ENCRYPTED_DATA_INVALID;
    }
    // When the separator is the last byte, the range is empty and an empty message is returned as
    // a success.
    out.assign(db.begin() + static_cast<std::ptrdiff_t>(one + 1), db.end());
    wipe(em.data(), em.size());
    wipe(db.data(), db.size());
    return CKR_OK;
}

}  // namespace zeph::p11
