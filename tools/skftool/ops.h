// Pieces the cryptographic subcommands share: digests on the key, binary
// output, session keys from a hex key.
#pragma once

#include <optional>
#include <string>

#include "io.h"
#include "keyfmt.h"
#include "tool.h"

namespace skftool {

// sm3, sha1, sha256 to the algorithm identifier.
ULONG hash_alg(const std::string& name);

// The digest computed by the key, in pieces for the progress bar. With an
// SM2 public key and an identity, the key works Z (GM/T 0009) into it first.
Bytes digest_on_key(const Context& ctx, DEVHANDLE dev, ULONG alg, const ECCPUBLICKEYBLOB* pub,
                    const std::string& id, const Bytes& data);

// Signs data with the container's signature pair, the digest made on the key:
// SM2 over SM3(Z || data) with the identity, RSA PKCS#1 v1.5, the 192-bit
// curve ECDSA. hash "auto" becomes SM3 for SM2 and SHA-256 otherwise. An EC
// signature is DER (SEQUENCE of r, s), or r || s when raw.
Bytes sign_on_key(const Context& ctx, DEVHANDLE dev, HCONTAINER container, const PublicKey& pub, std::string& hash,
                  const std::string& id, bool raw, const Bytes& data);

// Binary output: to path when given ("-": standard output, raw); else as
// hex on standard output, or into the JSON result under `key`.
void emit_bytes(Context& ctx, const std::string& key, const Bytes& data, const std::optional<std::string>& path,
                Content content);

// GM/T 0009's default signer identity.
inline constexpr const char* kDefaultId = "1234567812345678";

// A session key on the key from 16 bytes given in hex.
void set_session_key(DEVHANDLE dev, const SecretSource& key, ULONG alg, KeyHandle& out);

}  // namespace skftool
