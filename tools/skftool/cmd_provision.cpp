// skftool cert request|selfsign: a PKCS#10 request or a self-signed
// certificate for a container's signature key pair, signed on the key, so the
// private key never leaves it. OpenSSL builds the to-be-signed part; the key
// signs it; the signed object is put together here and checked by OpenSSL
// before it is written.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "io.h"
#include "ops.h"
#include "ossl.h"

namespace skftool {

namespace {

using ossl::Bn;
using ossl::Owned;
using ossl::Pkey;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Req = Owned<X509_REQ, X509_REQ_free>;
using Cert = Owned<X509, X509_free>;
using Algor = Owned<X509_ALGOR, X509_ALGOR_free>;
using Ext = Owned<X509_EXTENSION, X509_EXTENSION_free>;

// Builds the to-be-signed DER with OpenSSL, has the key sign it, wraps it with algorithm and
// signature, and has OpenSSL verify the whole before it goes out. run_request and run_selfsign
// follow the same path: subject, Signer, OpenSSL key, to-be-signed part, signed_object, finish.
// The bytes signed must be the very bytes wrapped, and the algorithm named must match the digest
// sign_on_key uses; otherwise finish throws. Both commands share these options, though days
// matters to selfsign alone.
struct Opts {
    Where where;
    std::string subject, id = kDefaultId, format = "pem", out = "-";
    unsigned days = 365;
};

// "/CN=alice/O=Example" as openssl -subj writes it; values in UTF-8.
Name parse_subject(const std::string& text) {
    if (text.size() < 2 || text[0] != '/') throw UsageError("--subject is /TYPE=VALUE/..., for example /CN=alice/O=Example");
    Name name(X509_NAME_new());
    if (!name) throw ToolError("out of memory");
    std::size_t at = 1;
    while (at < text.size()) {
        // For /CN=alice/O=Example the first part runs from 1 to 9, CN=alice; the next find returns
        // npos, so min ends O=Example at the text's size, 19. One '/' at the very end adds no part
        // and is accepted, while // gives an empty part and is refused.
        const std::size_t end = std::min(text.find('/', at), text.size());
        const std::string part = text.substr(at, end - at);
        // The first '=' splits, so later ones belong to the value: CN=a=b is type CN, value a=b.
        const std::size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == part.size())
            throw UsageError("--subject: '" + part + "' is not TYPE=VALUE");
        const std::string type = part.substr(0, eq), value = part.substr(eq + 1);
        // The first -1 means a terminated string; the last two arguments append the entry as an
        // RDN of its own, so the name keeps the order given.
        if (X509_NAME_add_entry_by_txt(name.get(), type.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1)
            throw UsageError("--subject: unknown attribute type " + type);
        at = end + 1;
    }
    return name;
}

// The SM2 signer identity for OpenSSL's check, whose own default for
// certificates and requests is the empty identity, not GM/T 0009's.
ASN1_OCTET_STRING* sm2_id(const std::string& id) {
    // The caller owns the result; finish hands it to a set0 function, which takes it over.
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    if (s == nullptr || ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(id.data()),
                                              static_cast<int>(id.size())) != 1) {
        ASN1_OCTET_STRING_free(s);
        throw ToolError("out of memory");
    }
    return s;
}

// Goes by way of the SubjectPublicKeyInfo encoding, so one path serves all key kinds. d2i_PUBKEY
// advances the pointer it is given, hence the separate p.
Pkey openssl_key(const PublicKey& pub) {
    const Bytes spki = spki_der(pub);
    const unsigned char* p = spki.data();
    Pkey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    if (!k) throw ToolError("OpenSSL cannot read the container's public key");
    return k;
}

// The signature algorithm the key's signature is made with.
Algor signature_algorithm(const PublicKey& pub) {
    Algor a(X509_ALGOR_new());
    if (!a) throw ToolError("out of memory");
    // Has to agree with the digest that "auto" in Signer::sign leads to, since a verifier goes by
    // this identifier.
    const int nid = pub.kind == PublicKey::Kind::sm2   ? NID_SM2_with_SM3
                    : pub.kind == PublicKey::Kind::rsa ? NID_sha256WithRSAEncryption
                                                       : NID_ecdsa_with_SHA256;
    // RSA's parameters are an explicit NULL; the EC algorithms have none.
    X509_ALGOR_set0(a.get(), OBJ_nid2obj(nid), pub.kind == PublicKey::Kind::rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr);
    return a;
}

// DER length: one byte below 128, otherwise 0x80 plus the count of length bytes, then those bytes,
// high one first. 300 is 0x012C, so it becomes 82 01 2C.
void put_length(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    Bytes digits;
    for (; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

Bytes tlv(std::uint8_t tag, const Bytes& body) {
    Bytes out{tag};
    put_length(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// SEQUENCE { tbs, algorithm, BIT STRING signature }: the shape of both a
// certificate and a certification request.
Bytes signed_object(const Bytes& tbs, X509_ALGOR* alg, const Bytes& signature) {
    unsigned char* a = nullptr;
    // Given a null pointer, the encoder allocates the buffer, so it is released with OPENSSL_free
    // once copied.
    const int alen = i2d_X509_ALGOR(alg, &a);
    if (alen <= 0) throw ToolError("cannot encode the signature algorithm");
    Bytes body = tbs;
    body.insert(body.end(), a, a + alen);
    OPENSSL_free(a);
    Bytes bits{0x00};  // no unused bits
    bits.insert(bits.end(), signature.begin(), signature.end());
    const Bytes bit_string = tlv(0x03, bits);
    body.insert(body.end(), bit_string.begin(), bit_string.end());
    return tlv(0x30, body);
}

// Takes either of the i2d_re functions, which encode the object's present fields instead of
// reusing a cached encoding. The buffer is OpenSSL's and is freed after the copy.
template <typename T>
Bytes der_of(T* obj, int (*encode)(T*, unsigned char**)) {
    unsigned char* p = nullptr;
    const int len = encode(obj, &p);
    if (len <= 0) throw ToolError("cannot encode the to-be-signed part");
    Bytes out(p, p + len);
    OPENSSL_free(p);
    return out;
}

// The container's signature pair, logged in to as asked.
struct Signer {
    Device dev;
    Application app;
    // Optional because it is opened after the login in the constructor's body, while a plain
    // member would be built before it. Being declared after app and dev, it is also destroyed
    // before them.
    std::optional<Container> container;
    PublicKey pub;

    Signer(const Context& ctx, const Opts& o) : dev(ctx.opt), app(dev.get(), o.where.app) {
        login_if_asked(app.get(), o.where.login);
        container.emplace(app.get(), o.where.container);
        pub = export_public_key(container->get(), container->type(), TRUE);
    }
    Bytes sign(const Context& ctx, const Opts& o, const Bytes& tbs) {
        std::string hash = "auto";
        // The false is the raw-format argument: certificates and requests carry an elliptic-curve
        // signature as the DER SEQUENCE of r and s, not as r || s.
        return sign_on_key(ctx, dev.get(), container->get(), pub, hash, o.id, false, tbs);
    }
};

void emit(Context& ctx, const Opts& o, const Bytes& der, const char* label, const std::string& what) {
    const std::string pem = to_pem(der, label);
    const std::string key = what == "request" ? "request_pem" : "certificate_pem";
    // In JSON mode the PEM text becomes a result field, even with --format der, since DER bytes
    // cannot stand in JSON.
    if (o.out == "-" && ctx.opt.json) {
        ctx.result[key] = pem;
        return;
    }
    write_output(o.out, o.format == "der" ? der : Bytes(pem.begin(), pem.end()), Content::plain);
    if (o.out != "-") ctx.line(what + " written to " + o.out);
}

// Checks the signed object with OpenSSL, then writes it and says what it holds.
template <typename T>
void finish(Context& ctx, const Opts& o, const Signer& s, EVP_PKEY* key, const Bytes& der,
            T* (*decode)(T**, const unsigned char**, long), void (*free_fn)(T*),
            void (*set_id)(T*, ASN1_OCTET_STRING*), int (*verify)(T*, EVP_PKEY*), const char* label,
            const std::string& what) {
    const unsigned char* p = der.data();
    // Parsed from the finished bytes, not taken from the object they came from, so a mistake in
    // the hand-made wrapping shows up here.
    std::unique_ptr<T, void (*)(T*)> back(decode(nullptr, &p, static_cast<long>(der.size())), free_fn);
    if (!back) throw ToolError("the " + what + " does not parse");
    // Must be the identity the key signed with: it enters the SM2 digest, and a different one
    // fails the verification below.
    if (s.pub.kind == PublicKey::Kind::sm2) set_id(back.get(), sm2_id(o.id));
    // Errors can come back as negative numbers, so anything but 1 is refused. The result fields
    // and the output follow this check.
    if (verify(back.get(), key) != 1) throw ToolError("the key's signature over the " + what + " does not verify");
    ctx.result["container"] = o.where.container;
    ctx.result["algorithm"] = algorithm_name(s.pub);
    ctx.result["subject"] = o.subject;
    emit(ctx, o, der, label, what);
}

void run_request(Context& ctx, const Opts& o) {
    // Parsed first, so a malformed subject is refused before the device is opened or a login made.
    Name subject = parse_subject(o.subject);
    Signer s(ctx, o);
    Pkey key = openssl_key(s.pub);
    Req req(X509_REQ_new());
    // Version 0 means v1, the PKCS#10 version.
    if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), subject.get()) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1)
        throw ToolError("cannot build the request");
    const Bytes tbs = der_of<X509_REQ>(req.get(), i2d_re_X509_REQ_tbs);
    Algor alg = signature_algorithm(s.pub);
    const Bytes der = signed_object(tbs, alg.get(), s.sign(ctx, o, tbs));

    finish<X509_REQ>(ctx, o, s, key.get(), der, d2i_X509_REQ, X509_REQ_free, X509_REQ_set0_distinguishing_id,
                     X509_REQ_verify, "CERTIFICATE REQUEST", "request");
}

// The certificate is given as both issuer and subject, as it is self-signed. X509_add_ext stores a
// copy, so ext still frees its own; -1 appends.
void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX v3{};
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) throw ToolError("cannot add the certificate's extensions");
}

void run_selfsign(Context& ctx, const Opts& o) {
    Name subject = parse_subject(o.subject);
    Signer s(ctx, o);
    Pkey key = openssl_key(s.pub);
    Cert cert(X509_new());
    if (!cert) throw ToolError("out of memory");
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) throw ToolError("no random serial number");
    serial[0] &= 0x7F;  // a positive INTEGER
    Bn sn(BN_bin2bn(serial, sizeof serial, nullptr));
    // Version 2 means v3, which extensions require. Subject and issuer are the same name, and
    // validity runs from now for o.days days; the cast to int holds because --days is limited to
    // 36500.
    if (!sn || X509_set_version(cert.get(), 2) != 1 || !BN_to_ASN1_INTEGER(sn.get(), X509_get_serialNumber(cert.get())) ||
        X509_set_subject_name(cert.get(), subject.get()) != 1 || X509_set_issuer_name(cert.get(), subject.get()) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(o.days), 0, nullptr) ||
        X509_set_pubkey(cert.get(), key.get()) != 1)
        throw ToolError("cannot build the certificate");
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    // "hash" is computed from the certificate's public key, so the key must be set before this
    // call.
    add_extension(cert.get(), NID_subject_key_identifier, "hash");
    Algor alg = signature_algorithm(s.pub);
    // The to-be-signed part names the algorithm too; OpenSSL 3.0 has no setter
    // for it outside its own signing, so it is set in place.
    X509_ALGOR* inner = const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert.get()));
    // Must come before the encoding below: the algorithm is part of the signed bytes, and
    // X509_verify refuses a certificate whose inner and outer algorithms differ.
    if (X509_ALGOR_copy(inner, alg.get()) != 1) throw ToolError("cannot set the signature algorithm");
    const Bytes tbs = der_of<X509>(cert.get(), i2d_re_X509_tbs);
    const Bytes der = signed_object(tbs, alg.get(), s.sign(ctx, o, tbs));

    ctx.result["days"] = o.days;
    finish<X509>(ctx, o, s, key.get(), der, d2i_X509, X509_free, X509_set0_distinguishing_id, X509_verify,
                 "CERTIFICATE", "certificate");
}

}  // namespace

void register_cert_provisioning(CLI::App* grp, Context& ctx) {
    using Run = void (*)(Context&, const Opts&);
    // Adds one command with the options both share and returns it with its Opts, so that selfsign
    // can take --days as well. The callback holds o by value, since parsing fills it after
    // registration has returned.
    const auto leaf = [&](const char* name, const char* help, Run run) {
        auto o = std::make_shared<Opts>();
        auto* sub = grp->add_subcommand(name, help);
        add_common(sub, ctx);
        add_where(sub, o->where, true);
        sub->add_option("--subject", o->subject, "the subject, as /CN=alice/O=Example (UTF-8)")
            ->type_name("NAME")
            ->required();
        sub->add_option("--id", o->id, "SM2 signer identity")->default_str(kDefaultId);
        sub->add_option("--format", o->format, "output encoding")->check(CLI::IsMember({"pem", "der"}))->default_str("pem");
        sub->add_option("-o,--out", o->out, "where to write it ('-': standard output)")->type_name("FILE")->default_str("-");
        sub->callback([&ctx, o, run] { run(ctx, *o); });
        return std::make_pair(sub, o);
    };
    leaf("request",
         "Make a PKCS#10 certification request for the container's signature key pair, signed on the key "
         "(SM2 with SM3 and the identity, RSA PKCS#1 v1.5 with SHA-256, the 192-bit curve ECDSA with SHA-256)",
         run_request);
    auto [self, so] = leaf("selfsign", "Make a self-signed certificate for the container's signature key pair, signed on the key",
                           run_selfsign);
    self->add_option("--days", so->days, "how long it is valid")->check(CLI::Range(1u, 36500u))->default_str("365");
}

}  // namespace skftool
