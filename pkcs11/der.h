// The little DER the module speaks: SubjectPublicKeyInfo, EC points and
// curve names, and the fields of a certificate it shows as attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zeph::p11::der {

using Bytes = std::vector<std::uint8_t>;

// Curve names as CKA_EC_PARAMS carries them (a DER OBJECT IDENTIFIER).
extern const Bytes kP192Params;
extern const Bytes kSm2Params;

Bytes tlv(std::uint8_t tag, const Bytes& content);
// A non-negative INTEGER from big-endian bytes (leading zeros dropped).
Bytes integer(const Bytes& big_endian);
Bytes rsa_spki(const Bytes& modulus, const Bytes& exponent);
Bytes ec_spki(const Bytes& params, const Bytes& point);
// CKA_EC_POINT: the uncompressed point 04 || X || Y in an OCTET STRING.
Bytes ec_point(const Bytes& x, const Bytes& y);
// X || Y from CKA_EC_POINT, wrapped in its OCTET STRING or bare; nullopt
// when it is neither or not uncompressed with n-byte coordinates.
std::optional<Bytes> ec_point_xy(const Bytes& value, std::size_t n);

struct Certificate {
    Bytes serial;   // the INTEGER, tag and length included
    Bytes issuer;   // the Name, tag and length included
    Bytes subject;
    Bytes spki;
    // The modulus (RSA) or 04 || X || Y (EC) of the certified key.
    Bytes public_key;
};
// Nothing for bytes that are not a certificate.
std::optional<Certificate> parse_certificate(const Bytes& der);

// One element at a time, each within what holds it.
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    // The next element; false at the end or on malformed input.
    bool next(std::uint8_t& tag, const std::uint8_t*& content, std::size_t& length, std::size_t* whole = nullptr);
    bool done() const { return n_ == 0; }

private:
    const std::uint8_t* p_;
    std::size_t n_;
};

}  // namespace zeph::p11::der
