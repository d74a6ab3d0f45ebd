/*
 * Converts keys, signatures and SM2 ciphers between the fixed-width blobs of the SKF interface and
 * the DER and PEM that other programs use, with OpenSSL doing the parsing and encoding. Blob
 * numbers are big-endian and right-aligned in their fields: put_bn() writes them so, and the
 * readers take the last n bytes. Public keys from files and certificates meet in
 * read_public_key(), which fills a PublicKey; spki_der() goes the other way and also feeds
 * public_encrypt(). Inputs that do not fit the supported sizes or curves end in a ToolError.
 */
#include "keyfmt.h"

#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ossl.h"
#include "tool.h"

namespace skftool {

namespace {

using namespace ossl;

// Width in bytes of a coordinate, r or s field. A 32-byte SM2 value fills bytes 32 to 63 and a
// 24-byte one of the 192-bit curve bytes 40 to 63.
constexpr std::size_t kField = 64;

bool is_pem(const Bytes& in) {
    static const char mark[] = "-----BEGIN ";
    // The size of mark counts its closing NUL, hence the - 1.
    if (in.size() < sizeof mark - 1) return false;
    // Allow leading blank lines or text before the armour.
    const std::string s(in.begin(), in.end());
    return s.find(mark) != std::string::npos;
}

// The BIO reads from the vector's own memory without copying it, so the vector must outlive the
// BIO and stay unchanged.
Bio mem_bio(const Bytes& in) {
    Bio b(BIO_new_mem_buf(in.data(), static_cast<int>(in.size())));
    if (!b) throw ToolError("out of memory");
    return b;
}

Bytes point_bytes(const std::uint8_t* field, std::size_t n) { return Bytes(field + kField - n, field + kField); }

// Bytes per coordinate: 32 for 256 bits, 24 for 192. Other sizes throw, so this also serves as the
// check before the size is used as an offset into a field.
std::size_t ecc_n(const ECCPUBLICKEYBLOB& b) {
    if (b.BitLen != 256 && b.BitLen != 192) throw ToolError("unexpected curve size " + std::to_string(b.BitLen));
    return b.BitLen / 8;
}

// The first call only measures and the second writes. i2d functions move the pointer past what
// they wrote, which is why p is a separate copy.
Bytes i2d_pubkey(EVP_PKEY* pkey) {
    const int len = i2d_PUBKEY(pkey, nullptr);
    if (len <= 0) throw ToolError("cannot encode the public key");
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_PUBKEY(pkey, &p);
    return der;
}

Pkey from_params(const char* type, const OSSL_PARAM* params) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    // Starts as null so that OpenSSL allocates the key; the Pkey returned then owns it.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) <= 0)
        throw ToolError("the key's public key is not a valid " + std::string(type) + " key");
    return Pkey(raw);
}

// Writes bn into the last n bytes of a field of the given width, with zeros before it: width 64
// and n 32 give 32 zero bytes and then the value, itself padded on the left if shorter. A value
// that needs more than n bytes throws and is not cut. n must not exceed width.
void put_bn(const BIGNUM* bn, std::uint8_t* field, std::size_t width, std::size_t n, const char* what) {
    std::memset(field, 0, width);
    if (BN_bn2binpad(bn, field + width - n, static_cast<int>(n)) < 0) throw ToolError(std::string(what) + " too large");
}

Bn get_bn(EVP_PKEY* pkey, const char* name) {
    // With a null pointer passed in, OpenSSL allocates the number, and the Bn takes it over.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) <= 0) throw ToolError("cannot read the key's " + std::string(name));
    return Bn(bn);
}

// Gives "" for a key without a named group, such as RSA. Callers compare the result with the names
// they support, so the empty one falls through to their refusal.
std::string group_of(EVP_PKEY* pkey) {
    char name[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) <= 0) return "";
    return name;
}

template <typename T>
Bytes i2d_with(T* obj, int (*i2d)(const T*, unsigned char**)) {
    const int len = i2d(obj, nullptr);
    if (len <= 0) throw ToolError("cannot encode");
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d(obj, &p);
    return out;
}

// The length of the result varies: leading zero bytes are dropped, and DER puts a 00 in front when
// the top bit is set, since its INTEGER is signed. A 32-byte value starting with 80 becomes 33
// bytes of content and 35 with tag and length.
Bytes der_integer(const std::uint8_t* be, std::size_t n) {
    Bn bn(BN_bin2bn(be, static_cast<int>(n), nullptr));
    Asn1Int i(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
    if (!i) throw ToolError("out of memory");
    return i2d_with<ASN1_INTEGER>(i.get(), i2d_ASN1_INTEGER);
}

Bytes der_octets(const std::uint8_t* p, std::size_t n) {
    Asn1Oct o(ASN1_OCTET_STRING_new());
    if (!o || ASN1_OCTET_STRING_set(o.get(), p, static_cast<int>(n)) != 1) throw ToolError("out of memory");
    return i2d_with<ASN1_OCTET_STRING>(o.get(), i2d_ASN1_OCTET_STRING);
}

}  // namespace

// The container type alone chooses the layout: 1 is RSA, 2 is SM2 and 3 is the 192-bit curve. The
// size is checked before the copy, so a short blob is never read past its end; extra bytes after
// the structure are ignored.
PublicKey public_key_from_blob(const Bytes& blob, ULONG container_type) {
    PublicKey k;
    if (container_type == 1) {
        if (blob.size() < sizeof(RSAPUBLICKEYBLOB)) throw ToolError("short RSA public key from the key");
        k.kind = PublicKey::Kind::rsa;
        std::memcpy(&k.rsa, blob.data(), sizeof k.rsa);
        // spki_der() takes BitLen / 8 as the distance back from the end of Modulus, so the size
        // must be whole bytes and in range before a key is handed out.
        if (k.rsa.BitLen == 0 || k.rsa.BitLen > 2048 || k.rsa.BitLen % 8 != 0)
            throw ToolError("unexpected RSA modulus size " + std::to_string(k.rsa.BitLen));
        return k;
    }
    if (container_type != 2 && container_type != 3) throw ToolError("the container holds no key pair");
    if (blob.size() < sizeof(ECCPUBLICKEYBLOB)) throw ToolError("short public key from the key");
    k.kind = container_type == 2 ? PublicKey::Kind::sm2 : PublicKey::Kind::p192;
    std::memcpy(&k.ecc, blob.data(), sizeof k.ecc);
    // Called only to throw on a bad BitLen; the result is not needed here.
    ecc_n(k.ecc);
    return k;
}

std::string algorithm_name(const PublicKey& key) {
    switch (key.kind) {
    case PublicKey::Kind::rsa: return "rsa" + std::to_string(key.rsa.BitLen);
    case PublicKey::Kind::sm2: return "sm2";
    case PublicKey::Kind::p192: return "p192";
    }
    return "";
}

// Builds an OpenSSL key from the blob's numbers and lets the library encode it, so algorithm
// identifiers and lengths are not assembled by hand.
Bytes spki_der(const PublicKey& key) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld) throw ToolError("out of memory");
    // These stand outside the branches because the builder keeps only references to what is
    // pushed; they must live until OSSL_PARAM_BLD_to_param() has copied them.
    Bn n, e;
    Bytes point;
    const char* type = "EC";
    if (key.kind == PublicKey::Kind::rsa) {
        type = "RSA";
        const std::size_t len = key.rsa.BitLen / 8;
        // The modulus is right-aligned: for 1024 bits these are the last 128 bytes of the field.
        n.reset(BN_bin2bn(key.rsa.Modulus + sizeof key.rsa.Modulus - len, static_cast<int>(len), nullptr));
        e.reset(BN_bin2bn(key.rsa.PublicExponent, sizeof key.rsa.PublicExponent, nullptr));
        if (!n || !e || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
            throw ToolError("out of memory");
    } else {
        const std::size_t len = ecc_n(key.ecc);
        const bool sm2 = key.kind == PublicKey::Kind::sm2;
        type = sm2 ? "SM2" : "EC";
        // Marks an uncompressed point, x followed by y: 65 bytes in all for SM2 and 49 for the
        // 192-bit curve.
        point.push_back(0x04);
        const Bytes x = point_bytes(key.ecc.XCoordinate, len), y = point_bytes(key.ecc.YCoordinate, len);
        point.insert(point.end(), x.begin(), x.end());
        point.insert(point.end(), y.begin(), y.end());
        if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, sm2 ? "SM2" : "prime192v1", 0) ||
            !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
            throw ToolError("out of memory");
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) throw ToolError("out of memory");
    Pkey pkey = from_params(type, params.get());
    return i2d_pubkey(pkey.get());
}

// Reads PEM or DER into the same zero-padded layout that the blobs use, so that keys from a file
// and from the device can be compared by same_public_key().
PublicKey read_public_key(const Bytes& in) {
    Pkey pkey;
    if (is_pem(in)) {
        Bio b = mem_bio(in);
        pkey.reset(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
    } else {
        const unsigned char* p = in.data();
        pkey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(in.size())));
    }
    if (!pkey) throw ToolError("not a public key (PEM or DER SubjectPublicKeyInfo)");
    PublicKey k;
    if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
        const int bits = EVP_PKEY_get_bits(pkey.get());
        // Modulus sizes that are not whole bytes are refused, because BitLen / 8 is used as the
        // length everywhere else.
        if (bits <= 0 || bits > 2048 || bits % 8 != 0) throw ToolError("RSA keys of up to 2048 bits only");
        k.kind = PublicKey::Kind::rsa;
        k.rsa.BitLen = static_cast<ULONG>(bits);
        Bn n = get_bn(pkey.get(), OSSL_PKEY_PARAM_RSA_N), e = get_bn(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
        put_bn(n.get(), k.rsa.Modulus, sizeof k.rsa.Modulus, static_cast<std::size_t>(bits) / 8, "modulus");
        // The exponent is given the whole field, so a common 65537 is padded on the left with
        // zeros and one wider than the field throws.
        put_bn(e.get(), k.rsa.PublicExponent, sizeof k.rsa.PublicExponent, sizeof k.rsa.PublicExponent, "exponent");
        return k;
    }
    const std::string group = group_of(pkey.get());
    std::size_t n = 0;
    if (group == "SM2") {
        k.kind = PublicKey::Kind::sm2;
        n = 32;
    } else if (group == "prime192v1" || group == "P-192") {
        k.kind = PublicKey::Kind::p192;
        n = 24;
    } else {
        throw ToolError("unsupported key (RSA, SM2 or the 192-bit curve prime192v1 only)");
    }
    k.ecc.BitLen = static_cast<ULONG>(n * 8);
    // Asks for the coordinates and not the encoded point, so it makes no difference whether the
    // input held the point compressed.
    Bn x = get_bn(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X), y = get_bn(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    put_bn(x.get(), k.ecc.XCoordinate, kField, n, "x");
    put_bn(y.get(), k.ecc.YCoordinate, kField, n, "y");
    return k;
}

namespace {

Pkey load_private_key(const Bytes& in) {
    Pkey pkey;
    if (is_pem(in)) {
        Bio b = mem_bio(in);
        // With no callback given, OpenSSL's default one asks for the passphrase of an encrypted
        // PEM.
        pkey.reset(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
    } else {
        const unsigned char* p = in.data();
        pkey.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(in.size())));
    }
    if (!pkey) throw ToolError("not a private key (PEM or DER)");
    return pkey;
}

}  // namespace

// Only the private value is set; the public point is left to the caller, as read_import_key() does
// from its own parse of the same input.
void read_sm2_private_key(const Bytes& in, ECCPRIVATEKEYBLOB& out) {
    Pkey pkey = load_private_key(in);
    if (group_of(pkey.get()) != "SM2") throw ToolError("not an SM2 private key");
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0) throw ToolError("no private value");
    SecretBn d(raw);
    // Cleared first because only the last 32 bytes of the field are written below.
    std::memset(&out, 0, sizeof out);
    out.BitLen = 256;
    if (BN_bn2binpad(d.get(), out.PrivateKey + kField - 32, 32) < 0) throw ToolError("private value too large");
}

// Covers both structures whichever kind was read, so an import that throws half way also has its
// partly filled fields wiped when the caller's object goes.
ImportKey::~ImportKey() {
    wipe(&ecc, sizeof ecc);
    wipe(&rsa, sizeof rsa);
}

// Fills the structure of one kind and records which in out.kind. If it throws, out may be partly
// filled and must not be used.
void read_import_key(const Bytes& in, ImportKey& out) {
    Pkey pkey = load_private_key(in);
    if (EVP_PKEY_is_a(pkey.get(), "RSA")) {
        const int bits = EVP_PKEY_get_bits(pkey.get());
        if (bits != 1024 && bits != 2048) throw ToolError("RSA keys of 1024 or 2048 bits only");
        out.kind = PublicKey::Kind::rsa;
        RSAPRIVATEKEYBLOB& r = out.rsa;
        r.AlgID = SGD_RSA;
        r.BitLen = static_cast<ULONG>(bits);
        const std::size_t n = static_cast<std::size_t>(bits) / 8;
        // One number to copy: its OpenSSL name, the field, the field's full width and the bytes
        // the value takes at the right-hand end.
        struct Part {
            const char* name;
            std::uint8_t* field;
            std::size_t width, len;
        };
        // With a modulus of n bytes the private exponent takes n, and the primes, their exponents
        // and the coefficient half of that: for 2048 bits, 256 and 128.
        const Part parts[] = {
            {OSSL_PKEY_PARAM_RSA_N, r.Modulus, sizeof r.Modulus, n},
            {OSSL_PKEY_PARAM_RSA_E, r.PublicExponent, sizeof r.PublicExponent, sizeof r.PublicExponent},
            {OSSL_PKEY_PARAM_RSA_D, r.PrivateExponent, sizeof r.PrivateExponent, n},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, r.Prime1, sizeof r.Prime1, n / 2},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, r.Prime2, sizeof r.Prime2, n / 2},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, r.Prime1Exponent, sizeof r.Prime1Exponent, n / 2},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, r.Prime2Exponent, sizeof r.Prime2Exponent, n / 2},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r.Coefficient, sizeof r.Coefficient, n / 2},
        };
        for (const Part& part : parts) {
            BIGNUM* raw = nullptr;
            // The prime factors and exponents are needed as well, so a key that carries only n, e
            // and d is refused, with the missing part named.
            if (EVP_PKEY_get_bn_param(pkey.get(), part.name, &raw) <= 0)
                throw ToolError(std::string("the RSA key has no ") + part.name);
            SecretBn v(raw);
            put_bn(v.get(), part.field, part.width, part.len, part.name);
        }
        return;
    }
    if (group_of(pkey.get()) != "SM2") throw ToolError("not an SM2 or RSA private key");
    out.kind = PublicKey::Kind::sm2;
    // Parses the input a second time for the private value; the public point below comes from the
    // pkey already loaded.
    read_sm2_private_key(in, out.ecc);
    out.ecc_pub.BitLen = 256;
    put_bn(get_bn(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X).get(), out.ecc_pub.XCoordinate, kField, 32, "x");
    put_bn(get_bn(pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y).get(), out.ecc_pub.YCoordinate, kField, 32, "y");
}

Bytes public_encrypt(const PublicKey& to, const std::uint8_t* p, std::size_t n) {
    const Bytes spki = spki_der(to);
    const unsigned char* q = spki.data();
    Pkey key(d2i_PUBKEY(nullptr, &q, static_cast<long>(spki.size())));
    PkeyCtx ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
    // OpenSSL has no encryption for plain EC keys, so a key of the 192-bit curve is turned away
    // here.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) throw ToolError("cannot encrypt to the container's key");
    if (to.kind == PublicKey::Kind::rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        throw ToolError("cannot encrypt to the container's key");
    std::size_t len = 0;
    // With no output buffer the call reports the largest possible size. The second call sets len
    // to what it really wrote, which may be less, hence the resize after it.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, p, n) <= 0) throw ToolError("cannot encrypt to the container's key");
    Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, p, n) <= 0) throw ToolError("cannot encrypt to the container's key");
    out.resize(len);
    // OpenSSL writes SM2 as GM/T 0009's DER; the key takes its own structure.
    return to.kind == PublicKey::Kind::sm2 ? sm2_cipher_from_der(out) : out;
}

std::string to_pem(const Bytes& der, const char* label) {
    Bio b(BIO_new(BIO_s_mem()));
    if (!b || PEM_write_bio(b.get(), label, "", der.data(), static_cast<long>(der.size())) <= 0)
        throw ToolError("cannot write PEM");
    char* data = nullptr;
    // The memory belongs to the BIO and goes with it, so the text is copied into the string before
    // returning.
    const long len = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Input without PEM armour is returned unchanged, taken to be DER already; whether it really is
// shows only when the caller parses it. Of several PEM blocks, only the first is read.
Bytes from_pem(const Bytes& in, const char* label) {
    if (!is_pem(in)) return in;
    Bio b = mem_bio(in);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) throw ToolError("unreadable PEM");
    // Compared before name is freed, while the throw waits until all three buffers have been
    // released.
    const bool match = std::strcmp(name, label) == 0;
    Bytes out(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!match) throw ToolError(std::string("PEM is not a ") + label);
    return out;
}

std::string certificate_subject(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 leaves p just after the certificate, so the second test refuses input with anything
    // behind it.
    if (!cert || p != der.data() + der.size()) throw ToolError("not an X.509 certificate");
    Bio b(BIO_new(BIO_s_mem()));
    if (!b) throw ToolError("out of memory");
    // In RFC 2253 form the parts run from last to first, so a subject stored as O=b, CN=a prints
    // as "CN=a,O=b".
    X509_NAME_print_ex(b.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long len = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Takes the certificate's SubjectPublicKeyInfo and passes it through read_public_key(), so the
// same limits on size and curve apply as for a key file.
PublicKey certificate_public_key(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) throw ToolError("not an X.509 certificate");
    // Null makes OpenSSL allocate the buffer, which must then be released with OPENSSL_free.
    unsigned char* spki = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (len <= 0) throw ToolError("the certificate's public key cannot be read");
    Bytes out(spki, spki + len);
    OPENSSL_free(spki);
    return read_public_key(out);
}

// The kind is compared first because it tells which of the two structures is filled. The fields
// are compared in full width, padding included, which works when both sides hold zeros there, as
// put_bn() writes them.
bool same_public_key(const PublicKey& a, const PublicKey& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == PublicKey::Kind::rsa)
        return a.rsa.BitLen == b.rsa.BitLen && std::memcmp(a.rsa.Modulus, b.rsa.Modulus, sizeof a.rsa.Modulus) == 0 &&
               std::memcmp(a.rsa.PublicExponent, b.rsa.PublicExponent, sizeof a.rsa.PublicExponent) == 0;
    return a.ecc.BitLen == b.ecc.BitLen &&
           std::memcmp(a.ecc.XCoordinate, b.ecc.XCoordinate, sizeof a.ecc.XCoordinate) == 0 &&
           std::memcmp(a.ecc.YCoordinate, b.ecc.YCoordinate, sizeof a.ecc.YCoordinate) == 0;
}

// Turns the fixed fields into the DER SEQUENCE of r and s; n is the bytes per number, 32 for a
// 256-bit curve and 24 for a 192-bit one.
Bytes signature_der(const ECCSIGNATUREBLOB& sig, std::size_t n) {
    EcdsaSig s(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(sig.r + kField - n, static_cast<int>(n), nullptr);
    BIGNUM* ss = BN_bin2bn(sig.s + kField - n, static_cast<int>(n), nullptr);
    // ECDSA_SIG_set0 takes over r and ss only when it succeeds; on failure they are still ours to
    // free, and BN_free accepts null.
    if (!s || r == nullptr || ss == nullptr || ECDSA_SIG_set0(s.get(), r, ss) != 1) {
        BN_free(r);
        BN_free(ss);
        throw ToolError("out of memory");
    }
    return i2d_with<ECDSA_SIG>(s.get(), i2d_ECDSA_SIG);
}

ECCSIGNATUREBLOB signature_from_der(const Bytes& der, std::size_t n) {
    const unsigned char* p = der.data();
    EcdsaSig s(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    // The whole input must be one signature; bytes left over after it are refused.
    if (!s || p != der.data() + der.size()) throw ToolError("not a DER signature (SEQUENCE of r and s)");
    ECCSIGNATUREBLOB out{};
    // An r or s longer than n bytes, as from a larger curve, throws in put_bn().
    put_bn(ECDSA_SIG_get0_r(s.get()), out.r, kField, n, "r");
    put_bn(ECDSA_SIG_get0_s(s.get()), out.s, kField, n, "s");
    return out;
}

// Writes x, y, hash and ciphertext, in that order, as one DER SEQUENCE; sm2_cipher_from_der()
// reads the same order back.
Bytes sm2_cipher_der(const Bytes& blob) {
    const std::uint8_t* b = blob.data();
    ULONG clen = 0;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge limit for
    // a blob shorter than its header.
    if (blob.size() < offsetof(ECCCIPHERBLOB, Cipher)) throw ToolError("short SM2 cipher");
    std::memcpy(&clen, b + offsetof(ECCCIPHERBLOB, CipherLen), sizeof clen);
    if (clen > blob.size() - offsetof(ECCCIPHERBLOB, Cipher)) throw ToolError("SM2 cipher longer than its buffer");
    // The 32 skips the left half of the 64-byte field, leaving the 32 bytes of the coordinate.
    Bytes body = der_integer(b + offsetof(ECCCIPHERBLOB, XCoordinate) + 32, 32);
    for (const Bytes& part : {der_integer(b + offsetof(ECCCIPHERBLOB, YCoordinate) + 32, 32),
                              der_octets(b + offsetof(ECCCIPHERBLOB, HASH), 32),
                              der_octets(b + offsetof(ECCCIPHERBLOB, Cipher), clen)})
        body.insert(body.end(), part.begin(), part.end());
    // Adds the tag and length bytes to the body: 120 bytes of content give 122, while 200 give
    // 203, as lengths from 128 up need a further byte.
    const int total = ASN1_object_size(1, static_cast<int>(body.size()), V_ASN1_SEQUENCE);
    Bytes out(static_cast<std::size_t>(total));
    unsigned char* p = out.data();
    // Moves p past the header it writes, so the body is copied in right behind it.
    ASN1_put_object(&p, 1, static_cast<int>(body.size()), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    std::memcpy(p, body.data(), body.size());
    return out;
}

Bytes sm2_cipher_from_der(const Bytes& der) {
    const unsigned char* p = der.data();
    const unsigned char* end = der.data() + der.size();
    long len = 0;
    int tag = 0, cls = 0;
    const int flags = ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size()));
    // 0x80 is how ASN1_get_object reports an error. The contents must also end exactly where the
    // input does, so neither cut-off nor trailing data passes.
    if ((flags & 0x80) != 0 || tag != V_ASN1_SEQUENCE || (flags & V_ASN1_CONSTRUCTED) == 0 || p + len != end)
        throw ToolError("not an SM2 cipher (DER SEQUENCE of x, y, hash and ciphertext)");
    // Worked out anew for each element, since every d2i call moves p forward.
    const auto left = [&] { return static_cast<long>(end - p); };
    // Each element is parsed only if the one before it was, so testing ct alone below vouches for
    // all four and makes hash usable in the same condition.
    Asn1Int x(d2i_ASN1_INTEGER(nullptr, &p, left()));
    Asn1Int y(x ? d2i_ASN1_INTEGER(nullptr, &p, left()) : nullptr);
    Asn1Oct hash(y ? d2i_ASN1_OCTET_STRING(nullptr, &p, left()) : nullptr);
    Asn1Oct ct(hash ? d2i_ASN1_OCTET_STRING(nullptr, &p, left()) : nullptr);
    if (!ct || p != end || ASN1_STRING_length(hash.get()) != 32 || ASN1_STRING_length(ct.get()) <= 0)
        throw ToolError("not an SM2 cipher (DER SEQUENCE of x, y, hash and ciphertext)");
    const std::size_t clen = static_cast<std::size_t>(ASN1_STRING_length(ct.get()));
    // Sized from the offset of Cipher and not from sizeof the structure, so the ciphertext follows
    // the header directly and the vector ends with its last byte.
    Bytes out(offsetof(ECCCIPHERBLOB, Cipher) + clen, 0);
    Bn bx(ASN1_INTEGER_to_BN(x.get(), nullptr)), by(ASN1_INTEGER_to_BN(y.get(), nullptr));
    if (!bx || !by) throw ToolError("bad SM2 cipher coordinates");
    put_bn(bx.get(), out.data() + offsetof(ECCCIPHERBLOB, XCoordinate), kField, 32, "x");
    put_bn(by.get(), out.data() + offsetof(ECCCIPHERBLOB, YCoordinate), kField, 32, "y");
    std::memcpy(out.data() + offsetof(ECCCIPHERBLOB, HASH), ASN1_STRING_get0_data(hash.get()), 32);
    const ULONG cipher_len = static_cast<ULONG>(clen);
    // Copied bytewise because a vector's data is plain bytes and the field is not accessed as an
    // ULONG in place.
    std::memcpy(out.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cipher_len, sizeof cipher_len);
    std::memcpy(out.data() + offsetof(ECCCIPHERBLOB, Cipher), ASN1_STRING_get0_data(ct.get()), clen);
    return out;
}

// A digest without an entry throws, so that a caller cannot go on with an empty prefix.
Bytes digest_info_prefix(ULONG alg) {
    switch (alg) {
    case SGD_SHA1: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case SGD_SHA256:
        return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case SGD_SM3:  // 1.2.156.10197.1.401
        return {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf,
                0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    default: throw ToolError("no DigestInfo for this digest");
    }
}

}  // namespace skftool
