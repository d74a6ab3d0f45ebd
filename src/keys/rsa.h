// RSA key pairs on the key, and the RSA operations it performs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kRsaGenerate = 0x52;
inline constexpr std::uint8_t kRsaReadTmp = 0x54;
inline constexpr std::uint8_t kRsaPrivateOp = 0x56;
inline constexpr std::uint8_t kRsaSign = 0x58;
inline constexpr std::uint8_t kRsaExportSessionKey = 0x5A;
inline constexpr std::uint8_t kRsaEnvelopedImport = 0x5E;
inline constexpr std::uint8_t kReadPublicKey = 0x88;
inline constexpr std::uint8_t kUnwrapSessionKey = 0xA0;
inline constexpr std::uint8_t kRsaImport = 0xD8;
inline constexpr std::uint8_t kRsaRawPrivate = 0xE8;
inline constexpr std::uint8_t kRsaRawPublic = 0xEA;
}  // namespace ins

inline constexpr std::uint8_t kTmpSlot = 0x80;         // P1 of the temporary key slot
inline constexpr std::uint32_t kMaxRsaBits = 2048;     // the blobs hold 256-byte moduli
inline constexpr std::size_t kMaxContainerInput = 2033;  // one command's data less the two identifiers
inline constexpr std::size_t kMaxRawInput = 2037;
inline constexpr std::size_t kSignatureRoom = 260;     // what the sign command may answer
inline constexpr std::size_t kSignatureSize = 256;     // what the size query reports: a 2048-bit result
inline constexpr std::size_t kPrivateOpRoom = 256;
inline constexpr std::size_t kEnvelopedChunk = 256;

// Part selectors of the component imports.
enum : std::uint32_t { kPartAll = 0, kPartPublic = 1, kPartPrivateExponent = 2, kPartCrt = 3 };

// ---- key pairs (the caller has checked bits <= kMaxRsaBits where a blob is filled)

err::Code gen_rsa_key_pair(Process& p, const HandleRecord& c, std::uint32_t bits, std::uint8_t sign_flag,
                           RSAPUBLICKEYBLOB* blob);
err::Code gen_ext_rsa_key(Process& p, DevHandle dev, std::uint32_t bits, RSAPRIVATEKEYBLOB* blob);
err::Code import_rsa_key_separate(Process& p, const HandleRecord& c, const RSAPRIVATEKEYBLOB& blob,
                                  std::uint8_t sign_flag, std::uint8_t part);
// The caller has checked data_len <= 0xFFFF (16-bit offsets).
err::Code import_rsa_key_pair(Process& p, const HandleRecord& c, std::uint32_t sym_alg, const std::uint8_t* wrapped,
                              std::size_t wrapped_len, const std::uint8_t* data, std::size_t data_len);

// _SKF_ImportTmpRSAKey: loads the chosen components of blob into the
// temporary key slot. For callers holding the call lock.
err::Code import_tmp_rsa_key(Process& p, DevHandle dev, const RSAPRIVATEKEYBLOB* blob, std::uint8_t part);

// ---- operations (input lengths checked by the caller)

// out null: *out_len := kSignatureSize, nothing sent. Otherwise out holds
// *out_len bytes (kSignatureSize without a cell); a longer answer gives
// 0x0A000020 and its length, nothing written.
err::Code rsa_sign_data(Process& p, const HandleRecord& c, const std::uint8_t* data, std::size_t len,
                        std::uint8_t* out, ULONG* out_len);
err::Code ext_key_operation(Process& p, const HandleRecord& c, std::uint8_t mode, std::uint8_t key_selector,
                            std::uint8_t operation, const std::uint8_t* in, std::size_t len, std::uint8_t* out,
                            ULONG* out_len);

// out null: *out_len := BitLen / 8, nothing sent. On success *session is a
// new session-key handle when session is given.
err::Code rsa_export_session_key(Process& p, const HandleRecord& c, std::uint32_t alg, const RSAPUBLICKEYBLOB& pub,
                                 std::uint8_t* out, ULONG* out_len, void** session);

err::Code ext_rsa_public_op(Process& p, DevHandle dev, const RSAPUBLICKEYBLOB& pub, const std::uint8_t* in,
                            std::size_t len, std::uint8_t* out, ULONG* out_len);
err::Code ext_rsa_private_op(Process& p, DevHandle dev, const RSAPRIVATEKEYBLOB& key, const std::uint8_t* in,
                             std::size_t len, std::uint8_t* out, ULONG* out_len);

// The signature verifies when the public-key operation gives exactly
// 00 01 FF.. 00 data (data 1 to n - 11 bytes, checked by the caller).
err::Code rsa_verify(Process& p, DevHandle dev, const RSAPUBLICKEYBLOB& pub, const std::uint8_t* data,
                     std::size_t len, const std::uint8_t* sig, std::size_t sig_len);

}  // namespace zeph
