// Key material in standard formats (OpenSSL): SubjectPublicKeyInfo in PEM or
// DER, certificates, DER signatures and the DER form of an SM2 cipher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "secrets.h"
#include "zephskf/skf.h"

namespace skftool {

using Bytes = std::vector<std::uint8_t>;

enum class Curve { sm2, p192 };

// A public key as the key's structures hold it.
struct PublicKey {
    enum class Kind { rsa, sm2, p192 } kind = Kind::sm2;
    RSAPUBLICKEYBLOB rsa{};
    ECCPUBLICKEYBLOB ecc{};
    ULONG bits() const { return kind == Kind::rsa ? rsa.BitLen : ecc.BitLen; }
};

// From SKF_ExportPublicKey's blob and the container type (1, 2, 3).
PublicKey public_key_from_blob(const Bytes& blob, ULONG container_type);
// DER SubjectPublicKeyInfo.
Bytes spki_der(const PublicKey& key);
// Reads a PEM or DER SubjectPublicKeyInfo of an RSA, SM2 or P-192 key.
PublicKey read_public_key(const Bytes& pem_or_der);
std::string algorithm_name(const PublicKey& key);

// An SM2 private key from a PEM or DER file, as the key's structure; the
// caller wipes it.
void read_sm2_private_key(const Bytes& pem_or_der, ECCPRIVATEKEYBLOB& out);

// A key pair to import, read from a PEM or DER private key: SM2 (private
// value and public point) or RSA (all eight components). Wiped when it goes.
struct ImportKey {
    PublicKey::Kind kind = PublicKey::Kind::sm2;
    ECCPRIVATEKEYBLOB ecc{};
    ECCPUBLICKEYBLOB ecc_pub{};
    RSAPRIVATEKEYBLOB rsa{};
    ImportKey() = default;
    ImportKey(const ImportKey&) = delete;
    ImportKey& operator=(const ImportKey&) = delete;
    ~ImportKey();
};
void read_import_key(const Bytes& pem_or_der, ImportKey& out);

// Encrypts with a public key as the key's unwrap expects: SM2 gives the
// bytes of an ECCCIPHERBLOB, RSA a PKCS#1 v1.5 block.
Bytes public_encrypt(const PublicKey& to, const std::uint8_t* p, std::size_t n);

// PEM armour with the given label ("PUBLIC KEY", "CERTIFICATE").
std::string to_pem(const Bytes& der, const char* label);
// PEM with that label becomes DER; anything else is taken as DER already.
Bytes from_pem(const Bytes& in, const char* label);
// Throws ToolError unless der is one X.509 certificate; returns its subject.
std::string certificate_subject(const Bytes& der);
// The certificate's public key; throws ToolError for a key no container holds.
PublicKey certificate_public_key(const Bytes& der);
bool same_public_key(const PublicKey& a, const PublicKey& b);

// ECDSA-Sig-Value (SEQUENCE of r and s) and the key's signature structure.
Bytes signature_der(const ECCSIGNATUREBLOB& sig, std::size_t n);
ECCSIGNATUREBLOB signature_from_der(const Bytes& der, std::size_t n);

// The SM2 cipher of GM/T 0009 (SEQUENCE x, y, hash, ciphertext), as OpenSSL
// reads it, from the bytes of the key's cipher structure.
Bytes sm2_cipher_der(const Bytes& blob);
// The key's cipher structure, Cipher running on for CipherLen bytes.
Bytes sm2_cipher_from_der(const Bytes& der);

// The DER DigestInfo prefix of a digest for RSA signatures.
Bytes digest_info_prefix(ULONG alg);

}  // namespace skftool

namespace skftool {

struct Context;

// The container's public key of that usage (SKF_ExportPublicKey), by its type.
PublicKey export_public_key(HCONTAINER container, ULONG container_type, BOOL sign);
// Writes a public key as PEM or DER SubjectPublicKeyInfo to path ("-":
// standard output; under --json the PEM goes into the result instead).
void emit_public_key(Context& ctx, const PublicKey& key, const std::string& format, const std::string& path);

}  // namespace skftool
