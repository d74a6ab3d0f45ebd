// skftool sign: signs data with a container's signature key pair. SM2 signs
// SM3(Z || M), Z made on the key from the public key and the identity; RSA
// signs PKCS#1 v1.5 over a digest made on the key.
#include <memory>
#include <optional>

#include "io.h"
#include "ops.h"

namespace skftool {

namespace {

// Reads the data, opens the container after any login, and has sign_on_key sign with the
// container's signature pair. The public key is exported first because its kind bears on the
// digest, the encoding and what is reported. Result fields are filled once the signature exists,
// and emit_bytes writes it last. The callback holds the options through a shared_ptr, since
// parsing fills them after registration.
struct Opts {
    Where where;
    std::string in = "-", id = kDefaultId, hash = "auto", format = "der";
    std::optional<std::string> out;
};

void run(Context& ctx, const Opts& o) {
    // Read before the device is opened, so an unreadable input fails before a login is attempted.
    const Bytes data = read_input(o.in, kDataInput);
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    Container c(app.get(), o.where.container);
    const ULONG type = c.type();
    const PublicKey pub = export_public_key(c.get(), type, TRUE);
    // A copy, because o is const and "auto" is left to sign_on_key; the variable is reported below
    // as the digest.
    std::string hash = o.hash;
    const Bytes sig = sign_on_key(ctx, dev.get(), c.get(), pub, hash, o.id, o.format == "raw", data);
    if (pub.kind == PublicKey::Kind::sm2) ctx.result["id"] = o.id;
    ctx.result["container"] = o.where.container;
    ctx.result["algorithm"] = algorithm_name(pub);
    ctx.result["digest"] = hash;
    // RSA has no r and s to encode, so --format does not apply and the result says pkcs1.
    ctx.result["format"] = pub.kind == PublicKey::Kind::rsa ? "pkcs1" : o.format;
    emit_bytes(ctx, "signature", sig, o.out, Content::plain);
}

}  // namespace

void register_sign(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand(
        "sign", "Sign data with a container's signature key pair (SM2 with SM3 and an identity, the 192-bit "
                "curve with ECDSA, or RSA PKCS#1 v1.5); the digest is made on the key");
    add_common(sub, ctx);
    auto o = std::make_shared<Opts>();
    add_where(sub, o->where, true);
    sub->add_option("-i,--in", o->in, "the data ('-': standard input)")->type_name("FILE")->default_str("-");
    sub->add_option("-o,--out", o->out, "where to write the signature ('-': standard output, raw); default: hex")->type_name("FILE");
    sub->add_option("--id", o->id, "SM2 signer identity")->default_str(kDefaultId);
    sub->add_option("--hash", o->hash, "digest: sm3 for SM2; sha256 (default), sha1 or sm3 otherwise")
        ->check(CLI::IsMember({"auto", "sm3", "sha1", "sha256"}))
        ->default_str("auto");
    sub->add_option("--format", o->format, "elliptic-curve signature encoding: DER (SEQUENCE of r, s) or raw r || s")
        ->check(CLI::IsMember({"der", "raw"}))
        ->default_str("der");
    sub->callback([&ctx, o] { run(ctx, *o); });
}

}  // namespace skftool
