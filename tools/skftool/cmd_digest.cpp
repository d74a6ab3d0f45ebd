// skftool digest: a digest computed by the key, with Z for SM2 when asked.
#include <memory>

#include "io.h"
#include "ops.h"

namespace skftool {

// Registers the digest command and runs it whole in one callback. The input is read before the
// device is opened; then an SM2 public key is taken from a file or from a container when either is
// named. With such a key, digest_on_key gets its ECC blob and an identity; without one it gets a
// null pointer and an empty identity. The algorithm, the identity if used and the digest end up in
// the context's result and output.
void register_digest(CLI::App& app, Context& ctx) {
    auto* sub = app.add_subcommand(
        "digest", "Hash data on the key (SM3, SHA-1, SHA-256); with an SM2 public key and --id, SM3 over Z || M");
    add_common(sub, ctx);
    struct Opts {
        std::string alg = "sm3", in = "-", pubkey, app, container, id;
        std::optional<std::string> out;
        LoginOptions login;
    };
    // CLI11 keeps references to these fields and fills them after this function has returned, so
    // the callback's shared_ptr has to own them.
    auto o = std::make_shared<Opts>();
    sub->add_option("--alg", o->alg, "digest")->check(CLI::IsMember({"sm3", "sha1", "sha256"}))->default_str("sm3");
    sub->add_option("-i,--in", o->in, "the data ('-': standard input)")->type_name("FILE")->default_str("-");
    sub->add_option("-o,--out", o->out, "where to write the digest ('-': standard output, raw); default: hex")->type_name("FILE");
    sub->add_option("--pubkey", o->pubkey, "SM2 public key for Z (PEM or DER)")->type_name("FILE");
    sub->add_option("-a,--app", o->app, "take the SM2 public key for Z from a container in this application")
        ->type_name("NAME");
    sub->add_option("-c,--container", o->container, "the container of that public key")->type_name("NAME");
    sub->add_option("--id", o->id, std::string("signer identity for Z (with a public key; GM/T 0009's default is ") +
                                       kDefaultId + ")");
    add_login_options(sub, o->login);
    sub->callback([&ctx, o] {
        if (!o->app.empty() && o->container.empty())
            throw UsageError("-a needs -c: the container whose SM2 public key goes into Z");
        const Bytes data = read_input(o->in, kDataInput);
        Device dev(ctx.opt);
        // Either source of a public key turns Z on; when both are given, --pubkey wins below and
        // the container is not opened.
        const bool z = !o->pubkey.empty() || !o->container.empty();
        if (z && o->alg != "sm3") throw UsageError("Z goes with SM3 only");
        PublicKey pub;
        if (!o->pubkey.empty()) {
            pub = read_public_key(read_input(o->pubkey, kKeyInput));
        } else if (!o->container.empty()) {
            // The application and container close at the end of this branch, container first; pub
            // lives outside it because the digest still needs the key.
            Application app(dev.get(), o->app);
            login_if_asked(app.get(), o->login);
            Container c(app.get(), o->container);
            pub = export_public_key(c.get(), c.type(), TRUE);
        }
        if (z && pub.kind != PublicKey::Kind::sm2) throw UsageError("Z needs an SM2 public key");
        // With a key and no --id the default identity is used; without a key it stays empty.
        const std::string id = z ? (o->id.empty() ? std::string(kDefaultId) : o->id) : "";
        // An identity alone cannot form Z, so it is refused instead of being silently ignored.
        if (!z && !o->id.empty()) throw UsageError("--id needs an SM2 public key (--pubkey, or --app and --container)");
        const Bytes d = digest_on_key(ctx, dev.get(), hash_alg(o->alg), z ? &pub.ecc : nullptr, id, data);
        ctx.result["algorithm"] = o->alg;
        if (z) ctx.result["id"] = id;
        emit_bytes(ctx, "digest", d, o->out, Content::plain);
    });
}

}  // namespace skftool
