// skftool keygen rsa|sm2|p192: a key pair made inside a container.
#include <memory>

#include "keyfmt.h"
#include "tool.h"

namespace skftool {

namespace {

// Generates a key pair inside a container and hands out its public half. The three subcommands
// share generate and differ in the algorithm name bound into their callbacks; rsa alone adds a
// modulus size and a usage. The container is opened, or created on request, before generation, and
// is discarded again if that fails. The public key goes to emit_public_key in the chosen format.
struct Opts {
    Where where;
    bool create = false;
    ULONG bits = 2048;
    std::string usage = "sign", format = "pem", out = "-";
};

void generate(Context& ctx, const Opts& o, const std::string& alg) {
    Device dev(ctx.opt);
    Application app(dev.get(), o.where.app);
    login_if_asked(app.get(), o.where.login);
    Container c(app.get(), o.where.container, o.create);
    PublicKey key;
    try {
        if (alg == "rsa") {
            key.kind = PublicKey::Kind::rsa;
            check("SKF_GenRSAKeyPairMORV", skf().SKF_GenRSAKeyPairMORV(c.get(), o.bits, sign_flag(o.usage), &key.rsa));
        } else {
            const bool sm2 = alg == "sm2";
            key.kind = sm2 ? PublicKey::Kind::sm2 : PublicKey::Kind::p192;
            // The call for ECC pairs takes no usage, only the curve's algorithm identifier; the
            // pair made is the signature pair.
            check("SKF_GenECCKeyPair", skf().SKF_GenECCKeyPair(c.get(), sm2 ? SGD_SM2_1 : ZEPH_ECC192, &key.ecc));
        }
    } catch (...) {
        // An empty container left by a failed --create would only be in the way.
        c.discard();
        throw;
    }
    ctx.result["container"] = o.where.container;
    // For the ECC algorithms there is no --usage option, so the result names "sign" outright.
    ctx.result["usage"] = alg == "rsa" ? o.usage : "sign";
    // With the public key on standard output this line is left out, so that it does not mix with
    // the key.
    if (!ctx.opt.json && o.out != "-") ctx.line(alg + " key pair generated in " + o.where.container);
    emit_public_key(ctx, key, o.format, o.out);
}

}  // namespace

void register_keygen(CLI::App& app, Context& ctx) {
    auto* grp = app.add_subcommand("keygen", "Generate a key pair in a container and show its public key");
    grp->require_subcommand(1);
    // Each call makes its own options object, kept alive by the callback; the pair returned lets
    // rsa bind its extra options to it.
    const auto leaf = [&](const char* alg, const char* help) {
        auto o = std::make_shared<Opts>();
        auto* sub = grp->add_subcommand(alg, help);
        add_common(sub, ctx);
        add_where(sub, o->where, true);
        sub->add_flag("--create", o->create, "create the container when it does not exist");
        sub->add_option("--format", o->format, "public key encoding")
            ->check(CLI::IsMember({"pem", "der"}))
            ->default_str("pem");
        sub->add_option("-o,--out", o->out, "where to write the public key ('-': standard output)")->type_name("FILE")->default_str("-")->type_name("FILE");
        const std::string name = alg;
        sub->callback([&ctx, o, name] { generate(ctx, *o, name); });
        return std::make_pair(sub, o);
    };
    auto [rsa, ro] = leaf("rsa", "Generate an RSA key pair (signature pair unless --usage enc)");
    rsa->add_option("--bits", ro->bits, "modulus size")->check(CLI::IsMember({1024, 2048}))->default_str("2048");
    add_usage_option(rsa, ro->usage);
    leaf("sm2", "Generate the container's SM2 signature key pair");
    leaf("p192", "Generate the container's key pair on the 192-bit curve (NIST P-192)");
}

}  // namespace skftool
