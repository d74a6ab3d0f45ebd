/*
 * Builds DER from the inside out and reads it back one element at a time. The builders all end in
 * tlv, which puts a tag and length before finished content, so inner elements must be complete
 * before the outer one is made. Reading goes through Reader, whose content pointers refer into the
 * caller's buffer and are valid only as long as it is. parse_certificate nests one Reader per
 * level, each limited to the content of the element above it, and copies out what it keeps.
 */
#include "der.h"

namespace zeph::p11::der {

const Bytes kP192Params = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
const Bytes kSm2Params = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

namespace {

// A whole SEQUENCE, spliced in as it stands, while kEcPublicKey is a single element that ec_spki
// joins with the curve parameters and wraps itself.
const Bytes kRsaAlgorithm = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
const Bytes kEcPublicKey = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kVersionTag = 0xA0;

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        Bytes len;
        // Inserting at the front puts the low byte last and leaves no leading zero: 300 is 0x12C,
        // so the length becomes 82 01 2C, while 127 still fits the one-byte form.
        for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Zeros are dropped up to the last byte, so 00 00 80 becomes 02 02 00 80, and both 00 00 and an
// empty input become 02 01 00.
Bytes integer(const Bytes& big_endian) {
    std::size_t i = 0;
    while (i + 1 < big_endian.size() && big_endian[i] == 0) ++i;
    Bytes v;
    v.reserve(big_endian.size() - i + 1);
    // A leading one bit would make the INTEGER negative.
    if (i < big_endian.size() && (big_endian[i] & 0x80)) v.push_back(0);
    v.insert(v.end(), big_endian.begin() + static_cast<std::ptrdiff_t>(i), big_endian.end());
    if (v.empty()) v.push_back(0);
    return tlv(kInteger, v);
}

Bytes rsa_spki(const Bytes& modulus, const Bytes& exponent) {
    Bytes key = tlv(kSequence, concat(integer(modulus), integer(exponent)));
    key.insert(key.begin(), 0);  // no unused bits
    return tlv(kSequence, concat(kRsaAlgorithm, tlv(kBitString, key)));
}

Bytes ec_spki(const Bytes& params, const Bytes& point) {
    Bytes bits = point;
    // The count of unused bits that a BIT STRING starts with, here none.
    bits.insert(bits.begin(), 0);
    return tlv(kSequence, concat(tlv(kSequence, concat(kEcPublicKey, params)), tlv(kBitString, bits)));
}

Bytes ec_point(const Bytes& x, const Bytes& y) {
    Bytes raw{0x04};
    raw.insert(raw.end(), x.begin(), x.end());
    raw.insert(raw.end(), y.begin(), y.end());
    return tlv(kOctetString, raw);
}

std::optional<Bytes> ec_point_xy(const Bytes& value, std::size_t n) {
    const std::uint8_t* p = value.data();
    std::size_t len = value.size();
    // The bare form starts with 04 too, which is also the OCTET STRING tag, so the length tells
    // them apart: for n = 32 the bare point has 65 bytes and the wrapped one 67.
    if (len == 2 * n + 1 && p[0] == 0x04) return Bytes(p + 1, p + len);
    Reader r(p, len);
    std::uint8_t tag;
    const std::uint8_t* c;
    std::size_t cl;
    if (!r.next(tag, c, cl) || !r.done() || tag != kOctetString) return std::nullopt;
    if (cl != 2 * n + 1 || c[0] != 0x04) return std::nullopt;
    return Bytes(c + 1, c + cl);
}

// The reader moves on only when the whole element fits; after a failure it stays where it was,
// though tag may already be overwritten. whole counts header and content together.
bool Reader::next(std::uint8_t& tag, const std::uint8_t*& content, std::size_t& length, std::size_t* whole) {
    if (n_ < 2) return false;
    tag = p_[0];
    if ((tag & 0x1F) == 0x1F) return false;  // no multi-byte tags in what we read
    std::size_t i = 1;
    std::size_t len = p_[i++];
    if (len & 0x80) {
        const std::size_t k = len & 0x7F;
        // k of 0 is the indefinite form, which DER does not allow. At most four length bytes are
        // taken, and they must be there before the loop reads them: 82 01 2C gives k = 2 and len =
        // 300.
        if (k == 0 || k > 4 || n_ - i < k) return false;
        len = 0;
        for (std::size_t j = 0; j < k; ++j) len = (len << 8) | p_[i++];
    }
    // Compared with what remains rather than by adding to i, so a huge length cannot wrap past the
    // test.
    if (len > n_ - i) return false;
    content = p_ + i;
    length = len;
    if (whole) *whole = i + len;
    p_ += i + len;
    n_ -= i + len;
    return true;
}

std::optional<Certificate> parse_certificate(const Bytes& der) {
    Reader outer(der.data(), der.size());
    std::uint8_t tag;
    const std::uint8_t* c;
    std::size_t len, whole;
    if (!outer.next(tag, c, len) || tag != kSequence || !outer.done()) return std::nullopt;
    Reader cert(c, len);
    if (!cert.next(tag, c, len) || tag != kSequence) return std::nullopt;
    Reader tbs(c, len);
    Certificate out;
    auto take = [&](std::uint8_t want, Bytes* into) {
        const std::uint8_t* start = nullptr;
        // Tried on a copy: tbs moves on only when the tag is the wanted one, so a missing optional
        // version leaves the serial number next in line.
        Reader probe = tbs;
        if (!probe.next(tag, c, len, &whole) || tag != want) return false;
        // whole - len is the header's size; stepping back by it from the content gives the
        // element's first byte, so tag and length are copied too.
        start = c - (whole - len);
        if (into) into->assign(start, start + whole);
        tbs = probe;
        return true;
    };
    take(kVersionTag, nullptr);  // optional
    if (!take(kInteger, &out.serial)) return std::nullopt;
    if (!take(kSequence, nullptr)) return std::nullopt;  // signature algorithm
    if (!take(kSequence, &out.issuer)) return std::nullopt;
    if (!take(kSequence, nullptr)) return std::nullopt;  // validity
    if (!take(kSequence, &out.subject)) return std::nullopt;
    if (!take(kSequence, &out.spki)) return std::nullopt;

    Reader spki(out.spki.data(), out.spki.size());
    if (!spki.next(tag, c, len)) return std::nullopt;
    Reader body(c, len);
    const std::uint8_t* alg;
    std::size_t alg_len;
    if (!body.next(tag, alg, alg_len) || tag != kSequence) return std::nullopt;
    const std::uint8_t* bits;
    std::size_t bits_len;
    if (!body.next(tag, bits, bits_len) || tag != kBitString || bits_len < 2 || bits[0] != 0) return std::nullopt;
    Reader alg_r(alg, alg_len);
    const std::uint8_t* oid;
    std::size_t oid_len;
    if (!alg_r.next(tag, oid, oid_len, &whole)) return std::nullopt;
    // Rebuilt with its header because kEcPublicKey holds tag and length as well.
    const Bytes oid_tlv(oid - (whole - oid_len), oid + oid_len);
    if (oid_tlv == kEcPublicKey) {
        out.public_key.assign(bits + 1, bits + bits_len);
    } else {
        // Any algorithm other than kEcPublicKey is read as an RSA key: a SEQUENCE whose first
        // INTEGER is the modulus.
        Reader key(bits + 1, bits_len - 1);
        if (!key.next(tag, c, len) || tag != kSequence) return std::nullopt;
        Reader ints(c, len);
        if (!ints.next(tag, c, len) || tag != kInteger || len == 0) return std::nullopt;
        // Drops the sign byte, so the modulus has its natural length; the last byte stays even if
        // it is zero.
        while (len > 1 && c[0] == 0) {
            ++c;
            --len;
        }
        out.public_key.assign(c, c + len);
    }
    return out;
}

}  // namespace zeph::p11::der
