// The SKF calls behind the mechanisms, each on one key and the whole input:
// RSA, ECDSA and SM2 signatures and encryption, SM4 blocks and MACs.
#pragma once

#include <cstddef>

#include "state.h"

namespace zeph::p11 {

constexpr std::size_t kSm2Bytes = 32;
constexpr std::size_t kP192Bytes = 24;
constexpr std::size_t kSm4Block = 16;
constexpr std::size_t kSm2CipherOverhead = 97;  // 04 || C1 (64) || C3 (32)

DEVHANDLE device(Module& m, const Session& s);
// The last n bytes of a fixed field, where the key puts a shorter value.
Bytes tail(const BYTE* field, std::size_t field_size, std::size_t n);
std::size_t ecc_bytes(const Object& k);

CK_RV rsa_sign(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out);
CK_RV rsa_decrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out);
CK_RV rsa_encrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out);
CK_RV rsa_verify(Module& m, const Session& s, const Object& k, const Bytes& in, const Bytes& sig);
// The key's unpadded private-key operation and the public one, n bytes each way.
CK_RV rsa_raw_private(Module& m, const Session& s, const Object& k, bool decrypt, const Bytes& in, Bytes& out);
CK_RV rsa_public(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out);

// PSS and OAEP, encoded on the host around the raw operation.
struct RawParams {
    HashKind hash = HashKind::sha1;
    HashKind mgf = HashKind::sha1;
    std::size_t salt = 0;
    Bytes label;
};
CK_RV rsa_pss_sign(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& mhash, Bytes& out);
CK_RV rsa_pss_verify(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& mhash,
                     const Bytes& sig);
CK_RV rsa_oaep_encrypt(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& msg, Bytes& out);
CK_RV rsa_oaep_decrypt(Module& m, const Session& s, const Object& k, const RawParams& p, const Bytes& in, Bytes& out);
// Whether an earlier raw result of this key failed its check.
bool raw_refused(const Module& m, const Object& k);
CK_RV ecc_sign(Module& m, const Session& s, const Object& k, const Bytes& e, Bytes& out);
CK_RV ecc_verify(Module& m, const Session& s, const Object& k, const Bytes& e, const Bytes& rs);
CK_RV sm2_encrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out);
CK_RV sm2_decrypt(Module& m, const Session& s, const Object& k, const Bytes& in, Bytes& out);
CK_RV sm4_blocks(Module& m, const Session& s, Operation& op, const Object& k, bool encrypt, const Bytes& in, Bytes& out);
CK_RV sm4_mac(Module& m, const Session& s, const Operation& op, const Object& k, const Bytes& in, Bytes& out);

}  // namespace zeph::p11
