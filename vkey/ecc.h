// The key's elliptic-curve cryptography on OpenSSL: EVP for signatures and
// SM2 encryption, its EC and BN arithmetic for the rest:
// SM2 (GB/T 32918, recommended curve) for signatures over a given digest,
// encryption in the C1 C3 C2 layout and the key exchange; NIST P-192 for
// ECDSA over a given digest, a 48-byte ECIES-style encryption and ECDH.
// Values are big-endian byte strings of the curve's length (32 or 24 bytes).
// Every function throws crypto::CryptoError when libcrypto fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vkey/bytes.h"
#include "vkey/crypto.h"
#include "vkey/state.h"

namespace vkey::ecc {

enum class Curve : std::uint8_t { sm2, p192 };

constexpr std::size_t value_len(Curve c) { return c == Curve::sm2 ? 32 : 24; }
constexpr std::uint16_t bits(Curve c) { return c == Curve::sm2 ? 256 : 192; }
constexpr KeyAlg key_alg(Curve c) { return c == Curve::sm2 ? KeyAlg::sm2 : KeyAlg::ecc192; }
// The curve a stored key pair is on; nullopt for RSA or none.
std::optional<Curve> curve_of(const KeyPair& k);

// A fresh key pair (private scalar, X, Y).
KeyPair generate(Curve c);
// The pair for a private scalar, its public point computed; nullopt when the
// scalar is 0 or not below the order.
std::optional<KeyPair> from_private(Curve c, const Bytes& d);
// Whether (x, y) is a point of the curve other than infinity.
bool on_curve(Curve c, const Bytes& x, const Bytes& y);

// Signatures r || s over a digest taken as given. SM2 signs e exactly as
// passed (no Z, no SM3); ECDSA uses the leftmost bits of the digest.
Bytes sign(Curve c, const KeyPair& key, const Bytes& digest);
bool verify(Curve c, const KeyPair& pub, const Bytes& digest, const Bytes& rs);

// SM2 encryption: C1 (X || Y, 64 bytes), C3 (32), C2 (as long as the message).
struct Sm2Cipher {
    Bytes c1, c3, c2;
};
Sm2Cipher sm2_encrypt(const KeyPair& pub, const Bytes& msg);
// nullopt when C1 is not a point or C3 does not match.
std::optional<Bytes> sm2_decrypt(const KeyPair& key, const Sm2Cipher& c);

// P-192 ECIES-style encryption of exactly 48 bytes: R = kG (X || Y, 48),
// then the message XOR the ANSI X9.63 SHA-256 KDF of the x-coordinate of kQ.
inline constexpr std::size_t kP192Block = 48;
Bytes p192_encrypt(const KeyPair& pub, const Bytes& msg);        // R || C, 96 bytes
std::optional<Bytes> p192_decrypt(const KeyPair& key, const Bytes& r_and_c);

// P-192 ECDH: X || Y of d * Q; nullopt when Q is not a point.
std::optional<Bytes> p192_ecdh(const Bytes& d, const Bytes& qx, const Bytes& qy);

// SM2 key exchange (GB/T 32918.3) with h = 1.
Bytes sm2_z(const Bytes& id, const KeyPair& pub);  // Z = SM3(ENTL || ID || a || b || xG || yG || xP || yP)
Bytes sm2_kdf(const Bytes& z, std::size_t len);    // SM3 in counter mode from 1
// The shared point's X || Y for a party with static key `own`, temporary key
// `own_temp`, and the peer's static and temporary public keys; nullopt when
// a peer key is not a point or the point is infinity.
std::optional<Bytes> sm2_exchange_point(const KeyPair& own, const KeyPair& own_temp, const KeyPair& peer,
                                        const KeyPair& peer_temp);

}  // namespace vkey::ecc
