// Elliptic-curve keys: SM2 and the key's 192-bit curve. The library only lays
// the standard's 64-byte fields out as command bytes and back; the key does
// all the arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "channel/command.h"
#include "frame/errors.h"
#include "frame/process.h"
#include "zephskf/skf.h"

namespace zeph {

namespace ins {
inline constexpr std::uint8_t kEccGenerate = 0x70;
inline constexpr std::uint8_t kEccImport = 0x72;  // P1 0x80: the temporary slot
inline constexpr std::uint8_t kEccSign = 0x74;
inline constexpr std::uint8_t kEccVerify = 0x76;
inline constexpr std::uint8_t kEccExportSessionKey = 0x78;
inline constexpr std::uint8_t kEccEncrypt = 0x7A;
inline constexpr std::uint8_t kEccDecrypt = 0x7C;
inline constexpr std::uint8_t kEccExtSign = 0x7E;
inline constexpr std::uint8_t kAgreementStart = 0x82;
inline constexpr std::uint8_t kAgreementRespond = 0x84;
inline constexpr std::uint8_t kAgreementFinish = 0x86;
inline constexpr std::uint8_t kExportPublicKey = 0x88;
inline constexpr std::uint8_t kUnwrap = 0xA0;
inline constexpr std::uint8_t kEcdh = 0xA8;
}  // namespace ins

namespace ecc {

inline constexpr std::size_t kField = 64;
inline constexpr std::uint8_t kSelectorSm2 = 0;
inline constexpr std::uint8_t kSelector192 = 1;
inline constexpr std::uint32_t kBitsSm2 = 256;
inline constexpr std::uint32_t kBits192 = 192;
inline constexpr std::size_t kHash = 32;
inline constexpr std::size_t kPubBlob = sizeof(ECCPUBLICKEYBLOB);
inline constexpr std::size_t kRsaPubBlob = sizeof(RSAPUBLICKEYBLOB);
inline constexpr std::size_t kMaxAnswerData = transport::kMaxAnswer - 2;

enum class Placement : std::uint8_t {
    sm2,    // value at bytes 32..32+n-1
    right,  // value in the last n bytes
};

inline std::size_t offset(Placement pl, std::size_t n) { return pl == Placement::sm2 ? 32 : kField - n; }
// Whether n value bytes fit a 64-byte field in that placement.
inline bool fits(Placement pl, std::size_t n) { return n <= (pl == Placement::sm2 ? kField - 32 : kField); }

// Writes n bytes into a field the caller cleared beforehand.
inline void put(BYTE* field, Placement pl, const std::uint8_t* v, std::size_t n) {
    std::memcpy(field + offset(pl, n), v, n);
}
inline const BYTE* get(const BYTE* field, Placement pl, std::size_t n) { return field + offset(pl, n); }

// The curve a caller's key structure names: SM2 for 256 bits, the 192-bit
// curve for 192. Other widths would move bytes outside the 64-byte fields.
struct Curve {
    std::uint8_t selector;
    std::size_t n;
    Placement placement;
    std::uint32_t bits;
};
inline bool curve_of_bits(std::uint32_t bits, Curve* c) {
    if (bits == kBitsSm2) {
        *c = {kSelectorSm2, 32, Placement::sm2, bits};
        return true;
    }
    if (bits == kBits192) {
        *c = {kSelector192, 24, Placement::right, bits};
        return true;
    }
    return false;
}
inline bool valid_bits(std::uint32_t bits) { return bits == kBitsSm2 || bits == kBits192; }

// The curve a container's type means: 2 is SM2, anything else the 192-bit curve.
inline Curve curve_of_container_type(std::uint32_t type) {
    Curve c{};
    curve_of_bits(type == 2 ? kBitsSm2 : kBits192, &c);
    return c;
}

// The wire public key: bit length (16 bits), X, Y (n = BitLen / 8 each).
inline void append_wire_key(Command& cmd, const ECCPUBLICKEYBLOB& k, Placement pl) {
    const std::size_t n = k.BitLen / 8;
    cmd.u16(static_cast<std::uint16_t>(k.BitLen));
    cmd.bytes(get(k.XCoordinate, pl, n), n);
    cmd.bytes(get(k.YCoordinate, pl, n), n);
}

// Fills *out from a wire public key at answer[0..]; false when the answer is
// too short or its width does not fit the placement.
inline bool read_wire_key(const std::uint8_t* answer, std::size_t len, Placement pl, ECCPUBLICKEYBLOB* out,
                          std::size_t* used) {
    if (len < 2) return false;
    const std::uint16_t bits = static_cast<std::uint16_t>(answer[0] | (answer[1] << 8));
    const std::size_t n = bits / 8u;
    if (!fits(pl, n) || len < 2 + 2 * n) return false;
    std::memset(out, 0, kPubBlob);
    out->BitLen = bits;
    put(out->XCoordinate, pl, answer + 2, n);
    put(out->YCoordinate, pl, answer + 2 + n, n);
    *used = 2 + 2 * n;
    return true;
}

}  // namespace ecc

// Loads a caller's key into the key's temporary ECC slot (_SKF_ImportTmpECCKey).
// mode 1 loads pub, mode 2 loads pri; the curve selector picks the placement.
inline constexpr int kLoadPublic = 1;
inline constexpr int kLoadPrivate = 2;
err::Code import_tmp_ecc_key(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB* pub, const ECCPRIVATEKEYBLOB* pri,
                             std::uint8_t selector, int mode);

// Part of the interface, each called with the call lock held. Handles are
// records already checked by the caller.
err::Code gen_ecc_key_pair(Process& p, const HandleRecord& container, ULONG alg, ECCPUBLICKEYBLOB* blob);
err::Code gen_ext_ecc_key_pair(Process& p, DevHandle dev, ULONG alg, ECCPUBLICKEYBLOB* pub,
                               ECCPRIVATEKEYBLOB* pri);
err::Code import_ecc_key_pair(Process& p, const HandleRecord& container, const ENVELOPEDKEYBLOB& blob);
err::Code export_public_key(Process& p, const HandleRecord& container, BOOL sign, BYTE* out, ULONG* out_len);

err::Code ecc_sign_data(Process& p, const HandleRecord& container, const BYTE* digest, ULONG len,
                        ECCSIGNATUREBLOB* sig);
err::Code ecc_verify(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB& pub, const BYTE* data, ULONG len,
                     const ECCSIGNATUREBLOB& sig);
err::Code ecc_export_session_key(Process& p, const HandleRecord& container, ULONG alg, const ECCPUBLICKEYBLOB& pub,
                                 ECCCIPHERBLOB* out, HANDLE* session_key);
err::Code ext_ecc_encrypt(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB& pub, const BYTE* plain, ULONG len,
                          ECCCIPHERBLOB* out);
err::Code ext_ecc_decrypt(Process& p, DevHandle dev, const ECCPRIVATEKEYBLOB& pri, const ECCCIPHERBLOB& cipher,
                          BYTE* plain, ULONG* plain_len);
err::Code ext_ecc_sign(Process& p, DevHandle dev, const ECCPRIVATEKEYBLOB& pri, const BYTE* data, ULONG len,
                       ECCSIGNATUREBLOB* sig);

err::Code agreement_start(Process& p, const HandleRecord& container, ULONG alg, ECCPUBLICKEYBLOB* temp,
                          const BYTE* id, ULONG id_len, HANDLE* agreement);
err::Code agreement_respond(Process& p, const HandleRecord& container, ULONG alg, const ECCPUBLICKEYBLOB& sponsor,
                            const ECCPUBLICKEYBLOB& sponsor_temp, ECCPUBLICKEYBLOB* temp, const BYTE* id,
                            ULONG id_len, const BYTE* sponsor_id, ULONG sponsor_id_len, HANDLE* key);
err::Code agreement_finish(Process& p, const HandleRecord& agreement, const ECCPUBLICKEYBLOB& responder,
                           const ECCPUBLICKEYBLOB& responder_temp, const BYTE* id, ULONG id_len, HANDLE* key);
err::Code gen_ecdh_key(Process& p, DevHandle dev, const ECCPUBLICKEYBLOB& peer, const ECCPRIVATEKEYBLOB& pri,
                       BYTE* shared, ULONG* shared_len);

}  // namespace zeph
